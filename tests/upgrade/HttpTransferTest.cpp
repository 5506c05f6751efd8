// The HTTP transfer against a scripted server on 127.0.0.1: one table of
// outcomes, the request it sends, and the worker's hand-over rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/Files.h"
#include "tests/upgrade/UpgradePeer.h"
#include "upgrade/AuHttp.h"
#include "upgrade/AuThread.h"

namespace {

using namespace std::chrono_literals;

// The owner's side of the transfer: every notification, in order.
class TRecordingHTTP : public TauCustomHTTP {
public:
    using TauCustomHTTP::TauCustomHTTP;

    // Each notification as text in arrival order, for example "done 11" or "connlost 600/1000".
    // Tests compare either the last entry or the whole sequence.
    std::vector<std::string> Events;
    // Copy of the in-memory body from the done notification. It is left untouched when data is
    // null, and the to-file cases expect it to stay empty.
    std::string Data;
    // Set by done and by every failure notification; the tests' loop predicates poll it. Tests
    // clear it before starting the same component again.
    bool Ended = false;
    // Set by the first progress notification; the abort and destruction tests wait on it so they
    // act while body bytes are still arriving.
    bool Progress = false;
    // When set, answers the password request. Left unset, the test never supplies credentials, and
    // the refused cases then expect "httperror 401".
    std::function<void(const AnsiString& realm, bool& tryAgain)> Password;
    // May set proceed to false; HeadersMayCancel expects "cancelled" right after "headers" and no
    // done.
    std::function<void(bool& proceed)> Headers;
    // Runs last in the done notification, after Data and Ended are set, so a follow-up start from
    // inside it sees the finished state.
    std::function<void()> AfterDone;

protected:
    // The event is recorded before the hook runs, so a cancelling hook still leaves "headers" in
    // the sequence.
    void DoHeadersReceived(const TauHttpHeaders&, bool& Continue) override {
        Events.push_back("headers");
        if (Headers) Headers(Continue);
    }
    void DoProgress(const TauHttpProgress&) override { Progress = true; }
    // The byte count becomes part of the event text; Data changes only when a body pointer is
    // given.
    void DoTransferDone(const std::string&, const std::string* data, std::int64_t bytes) override {
        Events.push_back("done " + std::to_string(bytes));
        if (data) Data = *data;
        Ended = true;
        if (AfterDone) AfterDone();
    }
    void DoTransferCancelled() override { End("cancelled"); }
    void DoConnLost(std::int64_t bytes, std::int64_t length) override {
        End("connlost " + std::to_string(bytes) + "/" + std::to_string(length));
    }
    void DoHostUnreachable() override { End("unreachable"); }
    // Only the status goes into the text. The too-large cases expect "httperror 200", the status
    // of the response whose body was refused.
    void DoHttpError(int status, const std::string*) override { End("httperror " + std::to_string(status)); }
    // The realm goes into the event, giving "password Updates" for the scripted peer.
    void DoPasswordRequest(const AnsiString& realm, bool& tryAgain) override {
        Events.push_back("password " + realm);
        if (Password) Password(realm, tryAgain);
    }
    // Asks for progress notifications, which the Progress flag and the abort tests rely on.
    bool ListensForProgress() const override { return true; }

private:
    // Shared by every failing notification, so each of them both records its event and ends the
    // wait.
    void End(const std::string& event) {
        Events.push_back(event);
        Ended = true;
    }
};

// The process id keeps runs in parallel processes apart: case "Ok" in process 1234 gets
// "upg-1234-Ok.uTMP" in the temp directory.
std::string Temp(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("upg-" + std::to_string(::getpid()) + "-" + name)).string();
}

struct TOutcomeCase {
    const char* Name;
    // Script for TUpdatePeer; "{}" has no routes, and the table expects any path then to give
    // "httperror 404".
    std::string Routes = {}; // JSON
    // The value "refused" is not a path: it switches the URL to port 1 on loopback.
    std::string Path = {};
    bool Tls = false;
    // Points CaFile at the fixture certificate. A TLS case without it expects "unreachable".
    bool TrustFixture = false;
    bool ToFile = false;
    std::uint64_t Limit = 0;          // MaxBodySize; 0: default
    std::string Outcome = {};              // the last event
    std::string Body = {};                 // what arrives (memory or file), for "done"
    bool Credentials = false;         // answer the password request
};

class HttpOutcomeTest : public testing::TestWithParam<TOutcomeCase> {};

TEST_P(HttpOutcomeTest, EndsAs) {
    const TOutcomeCase& c = GetParam();
    TUpdatePeer peer(c.Routes, c.Tls);
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    // Every peer test connects directly, without a proxy.
    http.Proxy.AccessType = atDirect;
    http.Timeouts.ConnectTimeout = 5000;
    // Receive timeout in milliseconds; the silent and trickling cases expect the transfer to end
    // before the 40 s wait below runs out.
    http.Timeouts.ReceiveTimeout = 1000;
    // Nothing listens on port 1, so the connection is refused and the case expects "unreachable".
    http.URL = c.Path == "refused" ? "http://127.0.0.1:1/x" : peer.Url(c.Path);
    if (c.TrustFixture) http.CaFile = FixturePath("update-peer.pem");
    if (c.Limit) http.MaxBodySize = c.Limit;
    // The name comes from the case, so each case has its own file; it is removed at the end
    // whatever the outcome.
    const std::string file = Temp(std::string(c.Name) + ".uTMP");
    if (c.ToFile) http.OutputFileName = file;
    if (c.Credentials)
        http.Password = [&http](const AnsiString&, bool& tryAgain) {
            http.HTTPUsername = "reg";
            http.HTTPPassword = "s3cret";
            tryAgain = true;
        };
    // Returns once the transfer is under way; the outcome arrives later through the loop.
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }, 40s)) << "no outcome";
    ASSERT_FALSE(http.Events.empty());
    // On a mismatch the component's failure text is printed next to the events.
    EXPECT_EQ(http.Events.back(), c.Outcome) << http.FailureText();
    // rfind at position 0 is a prefix test: any "done N" outcome.
    if (c.Outcome.rfind("done", 0) == 0) {
        if (c.ToFile) {
            std::string content;
            ASSERT_TRUE(ReadWholeFile(file, content));
            EXPECT_EQ(content, c.Body);
            // With file output the body goes only to the file, never into memory.
            EXPECT_TRUE(http.Data.empty());
        } else {
            EXPECT_EQ(http.Data, c.Body);
        }
    } else if (c.ToFile) {
        // A failed transfer to file must remove its partial output.
        EXPECT_FALSE(FileExists(file)) << "a failed transfer leaves no file";
    }
    std::filesystem::remove(file);
}

// The 1000-byte body: "close_after": 600 gives "connlost 600/1000", and a Limit of 999 is one byte
// short of it.
const std::string Thousand(1000, 'x');

// Announced and received oversize bodies end as "httperror 200" in memory but as "connlost 0/1000"
// to file. A redirect loop and a TLS redirect to plain HTTP both end as "httperror 302".
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpOutcomeTest,
    testing::Values(
        TOutcomeCase{.Name = "Ok", .Routes = R"({"/i": {"body": "#version=3\n"}})", .Path = "/i",
                     .Outcome = "done 11", .Body = "#version=3\n"},
        TOutcomeCase{.Name = "OkToFile", .Routes = R"({"/f": {"body": "MZ\u0000\u00ff"}})", .Path = "/f",
                     .ToFile = true, .Outcome = "done 4", .Body = std::string("MZ\0\xff", 4)},
        TOutcomeCase{.Name = "NotFound", .Routes = "{}", .Path = "/missing", .Outcome = "httperror 404"},
        TOutcomeCase{.Name = "NotFoundToFile", .Routes = "{}", .Path = "/missing", .ToFile = true,
                     .Outcome = "httperror 404"},
        TOutcomeCase{.Name = "ShortBody", .Routes = R"({"/f": {"body": ")" + Thousand + R"(", "close_after": 600}})",
                     .Path = "/f", .Outcome = "connlost 600/1000"},
        TOutcomeCase{.Name = "ShortBodyToFile",
                     .Routes = R"({"/f": {"body": ")" + Thousand + R"(", "close_after": 600}})", .Path = "/f",
                     .ToFile = true, .Outcome = "connlost 600/1000"},
        TOutcomeCase{.Name = "Chunked", .Routes = R"({"/f": {"body": "0123456789abcdefghij", "chunked": true}})",
                     .Path = "/f", .ToFile = true, .Outcome = "done 20", .Body = "0123456789abcdefghij"},
        TOutcomeCase{.Name = "NoLengthToFile", .Routes = R"({"/f": {"body": "until close", "no_length": true}})",
                     .Path = "/f", .ToFile = true, .Outcome = "done 11", .Body = "until close"},
        TOutcomeCase{.Name = "NoLengthInMemory", .Routes = R"({"/f": {"body": "until close", "no_length": true}})",
                     .Path = "/f", .Outcome = "done 11", .Body = "until close"},
        TOutcomeCase{.Name = "RefusedPort", .Routes = "{}", .Path = "refused", .Outcome = "unreachable"},
        TOutcomeCase{.Name = "NoHeadersInTime", .Routes = R"({"/f": {"silent": 20}})", .Path = "/f",
                     .Outcome = "unreachable"},
        TOutcomeCase{.Name = "TricklingBody", .Routes = R"({"/f": {"body": "0123456789", "trickle": 3}})",
                     .Path = "/f", .ToFile = true, .Outcome = "connlost 1/10"},
        TOutcomeCase{.Name = "AnnouncedTooLarge", .Routes = R"({"/i": {"body": "x", "length": 20000000}})",
                     .Path = "/i", .Limit = 1024 * 1024, .Outcome = "httperror 200"},
        TOutcomeCase{.Name = "ReceivedTooLarge",
                     .Routes = R"({"/i": {"body": ")" + Thousand + R"(", "no_length": true}})", .Path = "/i",
                     .Limit = 999, .Outcome = "httperror 200"},
        TOutcomeCase{.Name = "FileTooLarge", .Routes = R"({"/f": {"body": ")" + Thousand + R"("}})", .Path = "/f",
                     .ToFile = true, .Limit = 999, .Outcome = "connlost 0/1000"},
        TOutcomeCase{.Name = "RedirectSameHost", .Routes = R"({"/old": {"redirect": "/i"}, "/i": {"body": "moved"}})",
                     .Path = "/old", .Outcome = "done 5", .Body = "moved"},
        TOutcomeCase{.Name = "RedirectLoop", .Routes = R"({"/loop": {"redirect": "/loop"}})", .Path = "/loop",
                     .Outcome = "httperror 302"},
        TOutcomeCase{.Name = "PasswordRefused",
                     .Routes = R"({"/p": {"realm": "Updates", "user": "reg", "password": "s3cret", "body": "ok"}})",
                     .Path = "/p", .Outcome = "httperror 401"},
        TOutcomeCase{.Name = "PasswordAccepted",
                     .Routes = R"({"/p": {"realm": "Updates", "user": "reg", "password": "s3cret", "body": "ok"}})",
                     .Path = "/p", .Outcome = "done 2", .Body = "ok", .Credentials = true},
        TOutcomeCase{.Name = "TlsTrusted", .Routes = R"({"/i": {"body": "secure"}})", .Path = "/i", .Tls = true,
                     .TrustFixture = true, .Outcome = "done 6", .Body = "secure"},
        TOutcomeCase{.Name = "TlsSelfSignedRefused", .Routes = R"({"/i": {"body": "secure"}})", .Path = "/i",
                     .Tls = true, .Outcome = "unreachable"},
        TOutcomeCase{.Name = "TlsRedirectToPlainRefused", .Routes = R"({"/i": {"redirect": "http://127.0.0.1:1/i"}})",
                     .Path = "/i", .Tls = true, .TrustFixture = true, .Outcome = "httperror 302"}),
    [](const auto& test) { return std::string(test.param.Name); });

// With no password hook, the request arrives before the headers, and the 401 ends the transfer:
// three events in that order.
TEST(HttpTransferTest, PasswordRequestCarriesTheRealm) {
    TUpdatePeer peer(R"({"/p": {"realm": "Updates", "user": "reg", "password": "s3cret", "body": "ok"}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.URL = peer.Url("/p");
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events, (std::vector<std::string>{"password Updates", "headers", "httperror 401"}));
}

// One component runs three times in a row: a readable file, a missing one (404), and the same file
// with the file scheme disallowed (unreachable).
TEST(HttpTransferTest, LocalFile) {
    const std::string path = Temp("local.inf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the transfer starts.
    std::ofstream(path, std::ios::binary) << "#version=9\n";
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.URL = "file://" + path;
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events.back(), "done 11");
    EXPECT_EQ(http.Data, "#version=9\n");

    // Events keeps growing across runs, so only its last entry is checked after each restart.
    http.Ended = false;
    http.URL = "file://" + path + ".missing";
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events.back(), "httperror 404");

    http.Ended = false;
    http.URL = "file://" + path;
    http.AllowFileScheme = false;
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events.back(), "unreachable");
    std::filesystem::remove(path);
}

// UseCache false is expected to add both no-cache headers; true, neither.
struct TRequestCase {
    const char* Name;
    bool UseCache;
    bool NoCacheHeaders;
};

class HttpRequestTest : public testing::TestWithParam<TRequestCase> {};

TEST_P(HttpRequestTest, SendsTheHeaders) {
    TUpdatePeer peer(R"({"/i": {"body": "x"}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.UseCache = GetParam().UseCache;
    // Without a scheme the address is fetched over HTTP.
    http.URL = "127.0.0.1:" + std::to_string(peer.Port()) + "/i";
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events.back(), "done 1");
    // The peer reports the request as JSON text with lowercase header names, which the checks
    // below search as substrings.
    const std::string request = peer.NextRequest();
    EXPECT_NE(request.find("\"path\": \"/i\""), std::string::npos) << request;
    EXPECT_NE(request.find("\"accept\": \"text/html, */*\""), std::string::npos) << request;
    // QUORVEL_VERSION joins the surrounding literals by string-literal concatenation.
    EXPECT_NE(request.find("\"user-agent\": \"quorvel/" QUORVEL_VERSION "\""), std::string::npos) << request;
    // Both no-cache headers are present exactly when the case expects them.
    EXPECT_EQ(request.find("\"cache-control\": \"no-cache\"") != std::string::npos, GetParam().NoCacheHeaders) << request;
    EXPECT_EQ(request.find("\"pragma\": \"no-cache\"") != std::string::npos, GetParam().NoCacheHeaders) << request;
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpRequestTest,
                         testing::Values(TRequestCase{"InfoMode", false, true}, TRequestCase{"FileMode", true, false}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(HttpTransferTest, HeadersMayCancel) {
    TUpdatePeer peer(R"({"/f": {"body": "abc"}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.URL = peer.Url("/f");
    http.Headers = [](bool& proceed) { proceed = false; };
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_EQ(http.Events, (std::vector<std::string>{"headers", "cancelled"}));
}

TEST(HttpTransferTest, SecondStartWhileRunningDoesNothing) {
    TUpdatePeer peer(R"({"/f": {"body": "abc"}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.URL = peer.Url("/f");
    ASSERT_TRUE(http.StartTransfer());
    // Running is reported from the moment StartTransfer returns.
    EXPECT_TRUE(http.IsTransferRunning());
    // A second start during a running transfer returns false and adds no events.
    EXPECT_FALSE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Ended; }));
    EXPECT_FALSE(http.IsTransferRunning());
    EXPECT_EQ(http.Events, (std::vector<std::string>{"headers", "done 3"}));
}

// ---------------------------------------------------------------- threads

TEST(HttpThreadTest, NextTransferStartsFromTheCompletion) {
    TUpdatePeer peer(R"({"/a": {"body": "first"}, "/b": {"body": "second"}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.URL = peer.Url("/a");
    std::vector<std::string> bodies;
    bool started = false;
    // Runs on the main thread inside the first done and starts the second transfer from there; the
    // URL check keeps it from starting a third.
    http.AfterDone = [&] {
        bodies.push_back(http.Data);
        if (http.URL == peer.Url("/a")) {
            http.URL = peer.Url("/b");
            http.Ended = false;
            // Busy is cleared before the completion is delivered, so a new start here is not
            // refused.
            EXPECT_FALSE(http.IsTransferRunning()); // the worker delivering this is past its routine
            started = http.StartTransfer();
        }
    };
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return bodies.size() == 2; }));
    EXPECT_TRUE(started);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    // Nothing further arrives from either worker.
    RunLoopUntil(loop, [] { return false; }, 300ms);
    EXPECT_EQ(http.Events, (std::vector<std::string>{"headers", "done 5", "headers", "done 6"}));
}

TEST(HttpThreadTest, AbortMidBodyDeliversNothingMore) {
    TUpdatePeer peer(R"({"/f": {"body": "0123456789", "trickle": 0.3}})");
    TRealTimeLoop loop;
    TRecordingHTTP http(loop);
    http.Proxy.AccessType = atDirect;
    http.URL = peer.Url("/f");
    http.OutputFileName = Temp("abort.uTMP");
    ASSERT_TRUE(http.StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http.Progress; }));
    const auto before = std::chrono::steady_clock::now();
    // Abort must return within 100 ms without waiting for the trickling worker.
    http.AbortTransfer();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    EXPECT_FALSE(http.IsTransferRunning());
    const std::size_t seen = http.Events.size();
    http.Progress = false;
    // For 1.5 s after the abort, no progress, event or end may arrive.
    RunLoopUntil(loop, [] { return false; }, 1500ms);
    EXPECT_EQ(http.Events.size(), seen);
    EXPECT_FALSE(http.Progress);
    EXPECT_FALSE(http.Ended);
    std::filesystem::remove(Temp("abort.uTMP"));
}

TEST(HttpThreadTest, DestructionMidBodyReturnsQuickly) {
    TUpdatePeer peer(R"({"/f": {"body": "0123456789", "trickle": 0.3}})");
    TRealTimeLoop loop;
    auto http = std::make_unique<TRecordingHTTP>(loop);
    http->Proxy.AccessType = atDirect;
    http->URL = peer.Url("/f");
    ASSERT_TRUE(http->StartTransfer());
    ASSERT_TRUE(RunLoopUntil(loop, [&] { return http->Progress; }));
    const auto before = std::chrono::steady_clock::now();
    // Destruction is bounded by DestroyWait plus 500 ms, even though the worker is still
    // receiving.
    http.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(TauCustomThread::DestroyWait) + 500ms);
    // Whatever the worker had queued finds no component: nothing runs.
    RunLoopUntil(loop, [] { return false; }, 500ms);
}

// The program ends while a worker is stuck (a transfer that no abort reaches
// in time): destruction stops waiting after its while and the loop goes too.
// What the worker then delivers, posted or waited for, reaches nothing.
TEST(HttpThreadTest, AWorkerThatOutlivesTheLoopDeliversNothing) {
    auto loop = std::make_unique<TRealTimeLoop>();
    auto thread = std::make_unique<TauCustomThread>(*loop);
    std::atomic<int> ran {0};
    std::atomic<bool> stuck {false};
    thread->Routines.Execute = [&](TauWorker& worker) {
        stuck = true;
        // Sleeps past DestroyWait, so the destructor stops waiting and detaches this worker.
        std::this_thread::sleep_for(TauCustomThread::DestroyWait + 1s);
        // By then Destroying is set, so nothing is posted and the freed loop is never touched.
        worker.PostToMainThread([&] { ++ran; });
        EXPECT_FALSE(worker.CallOnMainThread([&] { ++ran; }));
    };
    // The completion is never delivered either, so ran must stay 0.
    thread->Routines.Completion = [&] { ++ran; };
    ASSERT_TRUE(thread->Start());
    // Spins until the worker is inside Execute, so the reset below happens in the middle of the
    // routine.
    while (!stuck)
        std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::steady_clock::now();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, TauCustomThread::DestroyWait + 500ms);
    // The loop is freed while the worker still sleeps; only the Destroying flag keeps the worker
    // from posting to it.
    loop.reset();
    // The worker wakes, delivers into the void and ends.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ran, 0);
}

} // namespace
