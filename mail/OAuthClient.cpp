/*
 * Gets OAuth 2.0 tokens over HTTPS with libcurl through four grants: client credentials, refresh,
 * device code with polling, and authorization code with PKCE, whose browser redirect lands on a
 * loopback listener. Each grant builds its form fields, and TokenRequest adds the client's own
 * fields before PostForm posts them to TokenURL. ParseReplyObject turns the JSON reply, or the
 * error it carries, into a JSON object or an EOAuthError, whose message adds advice by error code.
 * A TOAuthCancel passed to a transfer, to the device poll or to the listener lets another thread
 * stop the login. The browser flow runs TPkce::Make, AuthorizationAddress with the listener's
 * RedirectUri, WaitForCode with the same State, then RequestAuthorizationCode with the Verifier.
 */
#include "mail/OAuthClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/JsonValue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on a reply body; OnWrite refuses anything past it, and PostForm reports that as
// bad_reply.
constexpr std::size_t MaxReplyBytes = 1 << 20; // token replies are a few KiB
// Connect and total transfer limits handed to libcurl, in seconds.
constexpr long ConnectTimeoutSeconds = 30;
constexpr long RequestTimeoutSeconds = 60;
// Added to the poll interval at each slow_down reply: 5 s becomes 10 s, then 15 s.
constexpr auto SlowDownStep = std::chrono::seconds(5);
// Cap on any seconds value read from a reply (366 days), so a huge expires_in cannot overflow the
// conversion to whole seconds.
constexpr auto MaxExpiresIn = std::chrono::seconds(366 * 24 * 3600);

// What to do, after the provider's own words. The texts are what a person
// reads in the terminal, the dialog and the failure notice.
std::string Advice(const std::string& error) {
    // These four codes are the same ones for which EOAuthError::NeedsLogin is true.
    if (error == "invalid_grant" || error == "interaction_required" || error == "consent_required" ||
        error == "login_required")
        return "登录已失效（刷新令牌过期或被撤销），请重新登录：quorvelctl config oauth-login 或设置窗口的“OAuth 登录”";
    if (error == "invalid_client" || error == "unauthorized_client")
        return "请检查 OAuth 设置中的 ClientId 和 ClientSecret，以及应用注册是否允许这种授权方式";
    if (error == "invalid_scope") return "请检查 OAuth 设置中的 Scope 及应用注册的权限";
    if (error == "access_denied") return "登录被拒绝，请重新登录并同意授权";
    if (error == "expired_token") return "登录码已过期，请重新登录";
    if (error == "state_mismatch") return "浏览器返回的 state 与本次登录不符，已拒绝；请重新登录";
    if (error == "transport") return "无法连接令牌服务器，请检查地址、网络和证书（CAFile）";
    if (error == "bad_settings") return "请检查 OAuth 设置";
    if (error == "timeout") return "等待超时，请重新登录";
    // An empty advice makes MessageOf add no bracketed part, so a cancel shows only its code and
    // description.
    if (error == "cancelled") return "";
    return "";
}

// Builds "code: description（advice）", where either part may be left out; for example
// ("invalid_grant", "x") gives "invalid_grant: x" followed by the bracketed advice. The UTF-8 text
// is converted to ANSI with the lenient converter.
std::string MessageOf(const std::string& error, const std::string& description) {
    std::string text = error;
    if (!description.empty()) text += ": " + description;
    const std::string advice = Advice(error);
    if (!advice.empty()) text += "（" + advice + "）";
    return Utf8ToAnsiLenient(text);
}

// ---------------------------------------------------------------- small codecs

bool Unreserved(unsigned char c) {
    // The unreserved characters of RFC 3986; every other byte is percent-encoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Encodes each byte outside the unreserved set as %XX in upper-case hex, so "a b" becomes "a%20b".
// The same output serves the POST body and the authorization query.
std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns -1 for a non-hex character, which PercentDecode treats as "not an escape".
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of a query's name or value.
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '+' is a space in form encoding; a literal plus arrives as %2B.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

using TFields = std::vector<std::pair<std::string, std::string>>;

// Joins name=value pairs with '&' in the given order, for example {{"a","1"},{"b","x y"}} gives
// "a=1&b=x%20y". An empty list gives an empty body.
std::string FormBody(const TFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += PercentEncode(name) + '=' + PercentEncode(value);
    }
    return body;
}

// Base64url without '=' padding, as PKCE requires: 3 bytes give 4 characters, a trailing 1 byte
// gives 2 and a trailing 2 bytes give 3. For example 32 bytes give 43 characters.
std::string Base64Url(const unsigned char* data, std::size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (length - i == 1) {
        const unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (length - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// Encodes `bytes` random bytes from OpenSSL, so 32 bytes give a 43-character verifier and 16 bytes
// give a 22-character state.
std::string RandomToken(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw EOAuthError("bad_settings", "no random numbers from OpenSSL");
    return Base64Url(random.data(), random.size());
}

// Microsoft's descriptions run over several lines (trace and correlation
// ids); a log line and a notice line take them as one.
std::string OneLine(std::string_view text) {
    // Turns each run of control characters and spaces into one space, drops leading and trailing
    // ones and keeps at most 1024 bytes; "a\r\n  b " becomes "a b".
    std::string out;
    for (const char c : text) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (control || c == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.substr(0, 1024);
}

bool HasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---------------------------------------------------------------- HTTPS

struct TCurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct TSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A function-local static is initialised once even with threads, so curl_global_init runs exactly
// once per process.
void InitCurlOnce() {
    static const bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)done;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    // Reading to end of file sets failbit along with eofbit, so eof counts as success.
    return static_cast<bool>(in) || in.eof();
}

struct TReply {
    long Status = 0;
    std::string Body;
};

// Shared by the write and progress callbacks of one transfer; Cancel may be null.
struct TTransferState {
    std::string* Body;
    bool TooLong = false;
    TOAuthCancel* Cancel;
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<TTransferState*>(user);
    const std::size_t length = size * count;
    // Returning fewer bytes than offered makes libcurl fail the transfer; TooLong lets PostForm
    // tell that apart from a network failure.
    if (state.Body->size() + length > MaxReplyBytes) {
        state.TooLong = true;
        return 0;
    }
    state.Body->append(data, length);
    return length;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which PostForm maps to
// "cancelled".
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& state = *static_cast<TTransferState*>(user);
    return state.Cancel && state.Cancel->Cancelled() ? 1 : 0;
}

bool IsHttps(const std::string& url) {
    return url.size() > 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// One POST of a form to an endpoint of the authorization server. Secrets go
// only in the body, over TLS: a URL that is not https is refused before any
// connection, and libcurl follows no redirects.
TReply PostForm(const TOAuthEndpoint& endpoint, const std::string& url, const std::string& what, const TFields& fields,
                TOAuthCancel* cancel) {
    // Both checks run before libcurl is touched, so a bad setting never opens a connection.
    if (url.empty()) throw EOAuthError("bad_settings", what + " is not set");
    if (!IsHttps(url)) throw EOAuthError("bad_settings", what + " " + url + " is not an https address");
    InitCurlOnce();
    std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
    if (!handle) throw EOAuthError("transport", "cannot start a transfer");
    CURL* h = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    TReply reply;
    TTransferState state {&reply.Body, false, cancel};
    const std::string body = FormBody(fields);

    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    // "Expect:" with no value stops libcurl from sending Expect: 100-continue and waiting for the
    // server's reply to it.
    for (const char* line : {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
        // The old list is released from the guard only after the append succeeds, so a failed
        // append still frees the list built so far.
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (!grown) throw EOAuthError("transport", "out of memory");
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which is needed when transfers
    // run outside the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // With VerifyPeer off, neither the certificate chain nor the host name is checked.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, endpoint.VerifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, endpoint.VerifyPeer ? 2L : 0L);
    // The CA file adds to the system's trusted CAs rather than replacing them.
    std::string anchors;
    // anchors and blob live until the function returns because CURL_BLOB_NOCOPY makes libcurl read
    // the buffer in place during the perform.
    curl_blob blob {};
    if (!endpoint.CAFile.empty()) {
        char* systemFile = nullptr;
        // The default CA bundle path is read and concatenated with CAFile, so the blob holds both
        // sets; when no default path is known, only CAFile is trusted.
        curl_easy_getinfo(h, CURLINFO_CAINFO, &systemFile);
        std::string system;
        if (systemFile && ReadFile(systemFile, system)) anchors = system + "\n";
        std::string extra;
        // An unreadable CAFile is a settings error, raised before any connection.
        if (!ReadFile(endpoint.CAFile, extra))
            throw EOAuthError("bad_settings", "cannot read CAFile " + endpoint.CAFile + ": " + std::strerror(errno));
        anchors += extra;
        blob = curl_blob {anchors.data(), anchors.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, RequestTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvel");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    // Progress calls are off by default; turning them on is what lets OnProgress see a cancel.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);

    const CURLcode result = curl_easy_perform(h);
    // Checked in this order because a cancel and an oversized body both end in a failed perform;
    // only a remaining failure is a transport error.
    if (result == CURLE_ABORTED_BY_CALLBACK) throw EOAuthError("cancelled", "the login was stopped");
    if (state.TooLong) throw EOAuthError("bad_reply", what + " sent a reply longer than 1 MiB");
    if (result != CURLE_OK)
        throw EOAuthError("transport", url + ": " + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)));
    // A non-2xx status is not an error here; ParseReplyObject judges it together with the body.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
}

// The client's own fields: its id always, its secret when it has one (a
// confidential client). The secret goes in the body, which every provider
// of ours takes (client_secret_post).
TFields ClientFields(const TOAuthEndpoint& endpoint) {
    if (endpoint.ClientId.empty()) throw EOAuthError("bad_settings", "ClientId is not set");
    TFields fields {{"client_id", endpoint.ClientId}};
    if (!endpoint.ClientSecret.empty()) fields.emplace_back("client_secret", endpoint.ClientSecret);
    return fields;
}

// The grant's fields come first and the client's fields follow, then the reply is parsed as
// tokens.
TOAuthTokens TokenRequest(const TOAuthEndpoint& endpoint, TFields fields, TOAuthCancel* cancel = nullptr) {
    const TFields client = ClientFields(endpoint);
    fields.insert(fields.end(), client.begin(), client.end());
    const TReply reply = PostForm(endpoint, endpoint.TokenURL, "TokenURL", fields, cancel);
    return ParseTokenReply(reply.Status, reply.Body);
}

// The reply must be a JSON object. An "error" member wins over any status, and a missing error
// with a non-2xx status is still bad_reply. The HTTP status goes into every error raised.
TJsonValue ParseReplyObject(long httpStatus, std::string_view body) {
    TJsonValue json;
    try {
        json = TJsonValue::Parse(body);
    } catch (const EJsonError& e) {
        // Parser details are shown only for a 2xx reply; otherwise the body is just "not a JSON
        // reply".
        const bool ok = httpStatus >= 200 && httpStatus < 300;
        throw EOAuthError("bad_reply", "HTTP " + std::to_string(httpStatus) + (ok ? ", " + e.Message : ", not a JSON reply"),
                          httpStatus);
    }
    if (!json.IsObject()) throw EOAuthError("bad_reply", "HTTP " + std::to_string(httpStatus) + ", not a JSON object", httpStatus);
    // An error is an error whatever the status; a few servers send it with 200.
    if (const TJsonValue* error = json.Find("error")) {
        std::string description = OneLine(json.FindString("error_description").value_or(""));
        // The code is a word of printable ASCII; anything else is no error code we could act on.
        const bool word = error->IsString() && !error->String().empty() && error->String().size() <= 128 &&
                          std::all_of(error->String().begin(), error->String().end(),
                                      [](char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; });
        if (!word) throw EOAuthError("bad_reply", "HTTP " + std::to_string(httpStatus) + ", an error without a valid code", httpStatus);
        throw EOAuthError(error->String(), description, httpStatus);
    }
    if (httpStatus < 200 || httpStatus >= 300)
        throw EOAuthError("bad_reply", "HTTP " + std::to_string(httpStatus) + " without an error", httpStatus);
    return json;
}

// A number of seconds: a JSON number or, as some servers write it, a string
// of digits. Nothing when absent; a bad reply when present but unusable.
std::optional<std::chrono::seconds> Seconds(const TJsonValue& json, std::string_view name, long httpStatus) {
    const TJsonValue* member = json.Find(name);
    if (!member) return std::nullopt;
    // The starting value -1 means "neither a number nor a digit string" and fails the test below,
    // as NaN and negative numbers also do.
    double value = -1;
    if (member->IsNumber()) {
        value = member->Number();
    } else if (member->IsString() && !member->String().empty() && member->String().size() <= 12 &&
               std::all_of(member->String().begin(), member->String().end(), [](char c) { return c >= '0' && c <= '9'; })) {
        value = std::stod(member->String());
    }
    if (!(value >= 0)) throw EOAuthError("bad_reply", std::string(name) + " is not a number of seconds", httpStatus);
    // Values are capped at MaxExpiresIn and rounded down, so 1e12 gives 31622400 s and 90.7 gives
    // 90 s.
    const double capped = std::min(value, static_cast<double>(MaxExpiresIn.count()));
    return std::chrono::seconds(static_cast<long long>(std::floor(capped)));
}

std::string RequiredString(const TJsonValue& json, std::string_view name, long httpStatus) {
    const auto value = json.FindString(name);
    // A missing, non-string or empty member is bad_reply.
    if (!value || value->empty()) throw EOAuthError("bad_reply", "the reply has no " + std::string(name), httpStatus);
    return *value;
}

// ---------------------------------------------------------------- loopback

struct TFd {
    // Owns one descriptor and closes it when it goes out of scope, so a throw between socket and
    // hand-over leaks nothing.
    int Fd = -1;
    explicit TFd(int fd) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the browser went away; nothing to tell it then
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// title and text are placed into the page as they are; callers escape any text from the request
// with HtmlEscape. Connection: close and an exact Content-Length let the browser finish on the
// single reply.
void Answer(int fd, int status, const std::string& title, const std::string& text) {
    const std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>quorvel</title></head><body><h2>" +
                             title + "</h2><p>" + text + "</p></body></html>";
    // Only 200, 404 and 400 are used; any other status would be labelled Bad Request.
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Reads a request head (up to the empty line) within a few seconds; empty
// when the peer sends nothing usable.
std::string ReadRequestHead(int fd) {
    // Gives up with an empty result after 10 s, or once over 16 KiB arrive without a blank line. A
    // bare LF LF also ends the head.
    std::string head;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || head.size() > 16 * 1024) return {};
        pollfd p {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A peer that closes early ends the loop with whatever came, which the caller then rejects
        // as malformed.
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

} // namespace

// ---------------------------------------------------------------- EOAuthError, TOAuthCancel

EOAuthError::EOAuthError(std::string error, std::string description, long httpStatus)
    : Exception(MessageOf(error, description)), Error(std::move(error)), Description(std::move(description)),
      HttpStatus(httpStatus) {}

// True for the codes that only a new interactive login can cure.
bool EOAuthError::NeedsLogin() const {
    return Error == "invalid_grant" || Error == "interaction_required" || Error == "consent_required" ||
           Error == "login_required";
}

// The flag is set under the mutex so a waiter cannot miss it between its predicate check and its
// wait; notifying after unlock wakes it without contention.
void TOAuthCancel::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

bool TOAuthCancel::WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // True when the whole duration passed without a cancel; false as soon as Cancel is called.
    return !wake_.wait_for(lock, duration, [this] { return cancelled_.load(); });
}

// ---------------------------------------------------------------- replies

TOAuthTokens ParseTokenReply(long httpStatus, std::string_view body) {
    const TJsonValue json = ParseReplyObject(httpStatus, body);
    TOAuthTokens tokens;
    tokens.AccessToken = RequiredString(json, "access_token", httpStatus);
    // token_type may be absent; when present it must be "bearer" in any case.
    if (const TJsonValue* type = json.Find("token_type")) {
        if (!type->IsString() || !SameText(type->String(), "bearer"))
            throw EOAuthError("bad_reply", "token_type is not Bearer", httpStatus);
    }
    if (const TJsonValue* refresh = json.Find("refresh_token")) {
        if (!refresh->IsString()) throw EOAuthError("bad_reply", "refresh_token is not a string", httpStatus);
        tokens.RefreshToken = refresh->String();
    }
    // An absent expires_in gives 0 seconds.
    tokens.ExpiresIn = Seconds(json, "expires_in", httpStatus).value_or(std::chrono::seconds(0));
    // The tokens go into SMTP commands and the settings file as they are.
    if (HasControlCharacters(tokens.AccessToken) || HasControlCharacters(tokens.RefreshToken))
        throw EOAuthError("bad_reply", "a token holds control characters", httpStatus);
    return tokens;
}

TDeviceAuthorization ParseDeviceReply(long httpStatus, std::string_view body) {
    const TJsonValue json = ParseReplyObject(httpStatus, body);
    TDeviceAuthorization device;
    device.DeviceCode = RequiredString(json, "device_code", httpStatus);
    device.UserCode = RequiredString(json, "user_code", httpStatus);
    // verification_url: the name in Google's replies before the RFC.
    device.VerificationUri = json.FindString("verification_uri").value_or(json.FindString("verification_url").value_or(""));
    if (device.VerificationUri.empty()) throw EOAuthError("bad_reply", "the reply has no verification_uri", httpStatus);
    device.VerificationUriComplete = json.FindString("verification_uri_complete").value_or("");
    const auto expires = Seconds(json, "expires_in", httpStatus);
    // A device code needs a lifetime above zero, since PollDeviceToken polls only until it runs
    // out.
    if (!expires || expires->count() == 0) throw EOAuthError("bad_reply", "the reply has no expires_in", httpStatus);
    device.ExpiresIn = *expires;
    const auto interval = Seconds(json, "interval", httpStatus);
    // An absent or zero interval leaves Interval as set by TDeviceAuthorization; a given one is
    // capped at 300 s.
    if (interval && interval->count() > 0) device.Interval = std::min(*interval, std::chrono::seconds(300));
    // These are printed on a terminal and shown in a window: no escape sequences.
    for (const std::string* text : {&device.DeviceCode, &device.UserCode, &device.VerificationUri, &device.VerificationUriComplete})
        if (HasControlCharacters(*text)) throw EOAuthError("bad_reply", "the reply holds control characters", httpStatus);
    return device;
}

// ---------------------------------------------------------------- grants

TOAuthTokens RequestClientCredentials(const TOAuthEndpoint& endpoint) {
    TFields fields {{"grant_type", "client_credentials"}};
    if (!endpoint.Scope.empty()) fields.emplace_back("scope", endpoint.Scope);
    return TokenRequest(endpoint, fields);
}

TOAuthTokens RequestRefresh(const TOAuthEndpoint& endpoint, const std::string& refreshToken) {
    // Raised as invalid_grant so that NeedsLogin is true and the advice asks for a new login.
    if (refreshToken.empty())
        throw EOAuthError("invalid_grant", "no refresh token is stored");
    TFields fields {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    if (!endpoint.Scope.empty()) fields.emplace_back("scope", endpoint.Scope);
    return TokenRequest(endpoint, fields);
}

TDeviceAuthorization RequestDeviceAuthorization(const TOAuthEndpoint& endpoint, TOAuthCancel* cancel) {
    // The device request carries the client's fields and the scope but no grant_type.
    TFields fields = ClientFields(endpoint);
    if (!endpoint.Scope.empty()) fields.emplace_back("scope", endpoint.Scope);
    const TReply reply = PostForm(endpoint, endpoint.DeviceURL, "DeviceURL", fields, cancel);
    return ParseDeviceReply(reply.Status, reply.Body);
}

TOAuthTokens PollDeviceToken(const TOAuthEndpoint& endpoint, const TDeviceAuthorization& device, TOAuthCancel& cancel) {
    // Polling stops when the device code's lifetime ends; at least 1 s separates requests.
    const auto deadline = Clock::now() + device.ExpiresIn;
    auto interval = std::max(device.Interval, std::chrono::seconds(1));
    for (;;) {
        // Sleeps for the interval or just past the deadline, whichever is shorter; with 5 s left
        // at a 10 s interval it wakes after 5 s and 1 ms, then reports expired_token.
        if (!cancel.WaitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(interval),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::max(deadline - Clock::now(), Clock::duration::zero())) +
                                         std::chrono::milliseconds(1))))
            throw EOAuthError("cancelled", "the login was stopped");
        if (Clock::now() >= deadline) throw EOAuthError("expired_token", "the code was not used in time");
        try {
            return TokenRequest(endpoint,
                                {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device.DeviceCode}},
                                &cancel);
        } catch (const EOAuthError& e) {
            // authorization_pending means the user has not finished yet; any other provider error,
            // such as access_denied or expired_token, ends the poll.
            if (e.Error == "authorization_pending") continue;
            if (e.Error == "slow_down") {
                interval += SlowDownStep;
                continue;
            }
            throw;
        }
    }
}

// ---------------------------------------------------------------- PKCE and the loopback redirect

TPkce TPkce::Make() {
    TPkce pkce;
    // S256: the challenge is the base64url SHA-256 of the verifier's text, 43 characters from the
    // 32-byte digest.
    pkce.Verifier = RandomToken(32); // 43 characters
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(pkce.Verifier.data(), pkce.Verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw EOAuthError("bad_settings", "SHA-256 is not available");
    pkce.Challenge = Base64Url(digest, length);
    pkce.State = RandomToken(16);
    return pkce;
}

// Builds the browser address for the code flow, with the PKCE challenge and state; nothing secret
// goes in it, as the secret is sent only with the code exchange.
std::string AuthorizationAddress(const TOAuthEndpoint& endpoint, const TPkce& pkce, const std::string& redirectUri) {
    if (endpoint.AuthorizeURL.empty()) throw EOAuthError("bad_settings", "AuthorizeURL is not set");
    if (!IsHttps(endpoint.AuthorizeURL))
        throw EOAuthError("bad_settings", "AuthorizeURL " + endpoint.AuthorizeURL + " is not an https address");
    if (endpoint.ClientId.empty()) throw EOAuthError("bad_settings", "ClientId is not set");
    TFields fields {{"response_type", "code"},       {"client_id", endpoint.ClientId},
                    {"redirect_uri", redirectUri},   {"code_challenge", pkce.Challenge},
                    {"code_challenge_method", "S256"}, {"state", pkce.State}};
    if (!endpoint.Scope.empty()) fields.emplace_back("scope", endpoint.Scope);
    // Google hands out a refresh token only with offline access and consent.
    if (endpoint.AuthorizeURL.find("accounts.google.com") != std::string::npos) {
        fields.emplace_back("access_type", "offline");
        fields.emplace_back("prompt", "consent");
    }
    // The fields are appended to any query AuthorizeURL already has.
    const char joiner = endpoint.AuthorizeURL.find('?') == std::string::npos ? '?' : '&';
    return endpoint.AuthorizeURL + joiner + FormBody(fields);
}

// redirect_uri must be the same one that went into AuthorizationAddress, and verifier the one
// whose challenge was sent.
TOAuthTokens RequestAuthorizationCode(const TOAuthEndpoint& endpoint, const std::string& code, const std::string& verifier,
                                      const std::string& redirectUri, TOAuthCancel* cancel) {
    return TokenRequest(endpoint,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirectUri},
                         {"code_verifier", verifier}},
                        cancel);
}

TLoopbackListener::TLoopbackListener() {
    // Only the loopback address is bound, and port 0 lets the system pick a free port, which
    // getsockname then reads back.
    TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Fd < 0) throw EOAuthError("transport", std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // the system picks a free port
    if (::bind(fd.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.Fd, 8) != 0)
        throw EOAuthError("transport", std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(fd.Fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Ownership moves to the listener only after every step succeeded; before that, TFd closes the
    // socket on a throw.
    fd_ = std::exchange(fd.Fd, -1);
}

TLoopbackListener::~TLoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

// The path is "/", the only one WaitForCode answers with 200.
std::string TLoopbackListener::RedirectUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Accepts connections one at a time until one carries the redirect. Requests that are malformed or
// for another path get 400 or 404 and waiting goes on; a redirect with the wrong state, an error
// or no code ends the login with an error.
std::string TLoopbackListener::WaitForCode(const std::string& state, std::chrono::seconds timeout, TOAuthCancel& cancel) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (cancel.Cancelled()) throw EOAuthError("cancelled", "the login was stopped");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw EOAuthError("timeout", "no answer from the browser within " + std::to_string(timeout.count()) + " s");
        // Short slices, so that a cancel is seen within a fraction of a second.
        pollfd p {fd_, POLLIN, 0};
        // Waits at most 200 ms per poll, so a cancel is seen within that time.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready < 0 && errno != EINTR) throw EOAuthError("transport", std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) continue;
        TFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept, for example a peer already gone, only means waiting for the next one.
        if (client.Fd < 0) continue;
        const std::string head = ReadRequestHead(client.Fd);
        // "GET /?code=...&state=... HTTP/1.1"
        const std::size_t lineEnd = head.find_first_of("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const std::size_t space1 = line.find(' ');
        const std::size_t space2 = space1 == std::string::npos ? std::string::npos : line.find(' ', space1 + 1);
        if (line.compare(0, 4, "GET ") != 0 || space2 == std::string::npos) {
            Answer(client.Fd, 400, "请求无法识别", "");
            continue;
        }
        // For "GET /?code=abc&state=xyz HTTP/1.1" the target is "/?code=abc&state=xyz".
        const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
        const std::size_t question = target.find('?');
        // Requests for other paths, or for "/" without a query, get 404 and do not end the wait.
        if (target.substr(0, question) != "/" || question == std::string::npos) {
            Answer(client.Fd, 404, "未找到", "");
            continue;
        }
        std::string code, gotState, error, description;
        bool haveState = false;
        std::string_view query(target);
        query.remove_prefix(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const std::size_t eq = pair.find('=');
            const std::string name = PercentDecode(pair.substr(0, eq));
            const std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
            // A repeated name keeps its last value; unknown names are ignored.
            if (name == "code") code = value;
            else if (name == "state") gotState = value, haveState = true;
            else if (name == "error") error = value;
            else if (name == "error_description") description = value;
        }
        // State is checked before error or code, so a redirect without the expected state is never
        // taken as an answer.
        if (!haveState || gotState != state) {
            Answer(client.Fd, 400, "登录未完成", "回传的 state 与本次登录不符，已拒绝。");
            throw EOAuthError("state_mismatch", haveState ? "the redirect carried another state" : "the redirect carried no state");
        }
        if (!error.empty()) {
            Answer(client.Fd, 400, "登录未完成", HtmlEscape(error + (description.empty() ? "" : ": " + description)));
            // The provider's error is flattened to one line and raised with its own code, so
            // Advice can match it.
            throw EOAuthError(OneLine(error), OneLine(description));
        }
        if (code.empty()) {
            Answer(client.Fd, 400, "登录未完成", "回传的地址中没有授权码。");
            throw EOAuthError("bad_reply", "the redirect carried no code");
        }
        Answer(client.Fd, 200, "登录成功", "quorvel 已收到授权，可以关闭此页面。");
        return code;
    }
}
