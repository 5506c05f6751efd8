// The archive and mail steps with real archivers: the mail step waits for this
// cycle's archiver, chooses between rar and the built-in quorvelzip, passes the
// archive password privately, and sends archives too large for the server as
// volumes. On the simulated loop with real processes and a real aiosmtpd.
#include <signal.h>

#include <map>
#include <random>

#include "pipeline/ArchiveVolumes.h"
#include "tests/pipeline/CycleFixture.h"
#include "tests/support/ShellRun.h"

namespace {

using namespace cycle_fixture;

// Adds to the cycle fixture a list of the environment variables a test set, so that each one is
// removed again when the test ends.
class ArchiveCycleTest : public BackupCycleTest {
protected:
    // The variables are unset before the base teardown runs. A value such as QUORVEL_RAR_EXIT
    // would otherwise stay in the process environment and reach the archivers of the next test.
    void TearDown() override {
        for (const std::string& name : SetVariables) ::unsetenv(name.c_str());
        BackupCycleTest::TearDown();
    }
    // A variable the archivers see (the batch runner passes our environment on).
    void SetVariable(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // A name set twice is recorded twice; the second unsetenv of it changes nothing.
        SetVariables.push_back(name);
    }
    // The archive step refused to start an archiver: the error, no batch file,
    // and the scheduler live with nothing left armed.
    void ExpectEndedAtTheArchiveStep(const std::string& error) {
        // Waits up to five minutes of simulated loop time for the first reported error. The checks
        // below then show that nothing after the archive step was armed.
        ASSERT_TRUE(Loop->RunUntil([&] { return !Errors.empty(); }, 5min));
        EXPECT_NE(Errors[0].find(error), std::string::npos) << Errors[0];
        EXPECT_FALSE(fs::exists(Dir / "Keldor.bat"));
        EXPECT_FALSE(Cycle->rarTimer.Enabled());
        EXPECT_FALSE(Cycle->sendmailTimer.Enabled());
        EXPECT_TRUE(Cycle->UpdateTimer.Enabled());
    }
    // Filled only by SetVariable and emptied in effect by TearDown; the vector itself is not
    // cleared.
    std::vector<std::string> SetVariables;
};

// A zip read to its end: the end record sits in the last 22 bytes.
bool IsWholeZip(const std::string& bytes) {
    // Looks for the end-record signature at exactly size minus 22. A zip with a trailing comment,
    // or a cut-off attachment, fails this check. Example: for a 100-byte archive, bytes 78 to 81
    // must be PK\5\6.
    return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

// Matches whole lines only; a line that merely contains the text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---------------------------------------------------------------- waiting

struct TExitCase {
    // Names the case in test output and in the generated test name.
    const char* Name;
    // Passed to the archiver as QUORVEL_RAR_EXIT.
    int Exit;
    bool Slow;            // the archive is still being written when the send delay ends
    // Whether the case expects exactly one mail carrying a whole archive.
    bool Mailed;
    std::string LogLine;  // logged once the archiver ended; empty: none
};
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const TExitCase& c, std::ostream* os) { *os << c.Name; }

class ArchiverExitTest : public ArchiveCycleTest, public testing::WithParamInterface<TExitCase> {};

// When the archive is still being written as the send delay ends, the mail step logs the wait once
// and re-arms sendmailTimer at 10000 ms. The minute scan stays off, and only the archiver's exit
// status decides whether the archive is mailed.
TEST_P(ArchiverExitTest, MailsOnlyWhatAFinishedArchiverMade) {
    const TExitCase& c = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    if (c.Slow) SetVariable("QUORVEL_RAR_SLOW", "1.5");
    SetVariable("QUORVEL_RAR_EXIT", std::to_string(c.Exit));
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    // In the typical cycle, sendmailTimer falls due 55 s after the archive step ends, so this
    // brings the loop to the first mail attempt.
    Loop->RunFor(55s); // the send delay has passed
    if (c.Slow) {
        EXPECT_EQ(CountLog("等待压缩完成..."), 1);
        EXPECT_TRUE(smtp.Messages().empty()) << "nothing mailed while the archiver writes";
        EXPECT_TRUE(Cycle->sendmailTimer.Enabled());
        EXPECT_EQ(Cycle->sendmailTimer.Interval(), 10000u);
        EXPECT_FALSE(Cycle->UpdateTimer.Enabled()) << "the minute scan stays off while waiting";
    }
    ASSERT_TRUE(PumpMailStep());
    // Whether the archiver was slow or not, the wait line may appear at most once in the whole
    // cycle.
    EXPECT_LE(CountLog("等待压缩完成..."), 1) << "logged once per cycle";
    if (!c.LogLine.empty()) {
        EXPECT_TRUE(Contains(LogTexts(), c.LogLine));
    }
    EXPECT_TRUE(Cycle->UpdateTimer.Enabled()) << "the scheduler is live again";
    // Holds for every case: a mailed archive is deleted after sending, and a failed archiver's
    // output is removed.
    EXPECT_TRUE(Archives().empty()) << "sent and deleted, or removed as useless";

    const std::vector<TSpooledMessage> mails = smtp.Messages();
    if (c.Mailed) {
        EXPECT_TRUE(Errors.empty()) << Errors.front();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_TRUE(IsWholeZip(mails[0].Attachment)) << "the whole archive";
        // The last log line of a successful send is the separator that closes the cycle's log.
        EXPECT_EQ(LogTexts().back(), "<-----------------------------");
    } else {
        EXPECT_TRUE(mails.empty());
        ASSERT_EQ(Errors.size(), 1u);
        // On failure the reported error is the same text as the last log line, for example
        // "压缩失败(退出代码 2)".
        EXPECT_EQ(Errors[0], c.LogLine);
        EXPECT_EQ(LogTexts().back(), c.LogLine);
        EXPECT_FALSE(Cycle->mailSent);
        // Checks that the failed archiver left no partial archive in bak.
        EXPECT_TRUE(fs::is_empty(Dir / "bak")) << "no partial archive left";
    }
}

// Exit code 1 still counts as success but adds a warning line; codes 2 and 9 fail, whether the
// archiver was slow or quick.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ArchiverExitTest,
    testing::Values(TExitCase{"SlowSuccess", 0, true, true, ""},
                    TExitCase{"WarningCountsAsSuccess", 1, true, true, "压缩完成，但有警告(退出代码 1)"},
                    TExitCase{"SlowFailure", 2, true, false, "压缩失败(退出代码 2)"},
                    TExitCase{"QuickFailure", 9, false, false, "压缩失败(退出代码 9)"}),
    [](const auto& test) { return std::string(test.param.Name); });

// What the archiver prints goes to Keldor.log, not to the program's own
// output (the service's journal); when it fails, its last line is logged.
TEST_F(ArchiveCycleTest, TheArchiversOwnWordsGoToItsFileAndItsLastLineToTheLog) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    AddDueTask(database);
    // With the backup folder gone, rar has nothing to add and exits with 10. That exercises the
    // failure path that logs the archiver's last line.
    fs::remove_all(Dir / "backup"); // nothing to add: rar says so and ends with 10
    StartLoop();
    RunToMailTimer();
    ASSERT_TRUE(PumpMailStep());
    const std::string said = "rar: No files to add: " + (Dir / "backup").string() + "/";
    // The archiver's own output is captured in Keldor.log.
    EXPECT_NE(Slurp(Dir / "Keldor.log").find(said), std::string::npos);
    EXPECT_TRUE(Contains(LogTexts(), "压缩程序输出：" + said));
    EXPECT_EQ(LogTexts().back(), "压缩失败(退出代码 10)");
    struct stat info {};
    ASSERT_EQ(::stat((Dir / "Keldor.log").c_str(), &info), 0);
    // Keldor.log is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Started at 23:51 and done after 01:10: its archive carries the day before in
// its name and is far from fresh, and is still the one mailed.
TEST_F(ArchiveCycleTest, AnArchiverThatEndsAfterMidnightIsMailed) {
    // The loop is anchored at 23:50, and the archiver's start is expected at 23:51, the minute
    // that appears in the archive name below.
    Anchor = LocalTime(23, 50, 0);
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    SetVariable("QUORVEL_RAR_DELAY", "1.5");
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    // Eighty minutes of loop time carry the cycle past midnight before the archive exists.
    Loop->RunFor(80min);
    ASSERT_TRUE(smtp.Messages().empty()) << "the archiver has not written yet";
    ASSERT_GE(ToLocal(Loop->Now()).Hour, 1);
    ASSERT_TRUE(PumpMailStep());
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    // rfind with position 0 acts as a starts-with test. The name begins with the anchor day's date
    // prefix plus "2351", so it is the day and minute the archiver started, not those of the send.
    EXPECT_EQ(mails[0].FileName.rfind(TBackupCycle::ArchiveDatePrefix(ToLocal(Anchor)) + "2351", 0), 0u)
        << mails[0].FileName;
    EXPECT_TRUE(Archives().empty());
}

// If the archiver never finishes, the mail step gives up after six hours. It reports an error,
// does not mail, and revives the scheduler without killing the process.
TEST_F(ArchiveCycleTest, TheWaitEndsAfterSixHoursWithTheArchiverLeftRunning) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    SetVariable("QUORVEL_RAR_DELAY", "60");
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    ASSERT_EQ(Cycle->ArchiverWatch.Started().size(), 1u);
    // The pid is taken from ArchiverWatch, the record of processes the cycle started.
    const pid_t archiver = Cycle->ArchiverWatch.Started()[0].Pid;
    Loop->RunFor(6h);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("6 小时"), std::string::npos) << Errors[0];
    EXPECT_EQ(CountLog("等待压缩完成..."), 1);
    EXPECT_FALSE(Cycle->sendmailTimer.Enabled());
    EXPECT_TRUE(Cycle->UpdateTimer.Enabled());
    EXPECT_TRUE(smtp.Messages().empty());
    // Signal 0 only tests that the process still exists. The SIGKILL that follows keeps the
    // archiver from outliving the test.
    EXPECT_EQ(::kill(archiver, 0), 0) << "left running";
    ::kill(archiver, SIGKILL);
}

// The pause command still stops a cycle that waits for its archiver.
TEST_F(ArchiveCycleTest, PauseStopsTheWait) {
    // Pause during the wait turns off both the send timer and the minute scan. An archive that
    // appears afterwards must then stay unmailed for the next ten minutes.
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    SetVariable("QUORVEL_RAR_SLOW", "1");
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    Loop->RunFor(60s);
    ASSERT_EQ(CountLog("等待压缩完成..."), 1);
    // Pausing while the cycle waits for the archiver switches off both timers at once.
    Cycle->actStopExecute();
    EXPECT_FALSE(Cycle->sendmailTimer.Enabled());
    EXPECT_FALSE(Cycle->UpdateTimer.Enabled());
    ASSERT_TRUE(WaitForArchiver()); // its archive is there now, and still nothing may mail it
    Loop->RunFor(10min);
    EXPECT_TRUE(smtp.Messages().empty());
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// ---------------------------------------------------------------- the archiver in use

struct TChoiceCase {
    const char* Name;
    // Written to the config as an "Archiver=" line exactly as given, blanks and case included.
    const char* Setting; // nullptr: not in the file
    // When false, the search path is set back to OldPath, so the cycle must fall back on
    // quorvelzip.
    bool RarPresent;
    std::string Program;   // "rar", "quorvelzip", or "" when the cycle ends with an error
    std::string Error;     // part of it
};
void PrintTo(const TChoiceCase& c, std::ostream* os) { *os << c.Name; }

class ArchiverChoiceCycleTest : public ArchiveCycleTest, public testing::WithParamInterface<TChoiceCase> {};

// The archiver chosen shows in two places: the command line written into Keldor.bat and the
// extension of the mailed file.
TEST_P(ArchiverChoiceCycleTest, WritesTheLineAndMailsTheExtensionOfTheArchiverInUse) {
    const TChoiceCase& c = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port(), "secret", "backup@example.com",
                std::string("SmtpSecurity=none\r\n") + (c.Setting ? "Archiver=" + std::string(c.Setting) + "\r\n" : ""));
    // Puts the built-in archiver into the working folder; the batch file calls it there by full
    // path.
    fs::create_symlink(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelzip", Dir / "quorvelzip");
    if (!c.RarPresent) SetPath(OldPath);
    AddDueTask(database);
    StartLoop();
    // A case with no program expects the cycle to end at the archive step with an error containing
    // c.Error.
    if (c.Program.empty()) return ExpectEndedAtTheArchiveStep(c.Error);
    RunToMailTimer();
    const std::string program = c.Program == "rar" ? "rar" : (Dir / "quorvelzip").string();
    // rar is called by its bare name and found through the path line, while quorvelzip is called
    // by its full path.
    EXPECT_EQ(Slurp(Dir / "Keldor.bat"), "@Echo off\r\npath /opt/rar;/usr/local/rar;%path%\r\n" + program + " a -r -ag " +
                                             (Dir / "bak").string() + "/ " + (Dir / "backup").string() + "/\r\n");
    ASSERT_TRUE(PumpMailStep());
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const std::string extension = c.Program == "rar" ? ".rar" : ".zip";
    EXPECT_EQ(fs::path(mails[0].FileName).extension(), extension) << mails[0].FileName;
    // The file name is 18 characters long with either extension.
    EXPECT_EQ(mails[0].FileName.size(), 18u);
    // The attachment is expected to hold zip bytes under either extension.
    EXPECT_TRUE(IsWholeZip(mails[0].Attachment));
    EXPECT_TRUE(fs::is_empty(Dir / "bak")) << "deleted once sent";
}

// " AUTO " and "Zip" behave like "auto" and "zip", so the setting is matched with blanks trimmed
// and case ignored. An unknown value is quoted in the error.
INSTANTIATE_TEST_SUITE_P(
    Settings, ArchiverChoiceCycleTest,
    testing::Values(TChoiceCase{"MissingWithRar", nullptr, true, "rar", ""},
                    TChoiceCase{"MissingWithoutRar", nullptr, false, "quorvelzip", ""},
                    TChoiceCase{"AutoWithRar", "auto", true, "rar", ""},
                    TChoiceCase{"AutoWithoutRar", " AUTO ", false, "quorvelzip", ""},
                    TChoiceCase{"RarWithRar", "rar", true, "rar", ""},
                    TChoiceCase{"RarWithoutRar", "rar", false, "", "Archiver=rar"},
                    TChoiceCase{"ZipWithRar", "zip", true, "quorvelzip", ""},
                    TChoiceCase{"ZipWithoutRar", "Zip", false, "quorvelzip", ""},
                    TChoiceCase{"Unknown", "7z", true, "", "Archiver \"7z\""}),
    [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- encryption

struct TSecretCase {
    const char* Name;
    const char* Archiver;
    std::string Password;
    std::string Error; // part of it; empty: mailed encrypted
};
void PrintTo(const TSecretCase& c, std::ostream* os) { *os << c.Name; }

class ArchivePasswordTest : public ArchiveCycleTest, public testing::WithParamInterface<TSecretCase> {};

// The archive password must reach the archiver and no other place: not the batch file, the log,
// the mail text or rar's argument list.
TEST_P(ArchivePasswordTest, ReachesOnlyTheArchiver) {
    const TSecretCase& c = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    // ArchivePass is stored in the config as cipher text, made from the password in the ANSI code
    // page with SmtpPasswordKey.
    WriteConfig(smtp.Port(), "secret", "backup@example.com",
                "SmtpSecurity=none\r\nArchiver=" + std::string(c.Archiver) + "\r\nArchivePass=" +
                    CipherText(Utf8ToAnsi(c.Password), SmtpPasswordKey, true) + "\r\n");
    fs::create_symlink(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelzip", Dir / "quorvelzip");
    // These two variables name the files in which rar's arguments and environment are recorded;
    // the checks below read them.
    SetVariable("QUORVEL_RAR_LOG", (Dir / "rar-argv.txt").string());
    SetVariable("QUORVEL_RAR_ENV", (Dir / "rar-env.txt").string());
    AddDueTask(database);
    StartLoop();
    if (!c.Error.empty()) return ExpectEndedAtTheArchiveStep(c.Error);
    RunToMailTimer();
    RunMailStep();
    EXPECT_TRUE(Errors.empty()) << Errors.front();

    const std::string batch = Slurp(Dir / "Keldor.bat");
    EXPECT_EQ(batch.find(c.Password), std::string::npos) << batch;
    struct stat st {};
    ASSERT_EQ(::stat((Dir / "Keldor.bat").c_str(), &st), 0);
    // Keldor.bat is made readable and writable by its owner only, even though the password is not
    // in it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& line : LogTexts()) EXPECT_EQ(line.find(c.Password), std::string::npos) << line;

    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const std::vector<std::string> body = SplitLines(AnsiToUtf8Lenient(mails[0].Body));
    ASSERT_GE(body.size(), 3u);
    // SplitLines leaves the CR of each CRLF line, so the third body line is compared with its
    // trailing "\r".
    EXPECT_EQ(body[2], "压缩包已加密\r");

    if (std::string(c.Archiver) == "rar") {
        // rar gets the password only as an -hp switch through its environment, never on its
        // command line.
        EXPECT_EQ(Slurp(Dir / "rar-env.txt"), "-hp" + c.Password + "\n");
        const std::string argv = Slurp(Dir / "rar-argv.txt");
        EXPECT_NE(argv.find("\"-ag\""), std::string::npos) << argv;
        EXPECT_EQ(argv.find(c.Password), std::string::npos) << argv;
        return;
    }
    // When the built-in zip archiver is in use, rar is never run, so no argument file appears.
    EXPECT_FALSE(fs::exists(Dir / "rar-argv.txt"));
    // 7-Zip, an independent reader, opens the AES archive with the password only.
    const fs::path archive = Dir / "mailed.zip";
    std::ofstream(archive, std::ios::binary) << mails[0].Attachment;
    EXPECT_EQ(RunShell("7zz t '-p" + c.Password + "' '" + archive.string() + "' >/dev/null 2>&1").Status, 0);
    // The standard input comes from /dev/null so that 7zz cannot wait for a password to be typed.
    EXPECT_NE(RunShell("7zz t -pwrong '" + archive.string() + "' >/dev/null 2>&1 </dev/null").Status, 0);
    // The technical listing (-slt) must name AES-256 as the method.
    EXPECT_EQ(RunShell("7zz l -slt '-p" + c.Password + "' '" + archive.string() + "' | grep -q 'AES-256'").Status, 0)
        << "AES-256";
}

// A password with a blank and non-ASCII characters works with the built-in archiver. For rar, a
// blank makes the cycle fail before anything starts.
INSTANTIATE_TEST_SUITE_P(
    Archivers, ArchivePasswordTest,
    testing::Values(TSecretCase{"Rar", "rar", "S3cret-word", ""},
                    TSecretCase{"BuiltIn", "zip", "S3cret 密码", ""},
                    TSecretCase{"RarRefusesABlank", "rar", "two words", "cannot hold blanks"}),
    [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- volumes

struct TVolumeCase {
    const char* Name;
    // The smallest nonzero value offered is 300000 bytes.
    long long ServerSize;    // SIZE offered; 0: aiosmtpd's default (32 MiB)
    // Given in MiB: the cases pair "1" with a limit of 1048576 bytes, which is 1 × 1024 × 1024.
    std::string MaxMailSize; // section Option; empty: not set
    std::size_t BackupBytes;
    int RefuseAfter;         // the server refuses mails after this many; 0: none
    // Applied to each mail's raw size as received, headers and encoding included.
    std::size_t Limit;       // what every mail must stay within
};
void PrintTo(const TVolumeCase& c, std::ostream* os) { *os << c.Name; }

class VolumeCycleTest : public ArchiveCycleTest, public testing::WithParamInterface<TVolumeCase> {};

TEST_P(VolumeCycleTest, SendsPartsThatJoinToTheArchive) {
    const TVolumeCase& c = GetParam();
    // Incompressible, so the archive is as large as the backup.
    std::string backup(c.BackupBytes, '\0');
    std::mt19937 random(13);
    for (char& b : backup) b = static_cast<char>(random());
    std::ofstream(Dir / "backup" / "pubs.bak", std::ios::binary) << backup;
    TTdsTestServer database;
    TSmtpSpoolServer smtp({.SizeLimit = c.ServerSize, .RefuseDataAfter = c.RefuseAfter});
    WriteConfig(smtp.Port(), "secret", "backup@example.com",
                "SmtpSecurity=none\r\n" + (c.MaxMailSize.empty() ? "" : "MaxMailSize=" + c.MaxMailSize + "\r\n"));
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    const std::vector<fs::path> archives = Archives(1);
    ASSERT_EQ(archives.size(), 1u);
    // Left by an earlier send of a larger set: a stale part goes with the rest.
    for (std::size_t n = 1; n <= 20 && c.RefuseAfter == 0; ++n)
        std::ofstream(VolumeName(archives[0].string(), n)) << "stale part";
    RunMailStep();
    const std::string name = archives[0].filename().string();
    const std::vector<TSpooledMessage> mails = smtp.Messages();

    // After RefuseAfter accepted mails, the server refuses the rest. The archive and all its
    // volumes are kept, and the log states how many volumes were sent out of how many.
    if (c.RefuseAfter > 0) {
        ASSERT_EQ(Errors.size(), 1u);
        ASSERT_EQ(mails.size(), static_cast<std::size_t>(c.RefuseAfter));
        EXPECT_TRUE(fs::exists(archives[0])) << "kept after a refused volume";
        std::size_t parts = 0;
        while (fs::exists(VolumeName(archives[0].string(), parts + 1))) ++parts;
        EXPECT_GT(parts, 1u) << "every volume kept";
        EXPECT_TRUE(Contains(LogTexts(), "已发送的分卷：1/" + std::to_string(parts)));
        EXPECT_FALSE(Cycle->mailSent);
        EXPECT_TRUE(Cycle->UpdateTimer.Enabled());
        return;
    }
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_GT(mails.size(), 1u);
    const std::string count = std::to_string(mails.size());
    // Each part's subject is the single-mail subject followed by " (n/count)".
    const std::string subject = "备份" + name + " " + AnsiToUtf8(TBackupCycle::ShortDate(ToLocal(Loop->Now())));
    std::string joined;
    for (std::size_t n = 1; n <= mails.size(); ++n) {
        const TSpooledMessage& mail = mails[n - 1];
        const std::string part = std::to_string(n) + "/" + count;
        EXPECT_EQ(mail.Subject, subject + " (" + part + ")");
        EXPECT_NE(AnsiToUtf8Lenient(mail.Body).find("分卷 " + part), std::string::npos) << mail.Body;
        EXPECT_EQ(mail.FileName, VolumeName(name, n));
        EXPECT_LE(mail.Raw.size(), c.Limit);
        joined += mail.Attachment;
    }
    // Joined, the parts are the archive again: its backup comes out byte for byte.
    const fs::path rejoined = Dir / "joined.zip";
    std::ofstream(rejoined, std::ios::binary) << joined;
    // 7zz extracts the rejoined archive into an out folder inside Dir.
    ASSERT_EQ(RunShell("cd '" + Dir.string() + "' && 7zz e -y -oout joined.zip >/dev/null").Status, 0);
    EXPECT_TRUE(Slurp(Dir / "out" / "pubs.bak") == backup);
    EXPECT_TRUE(fs::is_empty(Dir / "bak")) << "the archive and its volumes deleted once all were sent";
    // The whole set of volumes produces one success log line, not one line per part.
    EXPECT_EQ(CountLog("邮件成功发送给ops@example.com"), 1);
}

// When the server offers 2000000 bytes and MaxMailSize is 1 MiB, the smaller value, 1048576,
// applies. A server SIZE of 0 leaves aiosmtpd's own limit, so MaxMailSize decides.
INSTANTIATE_TEST_SUITE_P(
    Limits, VolumeCycleTest,
    testing::Values(TVolumeCase{"ServerSize", 300000, "", 1000000, 0, 300000},
                    TVolumeCase{"MaxMailSizeBelowTheServers", 0, "1", 1200000, 0, 1048576},
                    TVolumeCase{"SmallerOfBoth", 2000000, "1", 1200000, 0, 1048576},
                    TVolumeCase{"RefusedMidway", 300000, "", 1000000, 1, 300000}),
    [](const auto& test) { return std::string(test.param.Name); });

// Within the limit: one archive, one mail, as without one.
TEST_F(ArchiveCycleTest, AnArchiveThatFitsGoesWhole) {
    // Under a 300000-byte server limit, the usual small backup is sent as one mail. The log equals
    // the typical day's log exactly, so no volume lines appear.
    TTdsTestServer database;
    TSmtpSpoolServer smtp({.SizeLimit = 300000});
    WriteConfig(smtp.Port());
    AddDueTask(database);
    StartLoop();
    RunToMailTimer();
    ASSERT_EQ(Archives(1).size(), 1u);
    RunMailStep();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_EQ(LogTexts(), TypicalDayLog(smtp.Messages()[0].FileName));
}

} // namespace
