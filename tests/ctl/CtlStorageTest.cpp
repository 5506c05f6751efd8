// quorvelctl against the real S3 gateway (Ceph's RADOS Gateway, started once
// per test run): the secret stored, the bucket's check, the listing, a restore's
// download with its SHA-256 checked, and whole runs that store their archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "settings/StorageSettings.h"
#include "settings/StringCipher.h"
#include "storage/S3Client.h"
#include "storage/SigV4.h"
#include "tasks/TaskFile.h"
#include "tests/peers/S3GatewayPeer.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TaskBuilder.h"

namespace fs = std::filesystem;

namespace {

// Outcome of one quorvelctl run: the shell's exit status, what went to standard output, and
// standard error read back from a file. Status stays -1 only if nothing filled it in.
struct TCtl {
    int Status = -1;
    std::string Out, Err;
};

// Wraps text in single quotes for the shell. Each single quote inside is closed, escaped and
// reopened as '\'', so it's becomes 'it'\''s' and spaces or CJK characters pass through as one
// word.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Each test gets its own temporary folder, holding config.ini, the "to" folder and scratch files.
// It also gets a bucket prefix, so tests never see each other's objects. All of it is skipped when
// the gateway peer gives a reason.
class CtlStorageTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping here, before Dir is set, leaves Dir empty, so TearDown removes nothing.
        if (const std::string reason = Gateway.SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Short: the task's backup folder field is narrow.
        static int count = 0;
        // The counter grows across all tests of the process, so with pid 4242 the second test gets
        // qst-4242-2.
        Dir = fs::temp_directory_path() / ("qst-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        // Clears leftovers of an earlier process that had the same pid.
        fs::remove_all(Dir);
        // "to" is the download folder that the storage get cases name with --to.
        fs::create_directories(Dir / "to");
        // Ctl runs the program from inside Dir, so arguments name this file simply as config.ini.
        Config = (Dir / "config.ini").string();
        // Each test its own folder of the bucket, fresh for every run.
        Prefix = "ctl-" + test + "-" + std::to_string(::getpid()) + "/";
    }
    void TearDown() override {
        // Dir is still empty when SetUp skipped, so no folder is touched then.
        if (!Dir.empty()) fs::remove_all(Dir);
    }

    // Section Storage for the gateway; `changes` are further lines, which
    // come first and so win over the defaults (the first of a key counts).
    void WriteConfig(const std::string& changes = "", bool withSecret = true) {
        // Lines end in CRLF. Because the SecretKey line is appended after everything else, a
        // SecretKey in `changes` comes first and wins.
        std::string text = "[Storage]\r\n" + changes + "Bucket=" + Gateway.Bucket() + "\r\nEndpoint=" +
                           Gateway.Endpoint() + "\r\nAccessKey=" + Gateway.AccessKey() + "\r\nPrefix=" + Prefix + "\r\n";
        // The secret is enciphered with the same key and direction (true) that the SMTP password
        // uses. withSecret=false leaves the key out entirely, so the "is required" error can be
        // tested.
        if (withSecret) text += "SecretKey=" + CipherText(Gateway.SecretKey(), SmtpPasswordKey, true) + "\r\n";
        // Mode 0600 is what the stored-secret test later expects on the file. A failed ASSERT here
        // returns only from this helper.
        ASSERT_EQ(ReplaceFileContent(Config, text, 0600), 0);
    }

    // The input is written to stdin.txt and fed to the program. Standard error goes to stderr.txt
    // and is read back into Err. Arguments are pasted into the command unquoted, so callers quote
    // names that contain spaces themselves.
    TCtl Ctl(const std::string& args, const std::string& input = "") {
        const fs::path in = Dir / "stdin.txt";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        const TShellRun run = RunShell("cd " + Quoted(Dir.string()) + " && " + QUORVEL_BINARY_DIR +
                                       "/app/quorvelctl/quorvelctl " + args + " <stdin.txt 2>stderr.txt");
        TCtl ctl {run.Status, run.Out, {}};
        // If stderr.txt cannot be read, Err stays empty.
        ReadWholeFile((Dir / "stderr.txt").string(), ctl.Err);
        return ctl;
    }

    // Talks to the bucket directly with the plain secret, bypassing config.ini. It seeds and
    // inspects objects independently of quorvelctl.
    TS3Client Client() const {
        TS3Config config;
        config.Endpoint = Gateway.Endpoint();
        config.Bucket = Gateway.Bucket();
        config.AccessKey = Gateway.AccessKey();
        config.SecretKey = Gateway.SecretKey();
        return TS3Client(config);
    }
    // Uploads `content` as `name` below the test's prefix the way a cycle
    // does (with its SHA-256); returns the key.
    std::string Upload(const std::string& name, const std::string& content) {
        // Every upload reuses the same scratch file, truncated each time.
        const fs::path file = Dir / "upload.tmp";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        Client().UploadFile(file.string(), Prefix + name);
        return Prefix + name;
    }
    // Through s3cmd, an independent client, with extra headers (a wrong SHA-256).
    void S3cmdPut(const std::string& name, const std::string& content, const std::string& header = "") {
        // Without `header` the object is stored with no hash metadata. With
        // "x-amz-meta-sha256:<hex>" it records whatever hash is given.
        const fs::path file = Dir / "s3cmd.tmp";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // 2>&1 puts s3cmd's error text into run.Out, which the assertion prints on failure.
        const std::string command = "s3cmd -q -c " + Quoted(Gateway.S3cmdConfig()) + " put " +
                                    (header.empty() ? "" : "--add-header=" + Quoted(header) + " ") +
                                    Quoted(file.string()) + " " + Quoted("s3://" + Gateway.Bucket() + "/" + Prefix + name) +
                                    " 2>&1";
        const TShellRun run = RunShell(command);
        ASSERT_EQ(run.Status, 0) << run.Out;
    }
    // An empty result means nothing is left below this test's prefix.
    std::vector<std::string> KeysBelowPrefix() {
        std::vector<std::string> keys;
        for (const TS3Object& object : Client().List(Prefix)) keys.push_back(object.Key);
        return keys;
    }

    TS3GatewayPeer Gateway;
    fs::path Dir;
    std::string Config;
    std::string Prefix;
};

// The same seed always gives the same bytes; seeds 1, 2 and 3 give contents with different hashes.
// Each mt19937 output is cut down to a char, keeping its low byte.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// ---------------------------------------------------------------- the secret and the check

TEST_F(CtlStorageTest, TheSecretGoesInEncipheredAndTheCheckLeavesNothingBehind) {
    // First, with no SecretKey line at all, the check must fail with status 1.
    WriteConfig("", false);
    const TCtl unset = Ctl("storage test --config config.ini");
    EXPECT_EQ(unset.Status, 1);
    EXPECT_TRUE(Contains(unset.Err, "SecretKey in section Storage is required")) << unset.Err;

    // A secret given as an argument is refused with status 2, as a usage error, before anything is
    // stored.
    const TCtl refused = Ctl("config set-storage-secret config.ini " + Quoted(Gateway.SecretKey()));
    EXPECT_EQ(refused.Status, 2);
    EXPECT_TRUE(Contains(refused.Err, "on the command line is refused")) << refused.Err;

    // "-" reads the secret from standard input; the trailing newline is not part of it.
    ASSERT_EQ(Ctl("config set-storage-secret config.ini -", Gateway.SecretKey() + "\n").Status, 0);
    std::string stored;
    ASSERT_TRUE(ReadWholeFile(Config, stored));
    EXPECT_FALSE(Contains(stored, Gateway.SecretKey())) << "stored in plain text";
    struct stat info {};
    ASSERT_EQ(::stat(Config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const TCtl check = Ctl("storage test --config config.ini");
    ASSERT_EQ(check.Status, 0) << check.Err;
    // The check writes an object named .quorvel-check-… below the prefix, and by the next line it
    // must be gone again.
    EXPECT_TRUE(Contains(check.Out, "对象存储测试成功：s3://" + Gateway.Bucket() + "/" + Prefix + ".quorvel-check-"))
        << check.Out;
    EXPECT_TRUE(KeysBelowPrefix().empty()) << "the test object was deleted";

    // From a file, too: the first line.
    std::ofstream(Dir / "secret.txt") << Gateway.SecretKey() << "\nsecond line\n";
    // The file holds a second line. The check below only passes if just the first line became the
    // secret.
    ASSERT_EQ(Ctl("config set-storage-secret config.ini --file secret.txt").Status, 0);
    EXPECT_EQ(Ctl("storage test --config config.ini").Status, 0);
}

// Every failure names the server's Code and Message or the transport's error,
// never a bare HTTP status, and never shows the secret.
TEST_F(CtlStorageTest, TheCheckFailsWithTheReason) {
    // One misconfiguration, the exit status expected, and the texts that standard error must
    // contain.
    struct Case {
        const char* Name;
        std::string Changes; // lines of section Storage that win over the gateway's
        int Status;
        std::vector<std::string> Says;
    };
    // Properly enciphered, so it deciphers fine, but the gateway rejects the signature made with
    // it.
    const std::string wrongSecret = "SecretKey=" + CipherText("not-the-secret", SmtpPasswordKey, true) + "\r\n";
    // Each case rewrites config.ini, and its lines override the gateway's values. "gateway not
    // there" points the endpoint at a local port that TClosedPort yields for the case, so only a
    // transport error can result. "no bucket" and "unusable setting" fail while reading the
    // settings, before any request.
    const Case cases[] = {
        {"wrong secret", wrongSecret, 1, {"对象存储测试失败：写入测试对象失败：SignatureDoesNotMatch"}},
        {"missing bucket", "Bucket=no-such-bucket-here\r\n", 1, {"写入测试对象失败：NoSuchBucket"}},
        {"unknown access key", "AccessKey=AKIDNOSUCHKEY\r\n", 1, {"写入测试对象失败：InvalidAccessKeyId"}},
        {"gateway not there", "Endpoint=http://127.0.0.1:" + std::to_string(TClosedPort().Port()) + "\r\n", 1,
         {"写入测试对象失败：Transport"}},
        {"no bucket", "Bucket=\r\n", 1, {"section Storage of config.ini has no Bucket"}},
        {"unusable setting", "LinkDays=30\r\n", 1, {"LinkDays in section Storage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteConfig(c.Changes);
        const TCtl run = Ctl("storage test --config config.ini");
        EXPECT_EQ(run.Status, c.Status);
        for (const std::string& text : c.Says) EXPECT_TRUE(Contains(run.Err, text)) << run.Err;
        // Neither stream may contain the plain secret in any case.
        EXPECT_FALSE(Contains(run.Err + run.Out, Gateway.SecretKey()));
        // A reason like SignatureDoesNotMatch must be named instead of the bare status 403.
        EXPECT_FALSE(Contains(run.Err, " 403")) << run.Err;
    }
    // A config file that does not exist is a runtime failure (1). Argument errors, such as an
    // extra word or an unknown subcommand, give 2.
    const TCtl missing = Ctl("storage test --config nowhere.ini");
    EXPECT_EQ(missing.Status, 1);
    EXPECT_TRUE(Contains(missing.Err, "Cannot open file \"nowhere.ini\"")) << missing.Err;
    EXPECT_EQ(Ctl("storage test extra --config config.ini").Status, 2);
    EXPECT_EQ(Ctl("storage frobnicate").Status, 2);
    // After all those failures no check object may remain below the prefix.
    EXPECT_TRUE(KeysBelowPrefix().empty());
}

// ---------------------------------------------------------------- list and get

TEST_F(CtlStorageTest, ListsNewestLastAndGetsTheNewestOrANamedArchive) {
    // Four objects are uploaded: two archives of task "夜间 备份", one in its sub/ folder that belongs
    // to another task, and one of task "other".
    WriteConfig();
    const std::string older = RandomBytes(3000, 1), newer = RandomBytes(5000, 2);
    Upload("夜间 备份/20261212020000.rar", older);
    Upload("夜间 备份/20261213020000.rar", newer);
    Upload("夜间 备份/sub/20261214020000.rar", "of task 夜间 备份/sub"); // another task's
    Upload("other/20261211020000.zip", "other task");

    // Listing one task shows only its direct objects, not those of sub/. The expected result is a
    // header plus two rows, older first.
    const TCtl one = Ctl("storage list '夜间 备份' --config config.ini");
    ASSERT_EQ(one.Status, 0) << one.Err;
    const std::vector<std::string> lines = SplitLines(one.Out);
    ASSERT_EQ(lines.size(), 3u) << one.Out;
    EXPECT_EQ(lines[0].rfind("STORED", 0), 0u) << lines[0];
    // The SHA-256 column is 64 characters wide. The header word "SHA-256" is 7 characters, so 64 -
    // 7 + 2 separator spaces = 59 spaces come before KEY.
    EXPECT_TRUE(lines[0].ends_with("SHA-256" + std::string(64 - 7 + 2, ' ') + "KEY")) << lines[0];
    // Each row ends with size, hash and full key, each separated by two spaces.
    EXPECT_TRUE(lines[1].ends_with("  3000  " + Sha256Hex(older) + "  " + Prefix + "夜间 备份/20261212020000.rar"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("  5000  " + Sha256Hex(newer) + "  " + Prefix + "夜间 备份/20261213020000.rar"))
        << lines[2];

    const TCtl all = Ctl("storage list --config config.ini");
    ASSERT_EQ(all.Status, 0) << all.Err;
    // Without a task name every object below the prefix is listed: the header plus all 4 objects
    // is 5 lines.
    EXPECT_EQ(SplitLines(all.Out).size(), 5u) << all.Out;
    EXPECT_TRUE(Contains(all.Out, Prefix + "other/20261211020000.zip"));

    // An unknown task is not an error: status 0, nothing on standard output, and a note on
    // standard error.
    const TCtl none = Ctl("storage list nobody --config config.ini");
    EXPECT_EQ(none.Status, 0);
    EXPECT_EQ(none.Out, "");
    EXPECT_TRUE(Contains(none.Err, "no archives under s3://")) << none.Err;

    // With no archive named, the newest one, 20261213020000.rar, is fetched. Its path, as given by
    // --to, is printed on standard output.
    const TCtl newest = Ctl("storage get '夜间 备份' --to to --config config.ini");
    ASSERT_EQ(newest.Status, 0) << newest.Err;
    EXPECT_EQ(newest.Out, "to/20261213020000.rar\n");
    EXPECT_TRUE(Contains(newest.Err, "SHA-256 " + Sha256Hex(newer) + " checked")) << newest.Err;
    std::string got;
    ASSERT_TRUE(ReadWholeFile((Dir / "to" / "20261213020000.rar").string(), got));
    EXPECT_EQ(got, newer);

    // A trailing slash in --to still prints to/… with a single slash.
    const TCtl named = Ctl("storage get '夜间 备份' 20261212020000.rar --to to/ --config config.ini");
    ASSERT_EQ(named.Status, 0) << named.Err;
    EXPECT_EQ(named.Out, "to/20261212020000.rar\n");
    ASSERT_TRUE(ReadWholeFile((Dir / "to" / "20261212020000.rar").string(), got));
    EXPECT_EQ(got, older);

    // A restore never overwrites a file that is there.
    std::ofstream(Dir / "to" / "20261213020000.rar", std::ios::trunc) << "kept";
    // The newest archive's name is now taken by a file holding "kept", so the get fails with
    // status 1 and the file keeps its content.
    const TCtl again = Ctl("storage get '夜间 备份' --to to --config config.ini");
    EXPECT_EQ(again.Status, 1);
    EXPECT_TRUE(Contains(again.Err, "exists already")) << again.Err;
    ASSERT_TRUE(ReadWholeFile((Dir / "to" / "20261213020000.rar").string(), got));
    EXPECT_EQ(got, "kept");

    // Status 1 marks runtime failures and status 2 marks bad arguments. A path in ARCHIVE
    // (../x.rar) counts as a bad argument.
    struct Case {
        std::string Args;
        int Status;
        std::string Says;
    } failures[] = {
        {"storage get '夜间 备份' 20991231000000.rar --to to", 1, "No archive s3://"},
        {"storage get nobody --to to", 1, "No archives under s3://"},
        {"storage get '夜间 备份' --to nowhere", 1, "No such folder: nowhere"},
        {"storage get '夜间 备份' ../x.rar --to to", 2, "ARCHIVE is a file name"},
        {"storage get", 2, "expected TASKNAME"},
        {"storage get a b c", 2, "too many arguments"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.Args);
        // --config is appended to each case, so even "storage get" with no task fails on its
        // arguments alone.
        const TCtl run = Ctl(c.Args + " --config config.ini");
        EXPECT_EQ(run.Status, c.Status);
        EXPECT_TRUE(Contains(run.Err, c.Says)) << run.Err;
    }
}

// An object whose bytes differ from its recorded SHA-256 (damaged, or
// replaced by someone) is never handed out as a backup.
TEST_F(CtlStorageTest, AGetWhoseShaDiffersDeletesTheDownload) {
    WriteConfig();
    // 64 hex digits in the right form that do not match the stored bytes.
    const std::string wrong(64, '0');
    // This object has the newer name, so a get without a name picks the one with the wrong hash.
    S3cmdPut("T/20261213020000.rar", "these bytes are not what the hash says", "x-amz-meta-sha256:" + wrong);
    S3cmdPut("T/20261212020000.rar", "stored without a hash");

    const TCtl mismatch = Ctl("storage get T --to to --config config.ini");
    EXPECT_EQ(mismatch.Status, 1);
    EXPECT_TRUE(Contains(mismatch.Err, "SHA-256 mismatch, the download was deleted")) << mismatch.Err;
    EXPECT_TRUE(Contains(mismatch.Err, "expected " + wrong)) << mismatch.Err;
    EXPECT_EQ(mismatch.Out, "");
    EXPECT_TRUE(fs::is_empty(Dir / "to")) << "neither the file nor its .part stays";

    const TCtl list = Ctl("storage list T --config config.ini");
    ASSERT_EQ(list.Status, 0) << list.Err;
    const std::vector<std::string> lines = SplitLines(list.Out);
    ASSERT_EQ(lines.size(), 3u);
    // The order of the two rows is not asserted, so both rows are searched together. The object
    // without metadata shows "-" in its hash column.
    EXPECT_TRUE(Contains(lines[1] + lines[2], "  " + wrong + "  ")) << list.Out;
    EXPECT_TRUE(Contains(lines[1] + lines[2], "  -  ")) << "no hash shows as -\n" << list.Out;

    // Without a hash nothing can be checked: the file comes with a warning.
    const TCtl unchecked = Ctl("storage get T 20261212020000.rar --to to --config config.ini");
    // A named get of the object without a hash succeeds with status 0, but standard error carries
    // a warning.
    EXPECT_EQ(unchecked.Status, 0) << unchecked.Err;
    EXPECT_EQ(unchecked.Out, "to/20261212020000.rar\n");
    EXPECT_TRUE(Contains(unchecked.Err, "warning: ")) << unchecked.Err;
    EXPECT_TRUE(Contains(unchecked.Err, "could not be checked")) << unchecked.Err;
}

// ---------------------------------------------------------------- whole runs

class CtlStorageRunTest : public CtlStorageTest {
protected:
    // Adds a folder with a 20000-byte .bak file for the task to pick up, and a copy of quorvelctl
    // inside Dir, which Run starts as ./quorvelctl.
    void SetUp() override {
        CtlStorageTest::SetUp();
        // If the base SetUp skipped, Dir was never created, so nothing more is done.
        if (IsSkipped()) return;
        fs::create_directories(Dir / "backup");
        std::ofstream(Dir / "backup" / "pubs.bak", std::ios::binary) << RandomBytes(20000, 3);
        fs::copy_file(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelctl/quorvelctl", Dir / "quorvelctl");
    }
    // config.ini gets the Storage section (with `storage` lines first) plus an Option section for
    // the SMTP spool server on `smtpPort`. task.ini gets a single task, 夜间备份, that reads the
    // backup folder on database server `server`.
    void WriteSetup(int smtpPort, const std::string& storage, const std::string& server) {
        WriteConfig(storage);
        // Appended after WriteConfig's Storage section. NotifyOnFailure=0 and the SMTP password is
        // enciphered the same way as the storage secret.
        std::ofstream(Config, std::ios::app)
            << "[Option]\r\nSmtpServer=127.0.0.1\r\nSmtpPort=" << smtpPort
            << "\r\nSmtpName=backup@example.com\r\nSmtpUser=backup\r\nSmtpSecurity=none\r\nNotifyOnFailure=0\r\n"
            << "SmtpPass=" << CipherText("secret", SmtpPasswordKey, true) << "\r\n";
        TTaskTable tasks;
        StoreTestTask(tasks, TestTask([&](TTaskRecord& t) {
            // The name is stored converted by Utf8ToAnsi, and the runs below address it by its
            // UTF-8 spelling.
            t.TaskName = Utf8ToAnsi("夜间备份");
            t.ServerName = server;
            t.BakFilePath = (Dir / "backup").string();
            t.RarTimeAfter = 1;
            t.SendTimeAfter = 1; // raised to 30 s
            t.MailTopic = "<file>";
        }));
        SaveToFile(tasks, (Dir / "task.ini").string());
    }
    // The copied program, with the rar stand-in first on the search path.
    TCtl Run(const std::string& args) {
        // The peers folder comes first on PATH. `timeout 120` stops a run that hangs, and that run
        // then fails its status assertion.
        const std::string command = "cd " + Quoted(Dir.string()) + " && PATH=" + Quoted(QUORVEL_PEERS_DIR) +
                                    ":\"$PATH\" timeout 120 ./quorvelctl " + args +
                                    " 2>stderr.txt";
        const TShellRun run = RunShell(command);
        TCtl ctl {run.Status, run.Out, {}};
        ReadWholeFile((Dir / "stderr.txt").string(), ctl.Err);
        return ctl;
    }
};

// Stored and mailed: exit 0; the history, the status and its metrics show the
// upload, and storage get brings back the very bytes that were mailed.
TEST_F(CtlStorageRunTest, StoredAndMailedThenRestoredFromTheBucket) {
    // The database and SMTP peers live for the whole test, including the later history, status and
    // get calls.
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteSetup(smtp.Port(), "", database.DataSource());
    const TCtl run = Run("run task.ini 夜间备份");
    ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    // The archive's name is chosen by the run, so it is taken from the mailed attachment.
    const std::string name = mails[0].FileName;
    const std::string uri = "s3://" + Gateway.Bucket() + "/" + Prefix + "夜间备份/" + name;
    EXPECT_TRUE(Contains(run.Out, "上传完成：" + uri)) << run.Out;
    // The body may carry the text converted to ANSI or left as UTF-8; either is accepted.
    EXPECT_TRUE(Contains(mails[0].Body, Utf8ToAnsi("对象存储：" + uri)) || Contains(mails[0].Body, "对象存储：" + uri));

    const TCtl history = Run("history");
    ASSERT_EQ(history.Status, 0) << history.Err;
    // The newest history line, the first one, is the upload.
    EXPECT_TRUE(Contains(SplitLines(history.Out).at(0), "  UPLOAD  ")) << history.Out;
    EXPECT_TRUE(Contains(history.Out, "sent") && Contains(history.Out, uri)) << history.Out;

    const TCtl status = Run("status task.ini");
    EXPECT_TRUE(Contains(status.Out, "  uploaded  ")) << status.Out;
    const TCtl metrics = Run("status task.ini --prometheus");
    EXPECT_TRUE(Contains(metrics.Out, "quorvel_last_upload_success{task=\"夜间备份\"} 1\n")) << metrics.Out;
    // The uploaded byte count must equal the size of the mailed attachment.
    EXPECT_TRUE(Contains(metrics.Out, "quorvel_last_upload_bytes{task=\"夜间备份\"} " +
                                          std::to_string(mails[0].Attachment.size()) + "\n"))
        << metrics.Out;

    const TCtl get = Run("storage get 夜间备份 --to to");
    ASSERT_EQ(get.Status, 0) << get.Err;
    std::string restored;
    ASSERT_TRUE(ReadWholeFile((Dir / "to" / name).string(), restored));
    // The download from the bucket must be byte for byte the mailed attachment.
    EXPECT_EQ(restored, mails[0].Attachment);
    EXPECT_TRUE(Contains(get.Err, "SHA-256 " + Sha256Hex(restored) + " checked")) << get.Err;
}

// The mail went, the bucket lacks the archive: the run is a failure at step
// upload, said on standard error and in the exit status, and the archive stays.
TEST_F(CtlStorageRunTest, AMailWithoutTheBucketsCopyIsNoSuccess) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    // With the bucket missing, only the upload fails. The database dump and the mail still work.
    WriteSetup(smtp.Port(), "Bucket=no-such-bucket-here\r\n", database.DataSource());
    const TCtl run = Run("run task.ini 夜间备份");
    EXPECT_EQ(run.Status, 1) << run.Out;
    // One mail still arrives even though the run fails.
    EXPECT_EQ(smtp.Messages().size(), 1u) << "the mail falls back to the attachment";
    EXPECT_TRUE(Contains(run.Err, "The backup cycle failed at step upload: 对象存储上传失败：NoSuchBucket")) << run.Err;
    EXPECT_TRUE(Contains(run.Out, "上传失败：NoSuchBucket")) << run.Out;
    // The bak folder is expected to still hold the archive, since the bucket never got a copy.
    EXPECT_FALSE(fs::is_empty(Dir / "bak")) << "kept until the bucket has it";

    const TCtl status = Run("status task.ini --prometheus");
    EXPECT_TRUE(Contains(status.Out, "quorvel_last_run_success{task=\"夜间备份\"} 0\n")) << status.Out;
    EXPECT_TRUE(Contains(status.Out, "quorvel_last_upload_success{task=\"夜间备份\"} 0\n")) << status.Out;
    const TCtl lines = Run("status task.ini");
    EXPECT_TRUE(Contains(lines.Out, "failed (upload)") && Contains(lines.Out, "upload failed")) << lines.Out;
}

} // namespace
