/*
 * Sends signed S3 requests through libcurl and builds uploads, downloads, listings and presigned
 * links on top of them. ResolveS3Address checks the configuration once and fixes the scheme, host
 * and addressing style. Each operation fills a TRequest and hands it to a TConnection, whose
 * Perform signs it with SigV4, sets up the libcurl handle and runs the transfer through static
 * callbacks that share one TState for that call. Files above the multipart threshold go in parts:
 * a hasher thread makes each part's Content-MD5 ahead while one or more senders, each with a
 * connection of its own, send parts and any failure aborts the upload. Downloads land in a ".part"
 * file that is hashed on the way and renamed only when length and SHA-256 agree. Stopping, polled
 * by the progress callback and between read chunks, turns a stop request into ES3Cancelled.
 */
#include "storage/S3Client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "storage/SigV4.h"

namespace {

// One read buffer of this size per hashing pass, so hashing memory stays the same whatever the
// file's size.
constexpr std::size_t IoChunk = 1024 * 1024;
// The upper bound PresignGet accepts: seven days in seconds, 604800.
constexpr long MaxPresignSeconds = 7L * 24 * 3600;

// Goes through unsigned char, because std::tolower on a negative char is undefined; only ASCII
// letters change. Header names, schemes, hosts and hex digests are compared through it.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An open file descriptor, closed on every way out.
class TFd {
public:
    // Takes ownership of `fd`; a negative value means nothing is owned and nothing is closed.
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    // Hands the descriptor out and leaves -1 behind, so the destructor no longer closes it;
    // DownloadFile uses this to close the file itself and check close's result.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Lets a std::unique_ptr free a digest context on every way out, exceptions included.
struct TMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;

// Throws instead of returning a null or uninitialised context, so callers can feed the result
// straight to EVP_DigestUpdate.
TMdCtx NewDigest(const EVP_MD* md) {
    TMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw ES3Error("Digest", "cannot start a digest");
    return ctx;
}

// Returns the raw digest bytes (32 for SHA-256, 16 for MD5), with the length reported by OpenSSL;
// callers turn them into hex or base64.
std::string FinishDigest(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL: for 5 bytes the buffer holds
// 4*((5+2)/3)+1 = 9, the call returns 8 and the resize drops the NUL.
std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Reads `length` bytes at `offset` in chunks, handing each to `use`; checks the
// stop predicate between chunks so that hashing a large file can be stopped too.
template <typename TUse, typename TStop>
void ReadRange(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer, TUse use, TStop stop) {
    // pread takes an explicit offset and leaves the descriptor's position alone, which is why the
    // hasher thread, the whole-file hash and the part senders can read one descriptor at once.
    while (length > 0) {
        if (stop()) throw ES3Cancelled();
        // Reads at most one buffer per call; `buffer` must not be empty, since a zero-byte read is
        // taken as the file having shrunk.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes before `length` is used up means the file got shorter after its size was
        // taken.
        if (got <= 0) throw ES3Error("ReadError", got < 0 ? std::strerror(errno) : "the file became shorter");
        use(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (host.rfind("127.", 0) != 0) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Accepts 3 to 63 characters of letters, digits, '-', '.' and '_'; ResolveS3Address narrows this
// further for virtual-host addressing.
bool IsBucketName(const std::string& bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    return std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
               (c >= 'A' && c <= 'Z');
    });
}

// curl_global_init must run before the first easy handle; std::call_once keeps clients constructed
// at the same time from running it twice.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Names an error reply that carries no parsable Code, so callers match on a name; unlisted
// statuses become names like "HttpStatus502".
std::string StatusName(long status) {
    switch (status) {
    case 301: return "PermanentRedirect";
    case 307: return "TemporaryRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 411: return "MissingContentLength";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "HttpStatus" + std::to_string(status);
    }
}

} // namespace

// The part starts at `minPartSize` (0 counts as 1) and grows only when the part count would exceed
// MaxParts; the needed size is then rounded up to whole MiB. With an 8 MiB minimum and 12.3 MiB
// needed per part, the result is 13 MiB; needing 5 MiB keeps 8 MiB.
std::uint64_t MultipartPartSize(std::uint64_t fileSize, std::uint64_t minPartSize) {
    constexpr std::uint64_t MiB = TS3Transfer::MiB;
    std::uint64_t part = std::max<std::uint64_t>(minPartSize, 1);
    const std::uint64_t needed = (fileSize + TS3Transfer::MaxParts - 1) / TS3Transfer::MaxParts;
    if (part < needed) part = (needed + MiB - 1) / MiB * MiB;
    return part;
}

// One request: method, object key (empty: the bucket), query, headers of its
// own, and where the body comes from and the reply goes.
struct TS3Client::TRequest {
    std::string Method = "GET";
    // The object key, URI-encoded into the path; ignored when BucketLevel is set.
    std::string Key;
    // The path ends at the bucket: "/bucket" in path style, "/" with virtual hosts.
    bool BucketLevel = false;
    // Goes into both the URL and the signature through the same canonical query string.
    std::vector<std::pair<std::string, std::string>> Query;
    // Signed and sent; Perform adds Host, x-amz-date and x-amz-content-sha256 itself.
    std::vector<std::pair<std::string, std::string>> Headers;
    // Sent as x-amz-content-sha256 and used in the signature; the default suits requests without a
    // body, parts use UnsignedPayload.
    std::string PayloadHash = EmptyPayloadHash;
    std::string_view Body;          // an in-memory body (PUT, POST)
    bool HasBody = false;
    int UploadFd = -1;              // or a range of a file
    // The byte range of UploadFd a PUT sends; UploadLength becomes the Content-Length.
    std::uint64_t UploadOffset = 0, UploadLength = 0;
    int DownloadFd = -1;            // a 2xx body goes into this file ...
    EVP_MD_CTX* DownloadDigest = nullptr; // ... and through this digest
    std::size_t MaxBody = MaxS3ReplySize; // any other body is kept up to this size
    bool IgnoreStop = false;        // an abort must still go out while stopping
    long TimeoutSeconds = 0;        // 0: only the low-speed limit
};

struct TS3Client::TResponse {
    // The final HTTP status, read after the transfer.
    long Status = 0;
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
    // Bytes written to DownloadFd; Body stays empty for those bytes.
    std::uint64_t Downloaded = 0;

    // Takes a lower-case name; an absent header and an empty one both give "".
    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : it->second;
    }
};

// One libcurl handle with its connection cache, used by one thread at a time.
class TS3Client::TConnection {
public:
    // Throws when libcurl cannot make a handle; keeps a reference to the client, so a connection
    // must not outlive it.
    explicit TConnection(const TS3Client& client) : client_(client), curl_(curl_easy_init()) {
        if (!curl_) throw ES3TransportError("cannot start libcurl");
    }
    // Frees the handle together with its cached connections.
    ~TConnection() { curl_easy_cleanup(curl_); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    TResponse Perform(const TRequest& request);

private:
    // Per-call state handed to every callback through libcurl's user pointer; it lives on
    // Perform's stack and is only valid during curl_easy_perform. Sent counts body bytes already
    // given to libcurl, Failure holds a callback's reason for stopping the transfer.
    struct TState {
        const TRequest* Request;
        TResponse* Response;
        const TS3Client* Client;
        CURL* Curl;
        std::uint64_t Sent = 0;
        std::string Failure;
        std::vector<char> Buffer;
    };
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* user);
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static CURLcode OnSslContext(CURL*, void* sslContext, void* user);

    const TS3Client& client_;
    CURL* curl_;
};

// libcurl calls this once per header line, the status line included. Lines without a colon are
// skipped, a repeated name keeps its last value, and returning anything but size*count would abort
// the transfer.
std::size_t TS3Client::TConnection::OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<TState*>(user);
    const std::string_view line(data, size * count);
    // A status line starts a new reply, so only the final reply's headers remain, for example
    // after a 100 Continue.
    if (line.rfind("HTTP/", 0) == 0) state.Response->Headers.clear(); // a new reply (after 100 Continue)
    const auto colon = line.find(':');
    // At most 200 headers and 1024 characters per value are kept, so a long reply cannot grow the
    // map without bound.
    if (colon != std::string_view::npos && state.Response->Headers.size() < 200) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        // Names are stored lower-cased, which is why Header() lookups use lower case.
        state.Response->Headers[Lower(line.substr(0, colon))] = std::string(value.substr(0, 1024));
    }
    return size * count;
}

// The status is looked up on every chunk: a 2xx body goes to DownloadFd when one is set, any other
// body, such as an error XML, goes into Body. Returning 0 makes libcurl fail the transfer, and
// Failure says why.
std::size_t TS3Client::TConnection::OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<TState*>(user);
    const std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(state.Curl, CURLINFO_RESPONSE_CODE, &status);
    if (state.Request->DownloadFd >= 0 && status >= 200 && status < 300) {
        std::size_t done = 0;
        // write may take only part of the chunk; the loop writes the rest and retries on EINTR.
        while (done < length) {
            const ssize_t written = ::write(state.Request->DownloadFd, data + done, length - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                state.Failure = std::string("cannot write the download: ") + std::strerror(errno);
                return 0;
            }
            done += static_cast<std::size_t>(written);
        }
        // The digest sees a chunk only after all of it is in the file, so the hash covers exactly
        // the bytes written.
        if (state.Request->DownloadDigest) EVP_DigestUpdate(state.Request->DownloadDigest, data, length);
        state.Response->Downloaded += length;
        return length;
    }
    // With MaxBody 1024, 1000 bytes kept and a 100-byte chunk arriving, 1100 > 1024 stops the
    // transfer.
    if (state.Response->Body.size() + length > state.Request->MaxBody) {
        state.Failure = "the reply is larger than " + std::to_string(state.Request->MaxBody) + " bytes";
        return 0;
    }
    state.Response->Body.append(data, length);
    return length;
}

// Reads at UploadOffset + Sent, so every Perform, a part's retries included, starts again at the
// range's first byte with Sent at 0.
std::size_t TS3Client::TConnection::OnRead(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<TState*>(user);
    const TRequest& request = *state.Request;
    const std::uint64_t left = request.UploadLength - state.Sent;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    // All UploadLength bytes are out; returning 0 tells libcurl the body ended.
    if (want == 0) return 0;
    for (;;) {
        const ssize_t got = ::pread(request.UploadFd, data, want, static_cast<off_t>(request.UploadOffset + state.Sent));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            state.Failure = got < 0 ? std::string("cannot read the file: ") + std::strerror(errno)
                                    : std::string("the file became shorter during the upload");
            // Aborts the transfer after storing the reason in Failure.
            return CURL_READFUNC_ABORT;
        }
        state.Sent += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

// libcurl calls this regularly, idle or not; a non-zero return aborts with
// CURLE_ABORTED_BY_CALLBACK, which Perform turns into ES3Cancelled. IgnoreStop lets the abort of a
// multipart upload go out while the client is stopping.
int TS3Client::TConnection::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& state = *static_cast<TState*>(user);
    return !state.Request->IgnoreStop && state.Client->Stopping() ? 1 : 0;
}

// Adds the configured CA file to the store libcurl already loaded (the
// system's), so that it extends the trusted CAs rather than replacing them.
CURLcode TS3Client::TConnection::OnSslContext(CURL*, void* sslContext, void* user) {
    // `user` is the TS3Config that Perform passes as CURLOPT_SSL_CTX_DATA.
    const auto& config = *static_cast<const TS3Config*>(user);
    if (config.CAFile.empty()) return CURLE_OK;
    // A CA file that cannot be loaded fails the request with CURLE_SSL_CACERT_BADFILE instead of
    // going on with the system store alone.
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslContext), config.CAFile.c_str(), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Throws before any network use when stopping. Path style gives "/bucket/key" or "/bucket",
// virtual-host style "/key" or "/". The URL's path and the signed CanonicalUri are the same
// string, so what is sent matches what is signed.
TS3Client::TResponse TS3Client::TConnection::Perform(const TRequest& request) {
    if (!request.IgnoreStop && client_.Stopping()) throw ES3Cancelled();
    const TS3Config& config = client_.config_;
    std::string path = "/";
    if (!client_.address_.VirtualHost) path += config.Bucket + (request.BucketLevel ? "" : "/");
    if (!request.BucketLevel) path += UriEncode(request.Key, true);
    const std::string query = CanonicalQueryString(request.Query);
    const std::string url = client_.address_.Scheme + "://" + client_.address_.Host + path + (query.empty() ? "" : "?" + query);

    // Taken once, so the x-amz-date header and the signature use the same time.
    const std::string amzDate = AmzDateNow();
    TSigV4Request signing;
    signing.Method = request.Method;
    signing.CanonicalUri = path;
    signing.Query = request.Query;
    signing.Headers = request.Headers;
    // Added to the signed list, so they are both signed and sent with the same values.
    signing.Headers.emplace_back("Host", client_.address_.Host);
    signing.Headers.emplace_back("x-amz-date", amzDate);
    signing.Headers.emplace_back("x-amz-content-sha256", request.PayloadHash);
    signing.PayloadHash = request.PayloadHash;
    const TSigV4Signer signer(config.AccessKey, config.SecretKey, config.Region);

    struct TSlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    // curl_slist_append returns the list's head, or null and leaves the list untouched; release
    // and reset keep one owner either way, and the list is freed after the transfer when Perform
    // returns.
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw ES3TransportError("out of memory");
        (void)headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : signing.Headers) add(name + ": " + value);
    add("Authorization: " + signer.Authorization(signing, amzDate));
    add("Expect:"); // no 100-continue round trip before each body
    // libcurl would label a POST as a form; the requests that need a type name it.
    const bool typed = std::any_of(request.Headers.begin(), request.Headers.end(),
                                   [](const auto& header) { return Lower(header.first) == "content-type"; });
    // A header given with no value removes libcurl's own header of that name.
    if (request.Method == "POST" && !typed) add("Content-Type:");

    TResponse response;
    // Sent starts at 0 and Failure empty for each call.
    TState state {&request, &response, &client_, curl_, 0, {}, {}};
    CURL* curl = curl_;
    // Clears the previous request's options; the handle's connection cache stays, so later
    // requests can reuse connections.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from collapsing "../" or "./" in keys, which would change the path away from
    // the signed one.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Only http and https URLs are run.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Needed when several threads use libcurl: without it, libcurl may use signals for timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, config.ConnectTimeoutSeconds);
    // A transfer below 1 byte per second for 120 seconds fails, so a stalled connection ends even
    // when TimeoutSeconds is 0.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    if (request.TimeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.TimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TConnection::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TConnection::OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TConnection::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (client_.address_.Scheme == "https") {
        // Verify switches both the peer check and the host name check.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, config.Verify ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, config.Verify ? 2L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TConnection::OnSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &config);
    }
    // Without NOBODY libcurl would wait for a body matching the reply's Content-Length.
    if (request.Method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "PUT") {
        // UPLOAD makes the request a PUT; INFILESIZE_LARGE below gives the Content-Length.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        // The send-speed limit applies to PUT bodies only.
        if (client_.transfer_.MaxBytesPerSecond > 0)
            curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(client_.transfer_.MaxBytesPerSecond));
        if (request.UploadFd >= 0) {
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &TConnection::OnRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, &state);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.UploadLength));
        } else {
            // An in-memory body goes through the same read callback as a file's.
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
                auto& s = *static_cast<TState*>(user);
                const std::string_view body = s.Request->Body;
                const std::size_t n = std::min<std::size_t>(body.size() - s.Sent, size * count);
                std::memcpy(data, body.data() + s.Sent, n);
                s.Sent += n;
                return n;
            });
            curl_easy_setopt(curl, CURLOPT_READDATA, &state);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        }
    } else if (request.Method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl reads Body in place, so it must stay valid until curl_easy_perform returns,
        // which it does as the request outlives the call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    } else if (request.Method != "GET") {
        // Used for DELETE here; GET needs no option after the reset.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    // libcurl writes extra detail here; the option is cleared after the transfer because the
    // buffer is local and the handle lives on.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_ABORTED_BY_CALLBACK) throw ES3Cancelled();
    if (code != CURLE_OK) {
        // A callback's own reason is more precise than libcurl's code, so it wins.
        if (!state.Failure.empty()) throw ES3TransportError(state.Failure);
        throw ES3TransportError(std::string(curl_easy_strerror(code)) + (errorText[0] ? std::string(" (") + errorText + ")" : ""));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
    // Redirects are not followed, so 301 and 307 end up here too; the error body was kept in Body
    // by OnWrite.
    if (response.Status >= 300) {
        if (const auto error = ParseErrorReply(response.Body))
            throw ES3Error(error->Code, error->Message, response.Status);
        // No Code (HEAD, or a proxy's page): the status's name, never the bare number.
        throw ES3Error(StatusName(response.Status), request.Method + " " + url.substr(0, url.find('?')) + " was refused",
                       response.Status);
    }
    return response;
}

TS3Address ResolveS3Address(const TS3Config& config) {
    TS3Address address;
    const std::string& endpoint = config.Endpoint;
    const auto separator = endpoint.find("://");
    if (separator == std::string::npos)
        throw ES3ConfigError("the endpoint must start with https:// (or http://): " + endpoint);
    address.Scheme = Lower(endpoint.substr(0, separator));
    std::string host = endpoint.substr(separator + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (address.Scheme != "https" && address.Scheme != "http")
        throw ES3ConfigError("the endpoint must start with https:// (or http://): " + endpoint);
    const auto unfit = [](char c) { return c <= ' ' || c > '~' || std::strchr("/?#@\\\"", c) != nullptr; };
    if (host.empty() || std::any_of(host.begin(), host.end(), unfit))
        throw ES3ConfigError("the endpoint must be scheme://host[:port] without a path: " + endpoint);
    std::string bareHost = host, port;
    // A bracketed IPv6 literal: "[::1]:9000" gives "[::1]" and port "9000"; "[::1]x" is malformed.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) throw ES3ConfigError("the endpoint's address is malformed: " + endpoint);
        bareHost = host.substr(0, close + 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw ES3ConfigError("the endpoint's address is malformed: " + endpoint);
            port = host.substr(close + 2);
        }
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        bareHost = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // A trailing "host:" has an empty port and is rejected too; at most five digits keeps
    // std::stoi in range, and "0" or "99999" fail the range check.
    if (!port.empty() || host.back() == ':') {
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw ES3ConfigError("the endpoint's port must be a number from 1 to 65535: " + endpoint);
    }
    bareHost = Lower(bareHost);
    if (address.Scheme == "http" && !config.AllowHttp && !IsLoopback(bareHost))
        throw ES3ConfigError("plain http:// is only allowed for a loopback address (or with AllowHttp=1): " + endpoint);
    if ((address.Scheme == "https" && port == "443") || (address.Scheme == "http" && port == "80")) port.clear();
    if (!IsBucketName(config.Bucket)) throw ES3ConfigError("the bucket name is not valid: \"" + config.Bucket + "\"");
    if (config.AccessKey.empty() || config.SecretKey.empty())
        throw ES3ConfigError("the access key and the secret key are required");
    if (config.Region.empty() || !std::all_of(config.Region.begin(), config.Region.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }))
        throw ES3ConfigError("the region must be a name like us-east-1: \"" + config.Region + "\"");
    if (!std::all_of(config.AccessKey.begin(), config.AccessKey.end(), [](char c) { return c > ' ' && c <= '~' && c != '/'; }))
        throw ES3ConfigError("the access key holds characters no access key has");
    // ".amazonaws.com" is 14 characters, so "> 14" requires at least one character before it.
    address.VirtualHost = config.AddressStyle == TS3AddressStyle::Virtual ||
                   (config.AddressStyle == TS3AddressStyle::Auto &&
                    (bareHost == "amazonaws.com" || (bareHost.size() > 14 && bareHost.ends_with(".amazonaws.com"))));
    if (address.VirtualHost) {
        // Dots, underscores and capitals cannot form a valid host label for the bucket, and an
        // IPv6 literal cannot take a bucket prefix.
        if (config.Bucket.find_first_of("._ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos || bareHost.front() == '[')
            throw ES3ConfigError("virtual-host addressing needs a bucket name of lower-case letters, digits and "
                                 "hyphens and a host name: use AddressStyle=path");
        bareHost = config.Bucket + "." + bareHost;
    }
    address.Host = bareHost + (port.empty() ? "" : ":" + port);
    return address;
}

// The address is resolved during construction, so a bad configuration throws before any libcurl
// use; this reads the moved config_, so config_ must be declared before address_.
TS3Client::TS3Client(TS3Config config, TS3Transfer transfer)
    : config_(std::move(config)), transfer_(transfer), address_(ResolveS3Address(config_)) {
    GlobalInit();
    // Zero parts in flight is taken as one, so a multipart upload always has its calling thread as
    // a sender.
    if (transfer_.PartsInFlight == 0) transfer_.PartsInFlight = 1;
    // The connection every single request uses; it must be used by one thread at a time.
    connection_ = std::make_unique<TConnection>(*this);
}

TS3Client::~TS3Client() = default;

// Either this client's own cancel or the configuration's shared stop flag, when one is set.
bool TS3Client::Stopping() const noexcept {
    return cancelled_.load() || (config_.StopFlag && config_.StopFlag->load());
}

std::string TS3Client::ObjectUri(const std::string& key) const { return "s3://" + config_.Bucket + "/" + key; }

// A size equal to MultipartThreshold still goes in one PUT, as the test is strict. The one-PUT
// path hashes the file first and then reads it again for the body.
TS3UploadResult TS3Client::UploadFile(const std::string& path, const std::string& key) {
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) throw ES3Error("ReadError", SystemError("cannot open", path));
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw ES3Error("ReadError", path + " is no regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    TS3UploadResult result = size > transfer_.MultipartThreshold ? UploadMultipart(fd.Get(), size, key)
                                                                 : UploadWhole(fd.Get(), size, key, FileSha256(fd.Get(), size));
    // Throws when the stored object's size or SHA-256 metadata disagree with the file.
    CheckUploaded(result);
    return result;
}

// The whole file's hash goes into the object's metadata, which the first
// request already carries: one pass over the file before the upload.
std::string TS3Client::FileSha256(int fd, std::uint64_t size) {
    // Reads the whole file from offset 0 with pread, so other readers of the descriptor are
    // unaffected; stops with ES3Cancelled once Stopping is true.
    TMdCtx sha = NewDigest(EVP_sha256());
    std::vector<char> buffer(IoChunk);
    ReadRange(fd, 0, size, buffer, [&](std::string_view chunk) { EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size()); },
              [this] { return Stopping(); });
    return HexOf(FinishDigest(sha.get()));
}

// The body is read straight from the file during the transfer.
TS3UploadResult TS3Client::UploadWhole(int fd, std::uint64_t size, const std::string& key, const std::string& sha256) {
    TRequest request;
    request.UploadFd = fd;
    request.UploadLength = size;
    return PutWhole(request, key, size, sha256);
}

// `data` must stay valid through the call, since the request reads it in place; no HEAD check
// follows here.
TS3UploadResult TS3Client::PutObject(const std::string& key, std::string_view data) {
    TRequest request;
    request.Body = data;
    request.HasBody = true;
    return PutWhole(request, key, data.size(), Sha256Hex(data));
}

// The body's SHA-256 is the signed payload hash and is also stored as x-amz-meta-sha256, which
// Head and DownloadFile compare against later. A parts count of 0 marks a single-request upload.
TS3UploadResult TS3Client::PutWhole(TRequest& request, const std::string& key, std::uint64_t size,
                                    const std::string& sha256) {
    request.Method = "PUT";
    request.Key = key;
    request.PayloadHash = sha256;
    request.Headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-sha256", sha256}};
    const TResponse response = connection_->Perform(request);
    std::string etag = response.Header("etag");
    // Strips the quotes, so "\"abc\"" becomes "abc".
    if (etag.size() >= 2 && etag.front() == '"') etag = etag.substr(1, etag.size() - 2);
    return {key, size, sha256, etag, 0};
}

// A 100 MiB file with 8 MiB parts makes 13 parts, the last one 4 MiB.
TS3UploadResult TS3Client::UploadMultipart(int fd, std::uint64_t size, const std::string& key) {
    const std::uint64_t partSize = MultipartPartSize(size, transfer_.MinPartSize);
    const auto parts = static_cast<unsigned>((size + partSize - 1) / partSize);

    // Shared by the hasher, the senders and this thread; `lock` guards all but
    // `failed`, which the loops poll.
    std::mutex lock;
    std::condition_variable hashedMore;
    // Part i's Content-MD5 in base64, written by the hasher.
    std::vector<std::string> md5s(parts); // base64, filled in part order
    // How many leading parts are hashed; senders wait until it passes their index.
    unsigned hashed = 0;
    // The next part index a sender will claim.
    unsigned nextPart = 0;
    // Each part's ETag by index, as given, quotes included.
    std::vector<std::string> etags(parts);
    std::exception_ptr failure;
    std::atomic<bool> failed {false};
    // Keeps the first exception only, marks the upload failed and wakes every waiting sender so
    // none waits forever on a part that will never be hashed.
    const auto fail = [&](std::exception_ptr error) {
        {
            std::lock_guard guard(lock);
            // The first failure is the reason; the others only follow from it.
            if (!failure) failure = error;
            failed = true;
        }
        hashedMore.notify_all();
    };
    // Used by the hasher's reads and the retry waits, so either a failure or a stop ends them.
    const auto stop = [&] { return failed.load() || Stopping(); };

    // The parts' Content-MD5s are made ahead by a thread of their own, which
    // starts with the whole file's SHA-256 pass: the metadata needs that hash
    // before the first request, and the second core need not wait for it.
    // Only the digests are kept, so memory stays the same whatever the size.
    std::jthread hasher([&] {
        try {
            std::vector<char> buffer(IoChunk);
            // Parts are hashed in order and `hashed` grows by one each time, so a sender waiting
            // on part k wakes once parts 0 to k are ready.
            for (unsigned index = 0; index < parts; ++index) {
                const std::uint64_t offset = std::uint64_t {index} * partSize;
                TMdCtx md5 = NewDigest(EVP_md5());
                // The last part takes what is left: size - offset.
                ReadRange(fd, offset, std::min(partSize, size - offset), buffer,
                          [&](std::string_view chunk) { EVP_DigestUpdate(md5.get(), chunk.data(), chunk.size()); }, stop);
                std::string digest = Base64(FinishDigest(md5.get()));
                {
                    std::lock_guard guard(lock);
                    md5s[index] = std::move(digest);
                    hashed = index + 1;
                }
                hashedMore.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });
    // Whatever way this function is left, the hasher stops before it is joined.
    struct TStopHasher {
        const std::function<void()> Stop;
        ~TStopHasher() { Stop(); }
    } stopHasher {[&] {
        if (!failed.exchange(true)) hashedMore.notify_all();
    }};

    // Runs on this thread while the hasher reads the same descriptor; pread keeps the two apart.
    const std::string sha256 = FileSha256(fd, size);
    TRequest start;
    start.Method = "POST";
    start.Key = key;
    start.Query = {{"uploads", ""}};
    start.Headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-sha256", sha256}};
    // If this fails, no upload exists yet, so nothing is aborted; the hasher is stopped by
    // stopHasher.
    const std::string uploadId = ParseInitiateMultipartReply(connection_->Perform(start).Body);

    // A part goes with its signed Content-MD5 and an unsigned payload: the
    // server keeps it only with those bytes, and neither side hashes every
    // byte a second time (the whole object's SHA-256 is in its metadata).
    auto sendPart = [&](TConnection& connection, unsigned index, const std::string& md5) {
        const std::uint64_t offset = std::uint64_t {index} * partSize;
        TRequest request;
        request.Method = "PUT";
        request.Key = key;
        request.Query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", uploadId}};
        request.Headers = {{"Content-MD5", md5}};
        request.PayloadHash = UnsignedPayload;
        request.UploadFd = fd;
        request.UploadOffset = offset;
        request.UploadLength = std::min(partSize, size - offset);
        std::chrono::milliseconds delay = transfer_.RetryDelay;
        for (int attempt = 0;; ++attempt) {
            try {
                const TResponse response = connection.Perform(request);
                std::string etag = response.Header("etag");
                if (etag.empty()) throw ES3ReplyError("the server gave no ETag for part " + std::to_string(index + 1));
                return etag;
            } catch (const ES3Cancelled&) {
                throw;
            } catch (const ES3Error& error) {
                // A refusal that another try cannot change ends the upload at once.
                const bool lasting = error.HttpStatus == 400 || error.HttpStatus == 403 || error.HttpStatus == 404;
                if (lasting || attempt >= transfer_.PartRetries) throw;
            }
            // Waits in 50 ms steps, so a stop or another sender's failure ends the wait within
            // about 50 ms.
            for (auto waited = std::chrono::milliseconds(0); waited < delay; waited += std::chrono::milliseconds(50)) {
                if (stop()) throw ES3Cancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            delay *= 2;
        }
    };
    // Parts are claimed in index order under the lock but may finish out of order; the ETags go in
    // by index.
    auto sender = [&](TConnection& connection) {
        for (;;) {
            unsigned index;
            std::string md5;
            {
                std::unique_lock guard(lock);
                // After a failure the others stop at their next claim; a part already in flight
                // runs until its request ends.
                if (failed.load() || nextPart == parts) return;
                index = nextPart++;
                // Waits under the lock until this part's MD5 exists or the upload has failed.
                hashedMore.wait(guard, [&] { return hashed > index || failed.load(); });
                if (failed.load()) return;
                // Copied under the lock, then the part goes out without holding it.
                md5 = md5s[index];
            }
            try {
                std::string etag = sendPart(connection, index, md5);
                std::lock_guard guard(lock);
                etags[index] = std::move(etag);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    };
    {
        // One extra connection per extra sender; declared before the senders, so the threads are
        // joined before their connections are freed. PartsInFlight 4 with 2 parts starts one extra
        // thread.
        std::vector<std::unique_ptr<TConnection>> extra;
        std::vector<std::jthread> senders;
        try {
            for (unsigned i = 1; i < std::min(transfer_.PartsInFlight, parts); ++i) {
                extra.push_back(std::make_unique<TConnection>(*this));
                senders.emplace_back(sender, std::ref(*extra.back()));
            }
        } catch (...) {
            fail(std::current_exception());
        }
        // This thread sends too, with the main connection, and returns when all parts are claimed
        // or after a failure; leaving the block joins the other senders.
        sender(*connection_);
    }
    std::string etag;
    try {
        {
            std::lock_guard guard(lock);
            // The first failure, rethrown here, reaches the catch below and aborts the upload.
            if (failure) std::rethrow_exception(failure);
        }
        if (Stopping()) throw ES3Cancelled();
        // Parts are listed in order, numbered from 1, with their ETags escaped for XML.
        std::string body = "<CompleteMultipartUpload>";
        for (unsigned i = 0; i < parts; ++i)
            body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags[i]) +
                    "</ETag></Part>";
        body += "</CompleteMultipartUpload>";
        TRequest complete;
        complete.Method = "POST";
        complete.Key = key;
        complete.Query = {{"uploadId", uploadId}};
        complete.Headers = {{"Content-Type", "application/xml"}};
        complete.Body = body;
        complete.HasBody = true;
        complete.PayloadHash = Sha256Hex(body);
        // The whole object's ETag from the completion reply; CheckUploaded fills it from a HEAD
        // when it is empty.
        etag = ParseCompleteMultipartReply(connection_->Perform(complete).Body);
    } catch (...) {
        // Every failure after the upload was started aborts it before the error goes on to the
        // caller.
        AbortMultipart(key, uploadId);
        throw;
    }
    return {key, size, sha256, etag, parts};
}

// Sends the abort on a connection of its own with a 15-second limit, and goes out even while
// stopping; any error is swallowed.
void TS3Client::AbortMultipart(const std::string& key, const std::string& uploadId) noexcept {
    try {
        TRequest abort;
        abort.Method = "DELETE";
        abort.Key = key;
        abort.Query = {{"uploadId", uploadId}};
        abort.IgnoreStop = true; // a stopping service must not leave billed parts behind
        abort.TimeoutSeconds = 15;
        TConnection connection(*this);
        connection.Perform(abort);
    } catch (...) {
        // The upload's own failure is what the caller reports; parts left by a
        // failed abort go with the bucket's lifecycle rule.
    }
}

// A missing object, another size or another SHA-256 in the metadata throw; an object without
// SHA-256 metadata passes on size alone.
void TS3Client::CheckUploaded(TS3UploadResult& result) {
    const auto head = Head(result.Key);
    if (!head) throw ES3Error("NoSuchKey", "the uploaded object " + result.Key + " is missing after the upload");
    if (head->Size != result.Size)
        throw ES3Error("SizeMismatch", "the bucket holds " + std::to_string(head->Size) + " bytes of " + result.Key +
                                           " instead of " + std::to_string(result.Size));
    if (!head->Sha256.empty() && head->Sha256 != result.Sha256)
        throw ES3Error("BadDigest", "the object's SHA-256 metadata differs from the file's");
    // Some servers (Ceph's gateway) leave the completion reply's ETag empty.
    if (result.ETag.empty()) result.ETag = head->ETag;
}

// 404 gives nullopt, any other error status throws. Content-Length must be a whole number: "12x"
// parses 2 of 3 characters and fails, an empty value fails too.
std::optional<TS3ObjectHead> TS3Client::Head(const std::string& key) {
    TRequest request;
    request.Method = "HEAD";
    request.Key = key;
    TResponse response;
    try {
        response = connection_->Perform(request);
    } catch (const ES3Error& error) {
        if (error.HttpStatus == 404) return std::nullopt;
        throw;
    }
    TS3ObjectHead head;
    const std::string length = response.Header("content-length");
    try {
        std::size_t used = 0;
        head.Size = std::stoull(length, &used);
        if (used != length.size()) throw std::invalid_argument(length);
    } catch (const std::exception&) {
        throw ES3ReplyError("the object's Content-Length is no number: \"" + length.substr(0, 40) + "\"");
    }
    head.ETag = response.Header("etag");
    if (head.ETag.size() >= 2 && head.ETag.front() == '"') head.ETag = head.ETag.substr(1, head.ETag.size() - 2);
    // Lower-cased, so it compares with the lower-case hex of a local hash.
    head.Sha256 = Lower(response.Header("x-amz-meta-sha256"));
    head.LastModified = response.Header("last-modified");
    return head;
}

// The whole body is held in memory; one larger than `maxBytes` fails the request.
std::string TS3Client::GetObject(const std::string& key, std::size_t maxBytes) {
    TRequest request;
    request.Key = key;
    request.MaxBody = maxBytes;
    return connection_->Perform(request).Body;
}

// Writes "<path>.part" with mode 0600, truncating any leftover, and removes it on every way out
// until the rename succeeds, so `path` only ever appears complete.
TS3Download TS3Client::DownloadFile(const std::string& key, const std::string& path, const std::string& expectedSha256) {
    const std::string partial = path + ".part";
    TFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.Get() < 0) throw ES3Error("WriteError", SystemError("cannot create", partial));
    struct TRemove {
        // A reference to `partial`, which outlives this object.
        const std::string& Path;
        bool Keep = false;
        ~TRemove() {
            if (!Keep) ::unlink(Path.c_str());
        }
    } removeOnFailure {partial};
    TMdCtx sha = NewDigest(EVP_sha256());
    TRequest request;
    request.Key = key;
    request.DownloadFd = fd.Get();
    request.DownloadDigest = sha.get();
    // An error status leaves the file empty, as OnWrite keeps that body in memory; the exception
    // then removes the part file.
    const TResponse response = connection_->Perform(request);
    // fsync before the rename puts the data on disk before the final name appears; Release keeps
    // TFd from closing the descriptor a second time.
    if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) throw ES3Error("WriteError", SystemError("cannot write", partial));
    TS3Download download {path, response.Downloaded, HexOf(FinishDigest(sha.get()))};
    const std::string length = response.Header("content-length");
    // A missing Content-Length skips this check; "1000" against 999 bytes received throws
    // IncompleteBody.
    if (!length.empty() && length != std::to_string(download.Size))
        throw ES3Error("IncompleteBody", "received " + std::to_string(download.Size) + " of " + length + " bytes of " + key);
    const std::string stored = Lower(response.Header("x-amz-meta-sha256"));
    // Checks both the stored metadata and the caller's expected hash, skipping whichever is empty.
    for (const std::string& expected : {stored, Lower(expectedSha256)})
        if (!expected.empty() && expected != download.Sha256)
            throw ES3Error("BadDigest", "the SHA-256 of the download of " + key + " is " + download.Sha256 +
                                            ", expected " + expected);
    // rename replaces an existing `path` in one step when both names are on the same file system.
    if (::rename(partial.c_str(), path.c_str()) != 0) throw ES3Error("WriteError", SystemError("cannot rename", partial));
    removeOnFailure.Keep = true;
    return download;
}

// Pages through ListObjectsV2 until a page is not truncated; pageSize is clamped to 1..1000, so
// 5000 asks for 1000 and 0 for 1.
std::vector<TS3Object> TS3Client::List(const std::string& prefix, int pageSize) {
    std::vector<TS3Object> objects;
    std::string token;
    for (int page = 0;; ++page) {
        TRequest request;
        request.BucketLevel = true;
        request.Query = {{"list-type", "2"}, {"max-keys", std::to_string(std::clamp(pageSize, 1, 1000))}};
        if (!prefix.empty()) request.Query.emplace_back("prefix", prefix);
        if (!token.empty()) request.Query.emplace_back("continuation-token", token);
        TS3ListPage result = ParseListObjectsReply(connection_->Perform(request).Body);
        for (TS3Object& object : result.Objects) objects.push_back(std::move(object));
        if (!result.IsTruncated) return objects;
        // A server that hands back the same token would make this loop forever.
        if (result.NextContinuationToken == token)
            throw ES3ReplyError("the object listing repeats its continuation token");
        token = result.NextContinuationToken;
    }
}

// A refusal throws ES3Error from Perform.
void TS3Client::DeleteObject(const std::string& key) {
    TRequest request;
    request.Method = "DELETE";
    request.Key = key;
    connection_->Perform(request);
}

// Builds the same path as Perform and signs only the host, with the signature in the query; no
// request is sent, and the link works until `validFor` runs out.
std::string TS3Client::PresignGet(const std::string& key, std::chrono::seconds validFor) {
    if (validFor.count() < 1 || validFor.count() > MaxPresignSeconds)
        throw ES3ConfigError("a download link is valid for 1 second to 7 days");
    std::string path = "/";
    if (!address_.VirtualHost) path += config_.Bucket + "/";
    path += UriEncode(key, true);
    TSigV4Request request;
    request.Method = "GET";
    request.CanonicalUri = path;
    request.Headers = {{"host", address_.Host}};
    const TSigV4Signer signer(config_.AccessKey, config_.SecretKey, config_.Region);
    return address_.Scheme + "://" + address_.Host + path + "?" + signer.PresignedQuery(request, AmzDateNow(), static_cast<long>(validFor.count()));
}
