/*
 * Converts text between code page 936, UTF-8 and UTF-16 through iconv, and offers byte-level
 * helpers for code page 936 strings: formatting, ASCII case mapping that leaves trail bytes alone,
 * width truncation, trimming and last-line lookup. Each conversion opens its own iconv descriptor
 * in Convert, which either throws EEncodingError at the first bad input or writes a replacement
 * and goes on. UTF-16 text reaches iconv as little-endian bytes packed by hand.
 */
#include "platform/AnsiString.h"

#include <iconv.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/Exception.h"

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open signals failure with (iconv_t)-1, for instance when the system has no CP936
    // table.
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw EEncodingError(Format("Text conversion from %s to %s is not available", from, to));
    return IconvHandle(cd);
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t Utf8SequenceLength(char lead) {
    // F0 to F4 gives 4, E0 to EF gives 3, C2 to DF gives 2; ASCII, continuation bytes, C0, C1 and
    // F5 to FF give 1, so 0xE4 gives 3.
    auto b = static_cast<unsigned char>(lead);
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2) return 2;
    return 1;
}

// Converts `in`; on a byte that does not convert either throws (strict) or
// appends `replacement` and skips one input unit of `unit` bytes (0: one UTF-8 character).
std::string Convert(const char* to, const char* from, std::string_view in, bool strict,
                    std::string_view replacement, std::size_t unit) {
    IconvHandle handle = OpenIconv(to, from);
    auto cd = static_cast<iconv_t>(handle.get());
    std::string out;
    out.reserve(in.size() * 2 + 4);
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::vector<char> buffer(4096);
    // Output is drained through a 4096-byte buffer; E2BIG only means the buffer filled, so its
    // bytes are kept and conversion resumes.
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), outPtr - buffer.data());
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (bad sequence) or EINVAL (incomplete sequence at the end)
        if (strict) {
            // The offset is in bytes of the input, so for UTF-16 input it is twice the unit index.
            std::size_t offset = in.size() - inLeft;
            throw EEncodingError(Format("Text cannot be converted from %s to %s: invalid byte 0x%02X at offset %zu",
                                        from, to, static_cast<unsigned char>(*inPtr), offset));
        }
        out.append(replacement);
        // Skips one CP936 byte, one UTF-16 unit, or a whole UTF-8 sequence capped at the bytes
        // left, so a cut "E4 B8" at the end gives a single replacement; the iconv call after it
        // resets the converter's shift state.
        std::size_t skip = std::min(unit == 0 ? Utf8SequenceLength(*inPtr) : unit, inLeft);
        inPtr += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

AnsiString Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The measurement uses a copy because vsnprintf consumes the list; n + 1 leaves room for the
    // NUL, and n <= 0 gives "".
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

AnsiString Utf8ToAnsi(std::string_view utf8) { return Convert("CP936", "UTF-8", utf8, true, "", 1); }
std::string AnsiToUtf8(std::string_view ansi) { return Convert("UTF-8", "CP936", ansi, true, "", 1); }
// Lenient to UTF-8 writes replacement bytes and skips one byte; lenient to CP936 writes "?" and
// skips a whole UTF-8 character.
std::string AnsiToUtf8Lenient(std::string_view ansi) { return Convert("UTF-8", "CP936", ansi, false, "\xEF\xBF\xBD", 1); }
AnsiString Utf8ToAnsiLenient(std::string_view utf8) { return Convert("CP936", "UTF-8", utf8, false, "?", 0); }

std::u16string AnsiToUtf16(std::string_view ansi) {
    std::string bytes = Convert("UTF-16LE", "CP936", ansi, true, "", 1);
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

namespace {
std::string Utf16LeBytes(std::u16string_view utf16) {
    std::string bytes(utf16.size() * 2, '\0');
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        // Low byte first, as UTF-16LE requires.
        bytes[2 * i] = static_cast<char>(utf16[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(utf16[i] >> 8);
    }
    return bytes;
}
} // namespace

AnsiString Utf16ToAnsi(std::u16string_view utf16) { return Convert("CP936", "UTF-16LE", Utf16LeBytes(utf16), true, "", 2); }

std::string Utf16ToUtf8Lenient(std::u16string_view utf16) {
    return Convert("UTF-8", "UTF-16LE", Utf16LeBytes(utf16), false, "\xEF\xBF\xBD", 2);
}

namespace {
template <typename Map>
AnsiString MapAscii(std::string_view s, Map map) {
    AnsiString out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A lead byte with a byte after it is skipped together with that byte; a lead byte at the
        // very end is mapped as a single byte.
        if (IsLeadByte(out[i]) && i + 1 < out.size()) {
            ++i; // the trail byte may look like an ASCII letter; leave it
            continue;
        }
        out[i] = map(out[i]);
    }
    return out;
}
} // namespace

AnsiString AnsiUpperCase(std::string_view s) {
    return MapAscii(s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
}

AnsiString AnsiLowerCase(std::string_view s) {
    return MapAscii(s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

AnsiString TruncateToWidth(std::string_view s, std::size_t width) {
    if (s.size() <= width) return AnsiString(s);
    // Walk characters so that a trail byte is never taken for a lead byte.
    std::size_t i = 0;
    // Width 3 on "A" plus two double-byte characters keeps "A" and the first one; width 2 keeps
    // only "A", so no pair is ever split.
    while (i < width) {
        std::size_t len = (IsLeadByte(s[i]) && i + 1 < s.size()) ? 2 : 1;
        if (i + len > width) break;
        i += len;
    }
    return AnsiString(s.substr(0, i));
}

std::string_view Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string LastNonBlankLine(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Lines are walked back from the end, with CR and LF each ending one; lines of only spaces
        // and tabs are skipped, and the result is trimmed on the right only, so "a\r\nb  \r\n \n"
        // gives "b".
        const std::size_t start = text.find_last_of("\r\n", end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = text.substr(from, end - from);
        const std::size_t last = line.find_last_not_of(" \t");
        if (last != std::string_view::npos)
            return std::string(line.substr(0, last + 1));
        if (start == std::string_view::npos)
            break;
        end = start;
    }
    return {};
}
