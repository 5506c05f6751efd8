// Fuzz target: the JSON replies of an authorization server's token and device
// endpoints, as a hostile or broken server might send them. The first byte
// picks the HTTP status, the rest is the body. Each reader either returns what
// it promises or raises EOAuthError naming an error; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/OAuthClient.h"
#include "platform/JsonValue.h"

namespace {

bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void CheckStrings(const TJsonValue& value) {
    if (value.IsString() && !ValidUtf8(value.String())) __builtin_trap();
    if (value.IsArray())
        for (const TJsonValue& item : value.Array()) CheckStrings(item);
    if (value.IsObject())
        for (const auto& [name, member] : value.Object()) {
            if (!ValidUtf8(name)) __builtin_trap();
            CheckStrings(member);
        }
}

bool Printable(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const long statuses[] = {200, 400, 401, 500, 302, 201, 403, 503};
    const long status = statuses[data[0] % 8];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    try {
        CheckStrings(TJsonValue::Parse(body));
    } catch (const EJsonError& e) {
        if (e.Message.empty()) __builtin_trap();
    }
    try {
        const TOAuthTokens tokens = ParseTokenReply(status, body);
        if (status < 200 || status >= 300) __builtin_trap(); // only a success carries tokens
        if (tokens.AccessToken.empty() || !Printable(tokens.AccessToken) || !Printable(tokens.RefreshToken)) __builtin_trap();
        if (tokens.ExpiresIn.count() < 0) __builtin_trap();
    } catch (const EOAuthError& e) {
        // Error codes and descriptions end up in one line of the log and the notice.
        if (e.Error.empty() || !Printable(e.Error) || !Printable(e.Description)) __builtin_trap();
    }
    try {
        const TDeviceAuthorization device = ParseDeviceReply(status, body);
        if (device.DeviceCode.empty() || device.UserCode.empty() || device.VerificationUri.empty()) __builtin_trap();
        if (!Printable(device.UserCode) || !Printable(device.VerificationUri) || !Printable(device.VerificationUriComplete))
            __builtin_trap(); // shown on a terminal
        if (device.Interval.count() < 1 || device.Interval.count() > 300 || device.ExpiresIn.count() <= 0) __builtin_trap();
    } catch (const EOAuthError& e) {
        // Error codes and descriptions end up in one line of the log and the notice.
        if (e.Error.empty() || !Printable(e.Error) || !Printable(e.Description)) __builtin_trap();
    }
    return 0;
}
