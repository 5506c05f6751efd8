#pragma once
// The XML replies of the S3 API that the client reads: the object listing, the
// error body, and the two multipart replies. Read with expat from bytes whose
// size is bounded before parsing; a document type declaration is refused, so
// no entity can grow a small reply into a large one. Malformed or oversized
// replies raise ES3ReplyError with the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/S3Error.h"

// Larger replies are refused unread: a listing page of 1000 keys of 1024 bytes
// each stays well under it.
constexpr std::size_t MaxS3ReplySize = 8 * 1024 * 1024;

struct TS3Object {
    std::string Key;
    std::uint64_t Size = 0;
    std::string LastModified; // as the server wrote it, ISO 8601
    std::string ETag;         // without its quotes
};

struct TS3ListPage {
    std::vector<TS3Object> Objects;
    bool IsTruncated = false;
    std::string NextContinuationToken; // empty when the listing is complete
};

// The fields of an <Error> body; Code empty when the body is no error.
struct TS3ErrorReply {
    std::string Code;
    std::string Message;
    std::string RequestId;
};

// <ListBucketResult> of ListObjectsV2. A truncated page without a token is
// refused, as following it would loop.
TS3ListPage ParseListObjectsReply(std::string_view xml);
// <Error>; nullopt when the body is empty or holds some other document.
// Never raises: an unreadable error body is the caller's to describe.
std::optional<TS3ErrorReply> ParseErrorReply(std::string_view xml) noexcept;
// <InitiateMultipartUploadResult>: the upload id (never empty).
std::string ParseInitiateMultipartReply(std::string_view xml);
// <CompleteMultipartUploadResult>: the ETag. The server may answer 200 and
// still fail (an <Error> body); that raises ES3Error with its Code.
std::string ParseCompleteMultipartReply(std::string_view xml);
// Text escaped for an element's content (&, <, >).
std::string XmlEscape(std::string_view text);
