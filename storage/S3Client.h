#pragma once
// A client of one bucket of an S3-compatible object store (AWS S3, Ceph's
// RADOS Gateway, MinIO, OSS, COS, R2, B2, ...) over libcurl, every request
// signed with our SigV4 signer. It uploads files (one PUT, or a multipart
// upload with parts in flight side by side for large ones), checks them with
// HEAD, lists, deletes, presigns GET links and downloads with a SHA-256 check.
//
// One client serves one thread at a time, except Cancel(), which any thread may
// call to stop the running transfer within about a second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/S3Error.h"
#include "storage/S3Xml.h"

enum class TS3AddressStyle {
    Auto,    // virtual for *.amazonaws.com, path elsewhere
    Path,    // https://host/bucket/key
    Virtual, // https://bucket.host/key
};

struct TS3Config {
    std::string Endpoint; // https://host[:port]; http:// only for loopback or with AllowHttp
    std::string Region = "us-east-1";
    std::string Bucket;
    std::string AccessKey;
    std::string SecretKey;
    TS3AddressStyle AddressStyle = TS3AddressStyle::Auto;
    std::string CAFile; // extra trusted CAs (PEM) besides the system's store
    bool Verify = true; // false: no certificate checks (a self-made certificate)
    bool AllowHttp = false;
    long ConnectTimeoutSeconds = 30;
    // Stop flag of the caller (a service stopping); checked like Cancel().
    const std::atomic<bool>* StopFlag = nullptr;
};

// How files travel. The defaults are the production values; tests shrink the
// part size to keep multipart uploads small and quick.
struct TS3Transfer {
    static constexpr std::uint64_t MiB = 1024 * 1024;
    std::uint64_t MultipartThreshold = 64 * MiB; // larger files go as multipart uploads
    // Grown so that no upload has more than MaxParts. 16 MiB rather than the
    // 8 MiB the parts must at least have: fewer requests, and as a part is
    // read from the file rather than held, memory does not grow with it.
    std::uint64_t MinPartSize = 16 * MiB;
    unsigned PartsInFlight = 2;
    int PartRetries = 3;                               // a failed part is sent again up to this often
    std::chrono::milliseconds RetryDelay {1000};       // doubled at each retry
    std::uint64_t MaxBytesPerSecond = 0;               // per connection, so as not to fill a slow line; 0: no limit
    static constexpr std::uint64_t MaxParts = 10000;  // the S3 API's limit
};

// Where requests of a configuration go: scheme, the Host header's value (with
// ":port" unless the scheme's default) and whether the bucket is part of it.
struct TS3Address {
    std::string Scheme;
    std::string Host;
    bool VirtualHost = false;
};
// Checks endpoint, bucket, keys and region of `config`; ES3ConfigError with
// the reason when the client cannot use them.
TS3Address ResolveS3Address(const TS3Config& config);

// The part size of a multipart upload of `fileSize` bytes: at least
// `minPartSize`, whole MiB, and large enough for at most MaxParts parts.
std::uint64_t MultipartPartSize(std::uint64_t fileSize, std::uint64_t minPartSize);

struct TS3UploadResult {
    std::string Key;
    std::uint64_t Size = 0;
    std::string Sha256; // lower-case hex of the whole object
    std::string ETag;
    unsigned Parts = 0; // 0: one PUT
};

struct TS3ObjectHead {
    std::uint64_t Size = 0;
    std::string ETag;
    std::string Sha256; // x-amz-meta-sha256; empty when the object has none
    std::string LastModified;
};

struct TS3Download {
    std::string Path;
    std::uint64_t Size = 0;
    std::string Sha256;
};

class TS3Client {
public:
    // Raises ES3ConfigError for an endpoint, bucket or address style the client
    // cannot use.
    explicit TS3Client(TS3Config config, TS3Transfer transfer = {});
    ~TS3Client();
    TS3Client(const TS3Client&) = delete;
    TS3Client& operator=(const TS3Client&) = delete;

    // Uploads the file at `path` as `key` with its SHA-256 in x-amz-meta-sha256;
    // multipart above the threshold (a failed one is aborted). Afterwards HEAD
    // must show the file's size and hash, or the upload counts as failed.
    TS3UploadResult UploadFile(const std::string& path, const std::string& key);
    // A small object from memory (one PUT, signed payload).
    TS3UploadResult PutObject(const std::string& key, std::string_view data);
    // nullopt when the object does not exist.
    std::optional<TS3ObjectHead> Head(const std::string& key);
    // A small object into memory (up to `maxBytes`).
    std::string GetObject(const std::string& key, std::size_t maxBytes = MaxS3ReplySize);
    // Downloads `key` to `path` (through "<path>.part", mode 0600, renamed when
    // complete). When the object carries x-amz-meta-sha256, or `expectedSha256`
    // is given, a mismatch removes the download and raises ES3Error "BadDigest".
    TS3Download DownloadFile(const std::string& key, const std::string& path,
                             const std::string& expectedSha256 = std::string());
    // Every object whose key starts with `prefix`, in the server's (key) order,
    // following continuation tokens; `pageSize` keys per request.
    std::vector<TS3Object> List(const std::string& prefix, int pageSize = 1000);
    // Deleting a missing key is no error (the API's own rule).
    void DeleteObject(const std::string& key);
    // A GET link valid for `validFor` (1 s to 7 days, the SigV4 limit).
    std::string PresignGet(const std::string& key, std::chrono::seconds validFor);
    // "s3://bucket/key"
    std::string ObjectUri(const std::string& key) const;

    // Stops the running transfer (any thread); it raises ES3Cancelled. Stays in
    // force until ResetCancel().
    void Cancel() noexcept { cancelled_ = true; }
    void ResetCancel() noexcept { cancelled_ = false; }

    const TS3Config& Config() const { return config_; }

    struct TRequest;
    struct TResponse;
    class TConnection;

private:
    TS3UploadResult UploadWhole(int fd, std::uint64_t size, const std::string& key, const std::string& sha256);
    // One PUT of a whole object whose hash is known; the body is already in `request`.
    TS3UploadResult PutWhole(TRequest& request, const std::string& key, std::uint64_t size, const std::string& sha256);
    TS3UploadResult UploadMultipart(int fd, std::uint64_t size, const std::string& key);
    std::string FileSha256(int fd, std::uint64_t size);
    void AbortMultipart(const std::string& key, const std::string& uploadId) noexcept;
    void CheckUploaded(TS3UploadResult& result);
    bool Stopping() const noexcept;

    TS3Config config_;
    TS3Transfer transfer_;
    TS3Address address_;
    std::atomic<bool> cancelled_ {false};
    std::unique_ptr<TConnection> connection_;
};
