#pragma once
// AWS Signature Version 4 for the S3 API: canonical request, string to sign,
// derived key and signature, for an Authorization header and for a presigned
// URL alike. Pure functions over bytes, so every step can be checked against
// published examples without a server.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Lower-case hex of SHA-256 / of HMAC-SHA-256 (raw bytes for the key chain).
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HexOf(std::string_view bytes);

// Percent-encoding as SigV4 wants it: every byte except A-Z a-z 0-9 - _ . ~
// becomes %XY (upper-case hex); "/" stays when `keepSlash` (object key paths).
std::string UriEncode(std::string_view text, bool keepSlash);

// The payload hash that tells the server the body is not signed.
inline constexpr const char* UnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body.
inline constexpr const char* EmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct TSigV4Request {
    std::string Method;       // GET, PUT, ...
    std::string CanonicalUri; // already encoded: "/bucket/key%20name"
    // Query parameters, not encoded; the signer encodes and sorts them.
    std::vector<std::pair<std::string, std::string>> Query;
    // Headers to sign (Host included); names in any case.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string PayloadHash; // hex SHA-256 of the body, or UnsignedPayload
};

// Query parameters encoded, sorted by name then value, joined with "&".
std::string CanonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);
// "host;range;x-amz-date": lower-case names, sorted, joined with ";".
std::string SignedHeaderNames(const std::vector<std::pair<std::string, std::string>>& headers);
// The six parts joined with LF: method, URI, query, headers (name:trimmed value),
// signed header names, payload hash.
std::string CanonicalRequest(const TSigV4Request& request);
// "20130524/us-east-1/s3/aws4_request"
std::string CredentialScope(std::string_view amzDate, std::string_view region, std::string_view service);
std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);
// The key chain: HMAC of "AWS4"+secret over date, region, service, "aws4_request".
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// The current time as SigV4 writes it, "20130524T000000Z" (UTC).
std::string AmzDateNow();

class TSigV4Signer {
public:
    TSigV4Signer(std::string accessKey, std::string secretKey, std::string region, std::string service = "s3");

    // The hex signature of a request at `amzDate`.
    std::string Signature(const TSigV4Request& request, std::string_view amzDate) const;
    // The Authorization header's value (without "Authorization: "). The request's
    // headers must hold x-amz-date = amzDate and, for S3, x-amz-content-sha256.
    std::string Authorization(const TSigV4Request& request, std::string_view amzDate) const;
    // The query of a presigned URL (X-Amz-Algorithm ... X-Amz-Signature), for a
    // request whose only signed header is Host and whose payload is unsigned.
    // `request.Query` may hold parameters of its own; they are signed too.
    std::string PresignedQuery(TSigV4Request request, std::string_view amzDate, long expiresSeconds) const;

    const std::string& Region() const { return region_; }

private:
    std::string accessKey_, secretKey_, region_, service_;
};
