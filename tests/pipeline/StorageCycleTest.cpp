// Whole cycles with object storage: the TDS test server, the rar stand-in,
// aiosmtpd and a real S3 server (Ceph's RADOS Gateway, started once per test
// run). What the program stored is read back with s3cmd and plain curl.
#include <random>

#include "settings/StringCipher.h"
#include "tests/peers/S3GatewayPeer.h"
#include "tests/pipeline/CycleFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClosedPort.h"

namespace {

using namespace cycle_fixture;

// Exit status and captured output of one external tool run.
struct TRun {
    int Status;
    std::string Out;
};

// Runs the tool with no standard input and waits up to 60 seconds; Out is taken after the wait, so
// it holds what the child printed.
TRun RunTool(std::vector<std::string> argv) {
    TChildProcess child({.Argv = std::move(argv), .NoInput = true});
    const int status = child.Wait(60s);
    return {status, child.Out};
}

// Accepts `utf8` either as given or after Utf8ToAnsi, so a mail body in either encoding passes; a
// hit on either form is enough.
bool Has(const std::string& haystack, const std::string& utf8) {
    return haystack.find(Utf8ToAnsi(utf8)) != std::string::npos || haystack.find(utf8) != std::string::npos;
}

// Adds a gateway peer and a per-test key prefix to the cycle fixture: a test writes a storage
// config, runs the cycle, then reads the bucket back through s3cmd or curl.
class StorageCycleTest : public BackupCycleTest {
protected:
    void SetUp() override {
        // The skip comes before the base SetUp, so an unavailable gateway reports its reason
        // without the cycle fixture being prepared.
        if (const std::string reason = Gateway.SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        BackupCycleTest::SetUp();
        // Each test its own folder of the bucket.
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised names contain '/', for example
        // "StoresMailsAndEndsAsTheSettingsSay/GatewayDown"; the loop turns every '/' except the
        // trailing one into '-', so each test gets a single folder such as
        // "cycle-StoresMailsAndEndsAsTheSettingsSay-GatewayDown/".
        Prefix = std::string("cycle-") + test->name() + "/";
        for (char& c : Prefix)
            if (c == '/' && &c != &Prefix.back()) c = '-';
    }
    // The config of WriteConfig plus section Storage: `storage` holds its
    // lines besides Endpoint, Bucket, the keys and Prefix, which it may override.
    void WriteStorageConfig(int smtpPort, const std::string& storage, const std::string& option = "") {
        WriteConfig(smtpPort, "secret", "backup@example.com", "SmtpSecurity=none\r\n" + option);
        std::string section = "[Storage]\r\n" + storage;
        auto add = [&](const std::string& key, const std::string& value) {
            // The search for "\n" + key + "=" also finds a key on the first line of `storage`,
            // because the section starts with "[Storage]\r\n". A key the caller gave wins and its
            // default is not appended. Each `storage` line must end in \r\n, as every case's does,
            // or the next default would be glued onto it.
            if (section.find("\n" + key + "=") == std::string::npos) section += key + "=" + value + "\r\n";
        };
        add("Endpoint", Gateway.Endpoint());
        add("Bucket", Gateway.Bucket());
        add("AccessKey", Gateway.AccessKey());
        // Enciphered with SmtpPasswordKey, the same way the wrong-secret case enciphers its value,
        // so that case differs only in the key itself.
        add("SecretKey", CipherText(Gateway.SecretKey(), SmtpPasswordKey, true));
        add("Prefix", Prefix);
        // Appended to the file WriteConfig just wrote, so config.ini ends with the Storage
        // section.
        std::ofstream(Dir / "config.ini", std::ios::app) << section;
    }
    // A backup the archiver cannot squeeze: its archive is about that size.
    void WriteIncompressibleBackup(std::size_t bytes) {
        // The fixed seed 7 gives the same bytes on every run. Pseudo-random bytes hardly compress,
        // so a 2 MiB backup yields an archive over a 1 MB mail limit.
        std::string data(bytes, '\0');
        std::mt19937 random(7);
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(Dir / "backup" / "pubs.bak", std::ios::binary) << data;
    }
    // Renames the first task record; the new name becomes a folder of the object key, and the
    // parameterised test builds its expected key from it.
    void RenameTask(const std::string& name) {
        Tasks.GoFirst();
        Tasks.BeginChangeRecord();
        Tasks.FieldNamed("TaskName").SetAsString(Utf8ToAnsi(name));
        Tasks.StoreRecord();
    }
    // The objects below `prefix` as s3cmd lists them, one URI a line.
    std::string Listing(const std::string& prefix) {
        // A failing s3cmd is reported through EXPECT, and the test goes on with whatever output it
        // gave.
        const TRun run = RunTool({"s3cmd", "-c", Gateway.S3cmdConfig(), "ls", "s3://" + Gateway.Bucket() + "/" + prefix});
        EXPECT_EQ(run.Status, 0);
        return run.Out;
    }
    std::string Fetch(const std::string& uri) {
        const fs::path to = Dir / "fetched";
        // The old copy is removed first, so a failing get cannot leave earlier content that would
        // then compare equal.
        fs::remove(to);
        EXPECT_EQ(RunTool({"s3cmd", "-c", Gateway.S3cmdConfig(), "get", uri, to.string()}).Status, 0) << uri;
        return Slurp(to);
    }
    void RunCycle() {
        RunToMailTimer();
        RunMailStep();
    }

    TS3GatewayPeer Gateway;
    std::string Prefix;
};

// ---------------------------------------------------------------- one cycle, many settings

struct TStorageCase {
    const char* Name;
    std::string Storage;  // lines of section Storage
    std::string Option;   // further lines of section Option
    bool Big;             // a 2 MiB backup, over a 1 MB mail limit
    // Whether the upload should succeed. It decides the expected upload status, the URI, whether
    // the local copy is kept, and which error is expected.
    bool Stored;
    std::string Attached; // "whole", "volumes" or "none"
    TCycleOutcome Outcome;
    // The step the record names: None for a cycle whose mail went out, Upload when the upload
    // failed.
    TCycleStep Step;
    std::string Says;     // in the mail's text
};
// Makes gtest print a case by its name rather than dumping its bytes.
void PrintTo(const TStorageCase& c, std::ostream* os) { *os << c.Name; }

class StorageCycleCases : public StorageCycleTest, public testing::WithParamInterface<TStorageCase> {};

TEST_P(StorageCycleCases, StoresMailsAndEndsAsTheSettingsSay) {
    const TStorageCase& c = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    std::string storage = c.Storage;
    // "Endpoint=closed" is replaced by the address of a port nothing listens on; the case's other
    // storage lines are dropped along with it.
    if (storage.find("Endpoint=closed") != std::string::npos)
        storage = "Endpoint=http://127.0.0.1:" + std::to_string(TClosedPort().Port()) + "\r\n";
    WriteStorageConfig(smtp.Port(), storage, c.Option);
    if (c.Big) WriteIncompressibleBackup(2 * 1024 * 1024);
    AddDueTask(database);
    RenameTask("夜间 备份");
    StartLoop();
    RunToMailTimer();
    // The archive is read before the mail step, because after a successful upload the local copy
    // is deleted.
    const std::vector<fs::path> made = Archives(1);
    ASSERT_EQ(made.size(), 1u);
    const std::string archive = Slurp(made[0]);
    const std::string name = made[0].filename().string();
    RunMailStep();

    const std::vector<TRunRecord> records = History();
    ASSERT_EQ(records.size(), 1u);
    const TRunRecord& record = records[0];
    // When the outcome differs, the first reported error explains why.
    EXPECT_EQ(record.Outcome, c.Outcome) << (Errors.empty() ? "" : Errors.front());
    EXPECT_EQ(record.Step, c.Step);
    EXPECT_EQ(record.Upload, c.Stored ? "uploaded" : "failed");

    // The key is Prefix, then the task name, then the archive's file name, for example
    // "cycle-…-SmallArchiveAttachedAndStored/夜间 备份/<archive file>".
    const std::string key = Prefix + "夜间 备份/" + name;
    const std::string uri = "s3://" + Gateway.Bucket() + "/" + key;
    if (c.Stored) {
        EXPECT_EQ(record.UploadUri, uri);
        EXPECT_EQ(record.UploadBytes, archive.size());
        // A SHA-256 digest in hex is 64 characters.
        EXPECT_EQ(record.Sha256.size(), 64u);
        EXPECT_EQ(Fetch(uri), archive) << "the bucket has the archive, byte for byte";
        EXPECT_EQ(CountLog("上传完成：" + uri + " (" + std::to_string(archive.size()) + " 字节)"), 1);
        EXPECT_TRUE(Archives().empty()) << "every destination has it: the local copy goes";
    } else {
        EXPECT_TRUE(record.UploadUri.empty());
        EXPECT_EQ(Archives().size(), 1u) << "the bucket lacks it: kept";
        ASSERT_FALSE(Errors.empty());
        EXPECT_NE(Errors.back().find("对象存储上传失败："), std::string::npos) << Errors.back();
    }

    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_FALSE(mails.empty());
    // Three mail shapes: the whole archive in one mail, volumes spread over several mails, or one
    // plain-text mail with no attachment.
    if (c.Attached == "whole") {
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].Attachment, archive);
    } else if (c.Attached == "volumes") {
        // Joined in the order they were sent, the volumes must give back the archive byte for
        // byte.
        ASSERT_GT(mails.size(), 1u);
        std::string joined;
        for (const TSpooledMessage& m : mails) joined += m.Attachment;
        EXPECT_EQ(joined, archive);
    } else {
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_TRUE(mails[0].Attachment.empty());
        EXPECT_NE(mails[0].Raw.find("Content-Type: text/plain"), std::string::npos) << "the link reads as one";
    }
    // The text is checked in the last mail, which is the only one when nothing is split.
    const std::string& body = mails.back().Body;
    EXPECT_TRUE(Has(body, c.Says)) << body;
    if (c.Stored) {
        EXPECT_TRUE(Has(body, "SHA-256：" + record.Sha256)) << body;
        EXPECT_TRUE(Has(body, "对象存储：s3://" + Gateway.Bucket() + "/" + Prefix)) << body;
    }
}

// For example, OverTheLimitGoesAsTheLinkOnly sets MaxMailSize=1 with a 2 MiB archive, so only the
// link goes out, and LinkDays=2 shows in its text. Every failed-upload case still attaches the
// whole archive.
INSTANTIATE_TEST_SUITE_P(
    Storage, StorageCycleCases,
    testing::Values(
        TStorageCase {"SmallArchiveAttachedAndStored", "", "", false, true, "whole", TCycleOutcome::Sent,
                      TCycleStep::None, "下载链接(7天内有效)："},
        TStorageCase {"OverTheLimitGoesAsTheLinkOnly", "LinkDays=2\r\n", "MaxMailSize=1\r\n", true, true, "none",
                      TCycleOutcome::Sent, TCycleStep::None, "下载链接(2天内有效)："},
        TStorageCase {"AlwaysSendsVolumesAndStores", "MailArchive=always\r\n", "MaxMailSize=1\r\n", true, true,
                      "volumes", TCycleOutcome::Sent, TCycleStep::None, "分卷 "},
        TStorageCase {"NeverOnlyReports", "MailArchive=never\r\nLinkDays=0\r\n", "", false, true, "none",
                      TCycleOutcome::Sent, TCycleStep::None, "对象存储："},
        TStorageCase {"WrongSecretFallsBackToTheAttachment", "SecretKey=" + CipherText("wrong", SmtpPasswordKey, true) +
                      "\r\n", "", false, false, "whole", TCycleOutcome::Failed, TCycleStep::Upload,
                      "对象存储上传失败：SignatureDoesNotMatch"},
        TStorageCase {"MissingBucket", "Bucket=no-such-bucket-here\r\n", "", false, false, "whole",
                      TCycleOutcome::Failed, TCycleStep::Upload, "对象存储上传失败：NoSuchBucket"},
        TStorageCase {"GatewayDown", "Endpoint=closed\r\n", "MailArchive=never\r\n", false, false, "whole",
                      TCycleOutcome::Failed, TCycleStep::Upload, "对象存储上传失败：Transport"},
        TStorageCase {"UnusableSettingsFailTheUploadNotTheMail", "Keep=many\r\n", "", false, false, "whole",
                      TCycleOutcome::Failed, TCycleStep::Upload, "对象存储上传失败：Keep in section Storage"}),
    [](const auto& test) { return std::string(test.param.Name); });

// The link of a mail that carries no attachment fetches the archive with
// nothing but curl.
TEST_F(StorageCycleTest, TheMailsLinkDownloadsTheArchive) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteStorageConfig(smtp.Port(), "MailArchive=never\r\n");
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    const std::vector<fs::path> made = Archives(1);
    ASSERT_EQ(made.size(), 1u);
    const std::string archive = Slurp(made[0]);
    RunMailStep();
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    // The marker is a full-width colon (3 bytes in UTF-8) followed by "http" (4 bytes).
    const std::string marker = "：http";
    const std::string body = AnsiToUtf8Lenient(mails[0].Body);
    const std::size_t at = body.find(marker);
    ASSERT_NE(at, std::string::npos) << body;
    // Stepping back over the 4 bytes of "http" means the link starts at "http"; from = at + 7 - 4.
    const std::size_t from = at + marker.size() - 4;
    // The link ends at the first CR or LF. Without either, the count npos - from makes substr run
    // to the end of the body.
    const std::string link = body.substr(from, body.find_first_of("\r\n", from) - from);
    const fs::path to = Dir / "downloaded";
    // With --fail, curl exits non-zero on an HTTP error, so a rejected link fails the status
    // check.
    EXPECT_EQ(RunTool({"curl", "-sS", "--fail", "-o", to.string(), link}).Status, 0) << link;
    EXPECT_EQ(Slurp(to), archive);
}

// With Keep=2 the bucket holds the task's two newest archives after four
// cycles; the one just stored is never among those deleted.
TEST_F(StorageCycleTest, KeepHoldsTheNewestArchives) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteStorageConfig(smtp.Port(), "Keep=2\r\n");
    AddDueTask(database);
    StartLoop();
    std::vector<std::string> names;
    for (int cycle = 0; cycle < 4; ++cycle) {
        // The first cycle starts as the due task. Each later cycle is started on the first task
        // record, and only after the previous one has finished its mail step.
        if (cycle > 0) {
            Tasks.GoFirst();
            Cycle->StartCycle();
        }
        RunToMailTimer();
        const std::vector<fs::path> made = Archives(1);
        ASSERT_EQ(made.size(), 1u);
        names.push_back(made[0].filename().string());
        RunMailStep();
        ASSERT_TRUE(Errors.empty()) << Errors.front();
    }
    // This test does not rename the task, so the expected folder is the unrenamed task's name.
    const std::string listing = Listing(Prefix + "夜间备份/");
    // With Keep=2 only cycles 2 and 3 should still be listed; the archives of cycles 0 and 1 must
    // be gone.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(listing.find(names[static_cast<std::size_t>(i)]) != std::string::npos, i >= 2)
            << names[static_cast<std::size_t>(i)] << "\n" << listing;
    // Cycles 2 and 3 each find one archive over the limit and delete it, so the line is logged
    // twice; the first two cycles delete nothing.
    EXPECT_EQ(CountLog("已删除过期备份 1 个"), 2);
}

} // namespace
