/*
 * Signs requests with AWS Signature Version 4. The canonical request is method, URI, sorted query,
 * sorted lower-cased headers, signed header names and payload hash. Its SHA-256 goes into a string
 * to sign with the amz date and credential scope. That string is HMAC'd with a key derived from
 * the secret through day, region, service and "aws4_request", and the hex result is the signature.
 * TSigV4Signer holds the credentials and returns either an Authorization header value or a
 * presigned query string.
 */
#include "storage/SigV4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

// Two lower-case digits per byte, high nibble first. Example: byte 0x3f gives "3f".
std::string HexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return HexOf(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// For SHA-256, HMAC sets length to 32 bytes. Raw bytes are returned rather than hex, because each
// step of SigningKey uses the last one's raw output as its key.
std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Every byte outside A-Z, a-z, 0-9 and "-_.~" becomes %XX in upper-case hex. A '/' is kept only
// with keepSlash, as for a key in the path. Bytes are taken as unsigned, so "é" in UTF-8 gives
// %C3%A9.
std::string UriEncode(std::string_view text, bool keepSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string CanonicalValue(std::string_view value) {
    std::string out;
    // blank is set only once something has been written. So leading blanks vanish, and trailing
    // ones are never emitted because no character follows them. Example: "  a \t b  " gives "a b".
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> SortedHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& [name, value] : headers) sorted.emplace_back(Lower(name), CanonicalValue(value));
    // The stable sort is by name only, so repeated headers keep their given order.
    // CanonicalRequest joins their values in that order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return sorted;
}

} // namespace

std::string CanonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : query) encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
    // Names and values are sorted after encoding, by name and then by value, because the canonical
    // string compares encoded forms. Example: {("b","2"),("a","x y")} gives "a=x%20y&b=2".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string SignedHeaderNames(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out;
    std::string last;
    for (const auto& [name, value] : SortedHeaders(headers)) {
        // A name given twice is listed once. Example: Host, X-Amz-Date and host give
        // "host;x-amz-date".
        if (!out.empty() && name == last) continue;
        if (!out.empty()) out += ';';
        out += name;
        last = name;
    }
    return out;
}

std::string CanonicalRequest(const TSigV4Request& request) {
    std::string out = request.Method + '\n' + request.CanonicalUri + '\n' + CanonicalQueryString(request.Query) + '\n';
    // A header given twice is signed as one line of comma-separated values.
    const auto sorted = SortedHeaders(request.Headers);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && sorted[i].first == sorted[i - 1].first) {
            // The previous line's '\n' is replaced with a comma, so the value continues that
            // header's line. Example: two "x-amz-meta-a" values 1 and 2 give "x-amz-meta-a:1,2".
            out.back() = ',';
        } else {
            out += sorted[i].first;
            out += ':';
        }
        out += sorted[i].second;
        out += '\n';
    }
    // The header block ends with its own '\n' followed by this blank line, and only then come the
    // signed names and the payload hash.
    out += '\n';
    out += SignedHeaderNames(request.Headers);
    out += '\n';
    out += request.PayloadHash;
    return out;
}

std::string CredentialScope(std::string_view amzDate, std::string_view region, std::string_view service) {
    // The scope uses only the day, the first eight characters (YYYYMMDD) of the amz date.
    return std::string(amzDate.substr(0, 8)) + '/' + std::string(region) + '/' + std::string(service) + "/aws4_request";
}

std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
    return "AWS4-HMAC-SHA256\n" + std::string(amzDate) + '\n' + std::string(scope) + '\n' + Sha256Hex(canonicalRequest);
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
    const std::string dateKey = HmacSha256("AWS4" + std::string(secret), date);
    const std::string regionKey = HmacSha256(dateKey, region);
    const std::string serviceKey = HmacSha256(regionKey, service);
    return HmacSha256(serviceKey, "aws4_request");
}

std::string AmzDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    // gmtime_r fills a local tm, so concurrent callers do not share a static buffer. The format
    // gives 16 characters, which fit the 32-byte buffer.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

TSigV4Signer::TSigV4Signer(std::string accessKey, std::string secretKey, std::string region, std::string service)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)), region_(std::move(region)),
      service_(std::move(service)) {}

std::string TSigV4Signer::Signature(const TSigV4Request& request, std::string_view amzDate) const {
    const std::string scope = CredentialScope(amzDate, region_, service_);
    // The key depends only on the day, region and service, not on the request. Within one day
    // every request is signed with the same key.
    const std::string key = SigningKey(secretKey_, amzDate.substr(0, 8), region_, service_);
    return HexOf(HmacSha256(key, StringToSign(amzDate, scope, CanonicalRequest(request))));
}

std::string TSigV4Signer::Authorization(const TSigV4Request& request, std::string_view amzDate) const {
    return "AWS4-HMAC-SHA256 Credential=" + accessKey_ + '/' + CredentialScope(amzDate, region_, service_) +
           ",SignedHeaders=" + SignedHeaderNames(request.Headers) + ",Signature=" + Signature(request, amzDate);
}

// The request is taken by value, so the added query parameters and payload hash do not reach the
// caller's copy. The X-Amz-* parameters are added before signing, which makes them part of the
// signed canonical query string.
std::string TSigV4Signer::PresignedQuery(TSigV4Request request, std::string_view amzDate, long expiresSeconds) const {
    request.PayloadHash = UnsignedPayload;
    request.Query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    request.Query.emplace_back("X-Amz-Credential", accessKey_ + '/' + CredentialScope(amzDate, region_, service_));
    request.Query.emplace_back("X-Amz-Date", std::string(amzDate));
    request.Query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
    request.Query.emplace_back("X-Amz-SignedHeaders", SignedHeaderNames(request.Headers));
    const std::string signature = Signature(request, amzDate);
    // X-Amz-Signature cannot sign itself, so it is appended at the end instead of being sorted in
    // with the rest.
    return CanonicalQueryString(request.Query) + "&X-Amz-Signature=" + signature;
}
