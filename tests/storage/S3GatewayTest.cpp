// The client against a real S3 server: Ceph's RADOS Gateway on 127.0.0.1,
// started once per test run (tests/peers/ceph_s3). What the client writes is
// read back with s3cmd and plain curl, independent clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/Files.h"
#include "storage/S3Client.h"
#include "storage/SigV4.h"
#include "tests/peers/S3GatewayPeer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClosedPort.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TS3Config GatewayConfig(const TS3GatewayPeer& gateway) {
    TS3Config config;
    config.Endpoint = gateway.Endpoint();
    config.Bucket = gateway.Bucket();
    config.AccessKey = gateway.AccessKey();
    config.SecretKey = gateway.SecretKey();
    return config;
}

// A file of `size` bytes that differ from position to position, so that a
// part sent twice or out of place shows.
std::string MakeBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct TRun {
    int Status;
    std::string Out, Err;
};

TRun RunProgram(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) {
    TChildProcess child({.Argv = std::move(argv), .CaptureErr = true, .NoInput = true});
    const int status = child.Wait(limit);
    return {status, child.Out, child.Err};
}

class S3Gateway : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the S3 gateway (Ceph) runs as root";
        // As root the gateway must be there: a start that failed fails the tests.
        const std::string reason = gateway_.SkipReason();
        ASSERT_EQ(reason, "");
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = std::string("t-") + test->test_suite_name() + "-" + test->name();
        for (char& c : prefix_)
            if (c == '/') c = '-';
        prefix_ += '/';
        static int count = 0;
        folder_ = fs::temp_directory_path() / ("qs3-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        const std::string path = (folder_ / name).string();
        EXPECT_EQ(ReplaceFileContent(path, bytes), 0);
        return path;
    }
    std::string ReadFile(const std::string& path) {
        std::string content;
        EXPECT_EQ(ReadRegularFile(path, content, 1ull << 32), "") << path;
        return content;
    }
    // s3cmd's view of an object: its bytes, fetched by a client of its own.
    std::string S3cmdGet(const std::string& key) {
        const std::string target = (folder_ / "s3cmd.out").string();
        const TRun run = RunProgram({"s3cmd", "-c", gateway_.S3cmdConfig(), "--force", "--no-progress", "get",
                              "s3://" + gateway_.Bucket() + "/" + key, target});
        EXPECT_EQ(run.Status, 0) << run.Err;
        std::string bytes = ReadFile(target);
        fs::remove(target);
        return bytes;
    }
    // Multipart uploads that were started and neither completed nor aborted.
    std::string S3cmdOpenUploads() {
        const TRun run = RunProgram({"s3cmd", "-c", gateway_.S3cmdConfig(), "multipart", "s3://" + gateway_.Bucket()});
        EXPECT_EQ(run.Status, 0) << run.Err;
        return run.Out;
    }
    // A transfer setting with parts small enough for quick tests; the server
    // takes parts from 5 MiB on.
    static TS3Transfer SmallParts() {
        TS3Transfer transfer;
        transfer.MultipartThreshold = 6 * TS3Transfer::MiB;
        transfer.MinPartSize = 5 * TS3Transfer::MiB;
        transfer.RetryDelay = 100ms;
        return transfer;
    }

    TS3GatewayPeer gateway_;
    std::string prefix_;
    fs::path folder_;
};

struct TRoundTrip {
    const char* Name;
    std::size_t Size;
    const char* KeyName; // after the test's prefix
    unsigned Parts;      // 0: one PUT
};
void PrintTo(const TRoundTrip& value, std::ostream* out) { *out << value.Name; }


class S3GatewayRoundTrip : public S3Gateway, public testing::WithParamInterface<TRoundTrip> {};

// Upload, HEAD, download with the hash check, and s3cmd's copy: the same bytes.
TEST_P(S3GatewayRoundTrip, UploadedBytesReadBackEverywhere) {
    const TRoundTrip& trip = GetParam();
    const std::string bytes = MakeBytes(trip.Size, static_cast<std::uint32_t>(trip.Size));
    const std::string path = WriteFile("archive.zip", bytes);
    const std::string key = prefix_ + trip.KeyName;
    TS3Client client(GatewayConfig(gateway_), SmallParts());

    const TS3UploadResult upload = client.UploadFile(path, key);
    EXPECT_EQ(upload.Key, key);
    EXPECT_EQ(upload.Size, bytes.size());
    EXPECT_EQ(upload.Sha256, Sha256Hex(bytes));
    EXPECT_EQ(upload.Parts, trip.Parts);
    if (trip.Parts > 0) {
        EXPECT_TRUE(upload.ETag.ends_with("-" + std::to_string(trip.Parts))) << upload.ETag;
    }

    const auto head = client.Head(key);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Size, bytes.size());
    EXPECT_EQ(head->Sha256, upload.Sha256);

    const std::string target = (folder_ / "download.zip").string();
    const TS3Download download = client.DownloadFile(key, target, upload.Sha256);
    EXPECT_EQ(download.Size, bytes.size());
    EXPECT_EQ(download.Sha256, upload.Sha256);
    EXPECT_TRUE(ReadFile(target) == bytes);
    EXPECT_FALSE(fs::exists(target + ".part"));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_TRUE(S3cmdGet(key) == bytes);
    EXPECT_EQ(S3cmdOpenUploads().find(key), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, S3GatewayRoundTrip,
    testing::Values(TRoundTrip {"Empty", 0, "empty.zip", 0},
                    TRoundTrip {"Small", 100000, "20261213020000.zip", 0},
                    TRoundTrip {"AtThreshold", 6 * 1024 * 1024, "threshold.rar", 0},
                    // 5 MiB parts: three whole ones and a short last one.
                    TRoundTrip {"Multipart", 17 * 1024 * 1024 + 333, "big.rar", 4},
                    TRoundTrip {"ChineseAndBlanks", 4096, "每日 备份 任务/2026-12-13 02_00 +&=%.zip", 0},
                    TRoundTrip {"ChineseMultipart", 11 * 1024 * 1024, "数据库 备份/大 文件.rar", 3}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(S3Gateway, ListFollowsContinuationTokens) {
    TS3Client client(GatewayConfig(gateway_));
    std::vector<std::string> keys;
    for (int i = 0; i < 23; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d 备份.zip", i);
        keys.push_back(prefix_ + "task/" + name);
        client.PutObject(keys.back(), std::string(static_cast<std::size_t>(i), 'x'));
    }
    client.PutObject(prefix_ + "other/0.zip", "not listed"); // outside the listed prefix

    const std::vector<TS3Object> listed = client.List(prefix_ + "task/", 5); // five pages
    ASSERT_EQ(listed.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(listed[i].Key, keys[i]);
        EXPECT_EQ(listed[i].Size, i);
        EXPECT_FALSE(listed[i].LastModified.empty());
    }
    EXPECT_EQ(client.List(prefix_, 1000).size(), keys.size() + 1);
    EXPECT_TRUE(client.List(prefix_ + "nothing/").empty());
}

TEST_F(S3Gateway, DeleteRemovesTheObjectOnly) {
    TS3Client client(GatewayConfig(gateway_));
    client.PutObject(prefix_ + "a", "a");
    client.PutObject(prefix_ + "b", "b");
    client.DeleteObject(prefix_ + "a");
    EXPECT_FALSE(client.Head(prefix_ + "a"));
    EXPECT_TRUE(client.Head(prefix_ + "b"));
    const auto listed = client.List(prefix_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Key, prefix_ + "b");
    client.DeleteObject(prefix_ + "a"); // already gone: no error
}

TEST_F(S3Gateway, PresignedLinkDownloadsWithPlainCurl) {
    TS3Client client(GatewayConfig(gateway_));
    const std::string bytes = MakeBytes(300000, 7);
    const std::string key = prefix_ + "链接 测试/a+b.zip";
    client.PutObject(key, bytes);
    const std::string url = client.PresignGet(key, std::chrono::hours(24 * 7));
    EXPECT_NE(url.find("X-Amz-Expires=604800"), std::string::npos) << url;
    EXPECT_EQ(url.find(gateway_.SecretKey()), std::string::npos);

    const std::string target = (folder_ / "curl.out").string();
    TRun run = RunProgram({"curl", "-fsS", "-o", target, url});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(ReadFile(target) == bytes);

    // A link whose signature was changed is refused.
    std::string forged = url;
    forged.back() = forged.back() == '0' ? '1' : '0';
    run = RunProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", forged});
    EXPECT_EQ(run.Out, "403");

    EXPECT_THROW(client.PresignGet(key, std::chrono::hours(24 * 7) + 1s), ES3ConfigError);
    EXPECT_THROW(client.PresignGet(key, 0s), ES3ConfigError);
}

TEST_F(S3Gateway, DownloadWithWrongHashIsRemoved) {
    TS3Client client(GatewayConfig(gateway_));
    client.PutObject(prefix_ + "x.zip", "payload");
    const std::string target = (folder_ / "x.zip").string();
    try {
        client.DownloadFile(prefix_ + "x.zip", target, Sha256Hex("something else"));
        FAIL() << "a wrong hash passed";
    } catch (const ES3Error& error) {
        EXPECT_EQ(error.Code, "BadDigest");
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
}

struct TFailure {
    const char* Name;
    void (*Change)(TS3Config&, int closedPort);
    const char* Code;
    long HttpStatus;
};
void PrintTo(const TFailure& value, std::ostream* out) { *out << value.Name; }


class S3GatewayFailure : public S3Gateway, public testing::WithParamInterface<TFailure> {};

// Each operation reports the server's Code (or the transport's error), never a
// bare status, and an upload that fails leaves no multipart upload open.
TEST_P(S3GatewayFailure, EveryOperationReportsTheCode) {
    TClosedPort closed;
    TS3Config config = GatewayConfig(gateway_);
    GetParam().Change(config, closed.Port());
    TS3Client client(config, SmallParts());
    const std::string small = WriteFile("small.zip", "x");
    const std::string large = WriteFile("large.zip", MakeBytes(7 * 1024 * 1024, 3));
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"PutObject", [&] { client.PutObject(prefix_ + "a", "a"); }},
        {"UploadFile", [&] { client.UploadFile(small, prefix_ + "small.zip"); }},
        {"Multipart", [&] { client.UploadFile(large, prefix_ + "large.zip"); }},
        {"List", [&] { client.List(prefix_); }},
        {"Download", [&] { client.DownloadFile(prefix_ + "a", (folder_ / "a").string()); }},
        {"Delete", [&] { client.DeleteObject(prefix_ + "a"); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " succeeded";
        } catch (const ES3Error& error) {
            EXPECT_EQ(error.Code, GetParam().Code) << name << ": " << error.Message;
            EXPECT_EQ(error.HttpStatus, GetParam().HttpStatus) << name;
            EXPECT_EQ(error.Message.rfind(GetParam().Code, 0), 0u) << name << ": " << error.Message;
            if (error.HttpStatus == 0) {
                EXPECT_GT(error.ServerMessage.size(), 0u) << name;
            }
        }
    }
    EXPECT_FALSE(fs::exists(folder_ / "a.part"));
    EXPECT_EQ(S3cmdOpenUploads().find(prefix_), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, S3GatewayFailure,
    testing::Values(
        TFailure {"WrongSecret", [](TS3Config& c, int) { c.SecretKey += "x"; }, "SignatureDoesNotMatch", 403},
        TFailure {"UnknownAccessKey", [](TS3Config& c, int) { c.AccessKey = "NOSUCHKEY0000000"; }, "InvalidAccessKeyId", 403},
        TFailure {"MissingBucket", [](TS3Config& c, int) { c.Bucket = "no-such-bucket"; }, "NoSuchBucket", 404},
        TFailure {"GatewayNotListening",
                  [](TS3Config& c, int port) { c.Endpoint = "http://127.0.0.1:" + std::to_string(port); }, "Transport", 0}),
    [](const auto& test) { return std::string(test.param.Name); });

struct TTlsCase {
    const char* Name;
    const char* CAFile; // "ca": the gateway's CA; "": none; else a path
    bool Verify;
    bool Reaches;       // false: refused by the certificate checks
};

void PrintTo(const TTlsCase& value, std::ostream* out) { *out << value.Name; }

class S3GatewayTls : public S3Gateway, public testing::WithParamInterface<TTlsCase> {};

// Over HTTPS the certificate is checked unless Verify is off; CAFile adds a
// trusted CA to the system's, and a failed check never falls back to plain text.
TEST_P(S3GatewayTls, CertificateChecks) {
    TS3Config config = GatewayConfig(gateway_);
    config.Endpoint = gateway_.Values.at("https_endpoint");
    const std::string caFile = GetParam().CAFile;
    config.CAFile = caFile == "ca" ? gateway_.Values.at("ca_file") : caFile;
    config.Verify = GetParam().Verify;
    TS3Client client(config);
    try {
        client.PutObject(prefix_ + "tls.txt", "over TLS");
        EXPECT_TRUE(GetParam().Reaches);
        EXPECT_EQ(client.GetObject(prefix_ + "tls.txt"), "over TLS");
    } catch (const ES3TransportError& error) {
        EXPECT_FALSE(GetParam().Reaches) << error.Message;
        EXPECT_NE(error.Message.find(caFile.empty() ? "certificate" : "CA"), std::string::npos) << error.Message;
        EXPECT_FALSE(TS3Client(GatewayConfig(gateway_)).Head(prefix_ + "tls.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, S3GatewayTls,
                         testing::Values(TTlsCase {"TrustedThroughCAFile", "ca", true, true},
                                         TTlsCase {"UnknownCA", "", true, false},
                                         TTlsCase {"ChecksOff", "", false, true},
                                         TTlsCase {"UnreadableCAFile", "/nonexistent/ca.pem", true, false}),
                         [](const auto& test) { return std::string(test.param.Name); });

// Cancel() from another thread cuts a multipart upload within seconds and the
// upload is aborted on the server.
TEST_F(S3Gateway, CancelStopsAndAbortsAMultipartUpload) {
    const std::string path = WriteFile("big.rar", MakeBytes(60 * 1024 * 1024, 9));
    TS3Transfer transfer = SmallParts();
    transfer.MaxBytesPerSecond = 10 * 1024 * 1024; // some seconds in all: the stop comes mid-upload
    TS3Client client(GatewayConfig(gateway_), transfer);
    std::atomic<bool> stop {false};
    TS3Config config = GatewayConfig(gateway_);
    config.StopFlag = &stop;
    TS3Client stoppable(config, transfer);
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread stopper([&] {
        // Once the upload has begun: its parts show on the server.
        for (int i = 0; i < 600 && S3cmdOpenUploads().find(prefix_) == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        stoppedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    EXPECT_THROW(stoppable.UploadFile(path, prefix_ + "big.rar"), ES3Cancelled);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - stoppedAt, 3s);
    EXPECT_EQ(S3cmdOpenUploads().find(prefix_), std::string::npos);
    EXPECT_FALSE(client.Head(prefix_ + "big.rar"));

    // The same client works again once the flag is down.
    stop = false;
    EXPECT_EQ(stoppable.PutObject(prefix_ + "after", "x").Size, 1u);
}

} // namespace
