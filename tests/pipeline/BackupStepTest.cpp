// The database backup step through the real ODBC/FreeTDS path against the TDS
// test server, on the simulated loop; and its pure pieces (name list, statement).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupStepFixture.h"
#include "tests/peers/TdsTestServer.h"

using namespace std::chrono;

namespace {

// ---- the name list

struct TSplitCase {
    // Case label, which also becomes the instance name, so it must stay a valid identifier of
    // letters and digits.
    const char* Name;
    // Input in UTF-8; the test converts it to the ANSI code page before splitting, so multibyte
    // names are split as code page bytes.
    std::string Text;
    // Expected names in order, in UTF-8; an empty vector means the text yields no name at all.
    std::vector<std::string> Names;
};

// Taken together, the cases show that each comma closes one name, even an empty one, while the
// trimmed text after the last comma is added only when it is not empty. For example, "a,b,," gives
// a, b and one empty name, because the text after the final comma is empty and is dropped.
// Trimming removes blanks and control characters (\t, \r, \n, \x01, \x1f) at both ends of a name
// but keeps blanks inside it.
const TSplitCase SplitCases[] = {
    {"Single", "pubs", {"pubs"}},
    {"BlankAfterComma", "a, b", {"a", "b"}},
    {"TwoCommasGiveAnEmptyName", "a,,b", {"a", "", "b"}},
    {"TrailingCommaAddsNothing", "a,b,", {"a", "b"}},
    {"TrailingBlanksAddNothing", "a, ", {"a"}},
    {"TwoTrailingCommasGiveOneEmptyName", "a,b,,", {"a", "b", ""}},
    {"LeadingCommaGivesAnEmptyName", ",a", {"", "a"}},
    {"EmptyGivesNoName", "", {}},
    {"BlanksOnlyGiveNoName", "  ", {}},
    {"ControlCharactersTrimmed", "\ta \r\n,\x01 b\x1f", {"a", "b"}},
    {"InnerBlanksKept", " my db , x", {"my db", "x"}},
    {"ChineseNames", "销售库, 财务", {"销售库", "财务"}},
};

// Value-parameterized suite with no state of its own; each row of SplitCases runs once.
class DatabaseNames : public testing::TestWithParam<TSplitCase> {};

TEST_P(DatabaseNames, SplitAtCommasAndTrimmed) {
    std::vector<std::string> names;
    // Names come back as AnsiString and are converted to UTF-8, so that the comparison with the
    // table is made in one encoding.
    for (const AnsiString& n : TBackupPipeline::SplitDatabaseNames(Utf8ToAnsi(GetParam().Text)))
        names.push_back(AnsiToUtf8(n));
    EXPECT_EQ(names, GetParam().Names);
}

// The lambda names each instance after its Name field, e.g.
// BackupStep/DatabaseNames.SplitAtCommasAndTrimmed/Single, so a failing row is easy to find.
INSTANTIATE_TEST_SUITE_P(BackupStep, DatabaseNames, testing::ValuesIn(SplitCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---- the statement

struct TStatementCase {
    // Instance name of the row; must be an identifier.
    const char* Name;
    std::string Database;
    // Server-side folder; the expected statement joins it to the file name with the folder's own
    // separator, a backslash for D:\bak and a slash for /var/opt/mssql/backup.
    std::string Folder;
    std::string Statement; // UTF-8
};

// The expectations fix the escaping rules. A single quote is doubled inside every quoted literal
// (the name check, the disk path and the backup name). A closing bracket is doubled only inside
// the [..] identifier. The double blanks in "TO  DISK" and after "WITH" must stay, because the
// comparison is byte for byte. An empty name is not refused: it gives [] and the file ".bak".
const TStatementCase StatementCases[] = {
    {"Plain", "pubs", "D:\\bak",
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"QuoteDoubledInEveryLiteral", "o'brien", "D:\\bak",
     "if exists (select name From master.dbo.sysdatabases where name='o''brien') BACKUP DATABASE [o'brien] TO  DISK = "
     "N'D:\\bak\\o''brien.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'o''brien 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"BracketDoubledInsideBrackets", "a]b", "D:\\bak",
     "if exists (select name From master.dbo.sysdatabases where name='a]b') BACKUP DATABASE [a]]b] TO  DISK = "
     "N'D:\\bak\\a]b.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'a]b 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    // 乚 is 0x81 0x5D in code page 936: its second byte is no bracket.
    {"SecondByteLikeABracketIsNoBracket", "乚库", "E:\\备份",
     "if exists (select name From master.dbo.sysdatabases where name='乚库') BACKUP DATABASE [乚库] TO  DISK = "
     "N'E:\\备份\\乚库.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'乚库 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"QuoteInFolderDoubled", "pubs", "D:\\bob's",
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bob''s\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"LinuxServerFolder", "pubs", "/var/opt/mssql/backup",
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'/var/opt/mssql/backup/pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"EmptyName", "", "D:\\bak",
     "if exists (select name From master.dbo.sysdatabases where name='') BACKUP DATABASE [] TO  DISK = "
     "N'D:\\bak\\.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N' 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
};

// Parameter-only suite over StatementCases.
class BackupStatement : public testing::TestWithParam<TStatementCase> {};

TEST_P(BackupStatement, ByteForByte) {
    const TStatementCase& c = GetParam();
    // Compared as ANSI bytes, not as UTF-8, so a double-byte character whose second byte equals
    // ']' would show up as wrongly doubled.
    EXPECT_EQ(TBackupPipeline::BackupStatement(Utf8ToAnsi(c.Database), Utf8ToAnsi(c.Folder)), Utf8ToAnsi(c.Statement));
}

// Same naming scheme as the name-list suite.
INSTANTIATE_TEST_SUITE_P(BackupStep, BackupStatement, testing::ValuesIn(StatementCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---- the options of section Database in the statement, every combination

struct TOptionCase {
    const char* Name;
    // Mapped one to one onto the BackupChecksum, BackupCopyOnly and BackupCompression fields of
    // TCycleOptions.
    bool Checksum, CopyOnly, Compression;
    std::string Statement; // UTF-8
};

// Eight rows, one for each of the 2^3 combinations. Each enabled option is appended after NOFORMAT
// as ", OPTION", always in the order CHECKSUM, COPY_ONLY, COMPRESSION, whichever subset is on.
// With none on, the statement equals the plain two-argument one.
const TOptionCase OptionCases[] = {
    {"NoneOn", false, false, false,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT"},
    {"Checksum", true, false, false,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM"},
    {"CopyOnly", false, true, false,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, COPY_ONLY"},
    {"Compression", false, false, true,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, COMPRESSION"},
    {"ChecksumCopyOnly", true, true, false,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM, COPY_ONLY"},
    {"ChecksumCompression", true, false, true,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM, COMPRESSION"},
    {"CopyOnlyCompression", false, true, true,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, COPY_ONLY, COMPRESSION"},
    {"AllThree", true, true, true,
     "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  DISK = "
     "N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM, COPY_ONLY, COMPRESSION"},
};

// Parameter-only suite over OptionCases.
class StatementOptions : public testing::TestWithParam<TOptionCase> {};

TEST_P(StatementOptions, StandAfterTheStatementsOwnOnesInOneOrder) {
    const TOptionCase& c = GetParam();
    // A fresh TCycleOptions per case, so no setting carries over from another row.
    TCycleOptions options;
    options.BackupChecksum = c.Checksum;
    options.BackupCopyOnly = c.CopyOnly;
    options.BackupCompression = c.Compression;
    // The checks after the backup change nothing in it.
    options.BackupVerify = true;
    options.BackupRestoreTest = true;
    // The name and folder are ASCII, so they pass unchanged as AnsiString, and only the result
    // needs converting back to UTF-8.
    EXPECT_EQ(AnsiToUtf8(TBackupPipeline::BackupStatement("pubs", "D:\\bak", options)), c.Statement);
}

// Same naming scheme as the suites above.
INSTANTIATE_TEST_SUITE_P(BackupStep, StatementOptions, testing::ValuesIn(OptionCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---- the step against the test server

// The statements of a verified backup.
struct TCheckedStatementCase {
    // Instance name; must be an identifier.
    const char* Name;
    std::string Database;
    std::string Folder;
    // Passed as the third argument to both BackupStatement and VerifyStatement, so one flag drives
    // both statements.
    bool Checksum;
    std::string Backup; // the backup statement's tail from its WITH clause
    // The full verify statement: " WITH CHECKSUM" is added only when Checksum is set, and the
    // path's quotes are doubled as in the backup statement.
    std::string Verify;
};

// The rows cover the checksum flag on and off, quote doubling in both the name and the folder, and
// a slash-separated folder with a multibyte name.
const TCheckedStatementCase CheckedStatementCases[] = {
    {"WithoutChecksum", "pubs", "D:\\bak", false, " WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT",
     "RESTORE VERIFYONLY FROM DISK = N'D:\\bak\\pubs.bak'"},
    {"WithChecksum", "pubs", "D:\\bak", true,
     " WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM",
     "RESTORE VERIFYONLY FROM DISK = N'D:\\bak\\pubs.bak' WITH CHECKSUM"},
    {"QuotesDoubledInThePath", "o'brien", "D:\\bob's", true,
     " WITH  INIT ,  NOUNLOAD ,  NAME = N'o''brien 备份',  NOSKIP ,  STATS = 10,  NOFORMAT, CHECKSUM",
     "RESTORE VERIFYONLY FROM DISK = N'D:\\bob''s\\o''brien.bak' WITH CHECKSUM"},
    {"LinuxServerFolder", "销售库", "/var/opt/mssql/backup", false,
     " WITH  INIT ,  NOUNLOAD ,  NAME = N'销售库 备份',  NOSKIP ,  STATS = 10,  NOFORMAT",
     "RESTORE VERIFYONLY FROM DISK = N'/var/opt/mssql/backup/销售库.bak'"},
};

// Parameter-only suite over CheckedStatementCases.
class CheckedStatements : public testing::TestWithParam<TCheckedStatementCase> {};

TEST_P(CheckedStatements, VerifyReadsTheFileTheBackupWrote) {
    const TCheckedStatementCase& c = GetParam();
    const std::string backup = AnsiToUtf8(
        TBackupPipeline::BackupStatement(Utf8ToAnsi(c.Database), Utf8ToAnsi(c.Folder), c.Checksum));
    // The first " WITH " is the one after the disk literal, since no name or folder in these rows
    // contains it; only the tail from there is compared.
    const std::size_t with = backup.find(" WITH ");
    ASSERT_NE(with, std::string::npos) << backup;
    EXPECT_EQ(backup.substr(with), c.Backup);
    const std::string verify = AnsiToUtf8(
        TBackupPipeline::VerifyStatement(Utf8ToAnsi(c.Database), Utf8ToAnsi(c.Folder), c.Checksum));
    EXPECT_EQ(verify, c.Verify);
    // Both name the same file.
    const std::string file = verify.substr(std::string("RESTORE VERIFYONLY FROM DISK = ").size(),
                                           verify.find(".bak'") + 5 - std::string("RESTORE VERIFYONLY FROM DISK = ").size());
    // The extracted file is the quoted N'...' literal up to and including the quote after ".bak".
    // The prefix "RESTORE VERIFYONLY FROM DISK = " is 31 characters long, and adding 5 to the
    // position of ".bak'" takes in the dot through the quote. For pubs this yields
    // N'D:\bak\pubs.bak', which must sit between "TO  DISK = " and " WITH" in the backup
    // statement.
    EXPECT_NE(backup.find("TO  DISK = " + file + " WITH"), std::string::npos) << backup;
}

// Same naming scheme as the suites above.
INSTANTIATE_TEST_SUITE_P(BackupStep, CheckedStatements, testing::ValuesIn(CheckedStatementCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// Expected plain statement in UTF-8 for the step tests, which compare against what the server
// received; the folder defaults to the D:\bak used by DueTask's task rows unless a test sets
// another.
std::string Statement(const std::string& db, const std::string& folder = "D:\\bak") {
    return AnsiToUtf8(TBackupPipeline::BackupStatement(Utf8ToAnsi(db), Utf8ToAnsi(folder)));
}

// Three names, separated by a comma with a blank and a comma without one, exercise the split
// inside the real step. Each must reach the server as its own statement, in list order.
TEST_F(BackupStep, BacksUpEachDatabaseOnItsOwnConnectionAndArmsTheArchiveStep) {
    TTdsTestServer server;
    TTaskRow t = DueTask(server);
    t.BakDBName = "pubs, northwind,销售库";
    t.BakFilePath = "D:\\bak";
    t.RarTimeAfter = 30;
    AddTask(t);
    RunCycleStart();

    EXPECT_EQ(server.Statements(),
              (std::vector<std::string> {
                  "if exists (select name From master.dbo.sysdatabases where name='pubs') BACKUP DATABASE [pubs] TO  "
                  "DISK = N'D:\\bak\\pubs.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'pubs 备份',  NOSKIP ,  STATS = 10,  "
                  "NOFORMAT",
                  "if exists (select name From master.dbo.sysdatabases where name='northwind') BACKUP DATABASE "
                  "[northwind] TO  DISK = N'D:\\bak\\northwind.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'northwind 备份',"
                  "  NOSKIP ,  STATS = 10,  NOFORMAT",
                  "if exists (select name From master.dbo.sysdatabases where name='销售库') BACKUP DATABASE [销售库] "
                  "TO  DISK = N'D:\\bak\\销售库.bak' WITH  INIT ,  NOUNLOAD ,  NAME = N'销售库 备份',  NOSKIP ,  "
                  "STATS = 10,  NOFORMAT"}));
    const auto logins = server.Logins();
    // Four logins: one for the step's own connection plus one for each of the three statements.
    ASSERT_EQ(logins.size(), 4u) << "the step's connection and one per statement";
    for (const TTdsEvent& login : logins) {
        EXPECT_EQ(login["user"], "sa");
        EXPECT_EQ(login["password"], "secret");
        EXPECT_EQ(login["database"], "master");
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string> {
                              "开始执行[夜间备份]任务...",
                              "正在连接数据库[master]...",
                              "数据库连接成功",
                              "正在备份[pubs]数据库...",
                              "数据库[pubs]备份完毕！",
                              "正在备份[northwind]数据库...",
                              "数据库[northwind]备份完毕！",
                              "正在备份[销售库]数据库...",
                              "数据库[销售库]备份完毕！",
                          }));
    // Each database is followed by a 2-second pause, so three databases take at least 6 seconds
    // from StepStart.
    EXPECT_GE(Loop->Now() - StepStart, seconds(6)) << "2 seconds after each database";
    EXPECT_TRUE(Pipeline->bakDone);
    EXPECT_TRUE(Pipeline->dbReady);
    EXPECT_FALSE(Pipeline->Ado_Cnt.Connected());
    EXPECT_FALSE(Pipeline->backupTimer.Enabled());
    EXPECT_FALSE(Pipeline->UpdateTimer.Enabled());
    EXPECT_TRUE(Pipeline->rarTimer.Enabled());
    // RarTimeAfter is in seconds and the interval in milliseconds: 30 × 1000 = 30000.
    EXPECT_EQ(Pipeline->rarTimer.Interval(), 30000u);
    // The archive step is armed relative to the end of the backup step, not to the scan.
    EXPECT_EQ(Loop->DueTime(Pipeline->rarTimer), Loop->Now() + seconds(30));
    // The connection text puts Password before User ID and always names master as the catalog,
    // whatever the backup list holds.
    EXPECT_EQ(AnsiToUtf8(Pipeline->DBConnStr), "Provider=SQLOLEDB.1;Password=secret;Persist Security Info=True;"
                                               "User ID=sa;Initial Catalog=master;Data Source=" + server.DataSource());
    EXPECT_TRUE(Errors.empty());
}

// With "a,,b," the step sends three statements: a, an empty name and b. The trailing comma adds
// none.
TEST_F(BackupStep, EmptyNameBetweenTwoCommasGivesEmptyBracketsAndAGuardThatFindsNothing) {
    TTdsTestServer server;
    TTaskRow t = DueTask(server);
    t.BakDBName = "a,,b,";
    AddTask(t);
    RunCycleStart();
    EXPECT_EQ(server.Statements(), (std::vector<std::string> {Statement("a"), Statement(""), Statement("b")}));
    // The empty name is logged with empty brackets exactly once, both before and after its backup.
    EXPECT_EQ(CountLog("正在备份[]数据库..."), 1);
    EXPECT_EQ(CountLog("数据库[]备份完毕！"), 1);
    EXPECT_TRUE(Errors.empty());
}

// The password holds ';', '=', a single quote and a double quote. These are characters that could
// end or split a field of the connection text, so the test checks that every login still carries
// the exact text.
TEST_F(BackupStep, PasswordWithSeparatorsReachesTheServerIntact) {
    TTdsTestServer server;
    TTaskRow t = DueTask(server);
    t.Password = "p;w=d '\"x";
    AddTask(t);
    RunCycleStart();
    // The message streams Errors.front(), which is evaluated only when the assertion fails, i.e.
    // only when Errors is not empty.
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    for (const TTdsEvent& login : server.Logins())
        EXPECT_EQ(login["password"], "p;w=d '\"x");
    EXPECT_EQ(server.Statements(), std::vector<std::string> {Statement("pubs")});
}

// The scan comes at +60 s and the backup timer then ticks once a second. In 65 s that gives
// attempts at +61 through +65, five in all, each logged and reported without a success line.
TEST_F(BackupStep, RefusedLoginIsTriedEverySecondAndReportedEachTime) {
    TTdsTestServer server({.RefuseLogin = true});
    TTaskRow t = DueTask(server);
    AddTask(t);
    Start(Anchor);
    Loop->RunFor(seconds(60 + 5)); // the scan and five backup ticks
    EXPECT_EQ(CountLog("正在连接数据库[master]..."), 5);
    EXPECT_EQ(CountLog("数据库连接成功"), 0);
    ASSERT_EQ(Errors.size(), 5u);
    for (const std::string& e : Errors)
        EXPECT_NE(e.find("Login failed"), std::string::npos) << e;
    EXPECT_FALSE(Pipeline->bakDone);
    // After a refused login the backup timer stays enabled and the scheduler's timer stays off, so
    // the step keeps retrying.
    EXPECT_TRUE(Pipeline->backupTimer.Enabled());
    EXPECT_FALSE(Pipeline->UpdateTimer.Enabled());
    EXPECT_FALSE(Pipeline->rarTimer.Enabled());
    EXPECT_TRUE(server.Statements().empty());
}

// The first attempt comes one tick after the scan. The loop stops as soon as the backup timer
// turns off, which must happen exactly 10 minutes after the first attempt.
TEST_F(BackupStep, ConnectionFailingForTenMinutesAbandonsTheCycle) {
    TTdsTestServer server({.RefuseLogin = true});
    TTaskRow t = DueTask(server);
    AddTask(t);
    Start(Anchor);
    Loop->RunFor(seconds(60));
    const TTimePoint firstAttempt = Loop->Now() + seconds(1);
    Loop->RunUntil([&] { return !Pipeline->backupTimer.Enabled(); }, minutes(11));
    EXPECT_FALSE(Pipeline->backupTimer.Enabled());
    EXPECT_EQ(Loop->Now() - firstAttempt, minutes(10));
    // 601 errors means one attempt per second from the first attempt (0 s) through 600 s
    // inclusive.
    EXPECT_EQ(Errors.size(), 601u) << "every attempt reported";
    EXPECT_TRUE(Pipeline->UpdateTimer.Enabled()) << "the scheduler is live again";
    EXPECT_FALSE(Pipeline->rarTimer.Enabled());
    EXPECT_FALSE(Pipeline->bakDone);
}

// The rule fails only the statement containing "[northwind]". pubs succeeds, and the third name,
// master, must never be sent.
TEST_F(BackupStep, FailingStatementEndsTheCycleAndTheSchedulerGoesOn) {
    TTdsTestServer server({.Rules = {{.Match = "[northwind]",
                                      .ErrorNumber = 3201,
                                      .ErrorMessage = "Cannot open backup device 'D:\\bak\\northwind.bak'. "
                                                      "Operating system error 3(The system cannot find the path "
                                                      "specified.)."}}});
    TTaskRow t = DueTask(server);
    t.BakDBName = "pubs,northwind,master";
    AddTask(t);
    RunCycleStart();

    EXPECT_EQ(server.Statements(), (std::vector<std::string> {Statement("pubs"), Statement("northwind")}));
    const std::vector<std::string> log = LogTexts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "数据库[pubs]备份完毕！");
    // The log stops at the line announcing northwind, with no completion line after it.
    EXPECT_EQ(log.back(), "正在备份[northwind]数据库...");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("Cannot open backup device"), std::string::npos) << Errors[0];
    // Two databases were handled before the failure (pubs done, northwind started), at 2 seconds
    // each, which gives at least 4 seconds.
    EXPECT_GE(Loop->Now() - StepStart, seconds(4));
    // bakDone is set even when the step fails, so RunCycleStart's wait ends and the cycle is
    // closed.
    EXPECT_TRUE(Pipeline->bakDone);
    EXPECT_TRUE(Pipeline->dbReady);
    EXPECT_FALSE(Pipeline->Ado_Cnt.Connected());
    EXPECT_FALSE(Pipeline->backupTimer.Enabled());
    EXPECT_FALSE(Pipeline->rarTimer.Enabled());
    EXPECT_TRUE(Pipeline->UpdateTimer.Enabled()) << "one bad night must not stop later backups";
    // The scheduler's next scan is due one minute after the failed step ended.
    EXPECT_EQ(Loop->DueTime(Pipeline->UpdateTimer), Loop->Now() + seconds(60));
}

// A's RarTimeAfter of 0 ends its cycle right after the backup, so B can come due at a later scan.
// B copies A's row but clears ServerName.
TEST_F(BackupStep, TaskWithoutServerNeverUsesAnEarlierTasksConnection) {
    TTdsTestServer server;
    TTaskRow first = DueTask(server);
    first.Name = "A";
    first.RarTimeAfter = 0; // ends the cycle after the backup step
    AddTask(first);
    TTaskRow second = first;
    second.Name = "B";
    second.ServerName = "";
    second.BakDBName = "northwind";
    second.RarTimeAfter = 20;
    // B is due in the minute of Anchor plus 125 s; with the noon anchor that is 12:02.
    const TLocalDateTime later = ToLocal(Anchor + seconds(120 + 5));
    second.Hour = later.Hour;
    second.Minute = later.Minute;
    AddTask(second);
    Start(Anchor);
    // The scans after A's cycle come at +123 s, +183 s, ...: one of them falls in B's minute.
    Loop->RunUntil([&] { return CountLog("开始执行[B]") == 1 && Pipeline->bakDone; }, minutes(4));

    // Only A's pubs statement reaches the server; B's northwind never does.
    EXPECT_EQ(server.Statements(), std::vector<std::string> {Statement("pubs")});
    // B's start line is the last log line, so no connect attempt is logged for B.
    EXPECT_EQ(LogTexts().back(), "开始执行[B]任务...");
    EXPECT_TRUE(Pipeline->rarTimer.Enabled());
    // The archive interval is B's own 20 s (20000 ms), not A's.
    EXPECT_EQ(Pipeline->rarTimer.Interval(), 20000u);
    EXPECT_TRUE(Errors.empty());
}

// The [Database] section turns on BackupChecksum and BackupVerify, so each backup is written with
// CHECKSUM and read back with VERIFYONLY … WITH CHECKSUM.
TEST_F(VerifiedBackupStep, EachBackupIsWrittenWithChecksumAndReadBack) {
    UseDatabaseSettings("BackupChecksum=1\nBackupVerify=1\n");
    TTdsTestServer server;
    TTaskRow t = DueTask(server);
    t.BakDBName = "pubs,销售库";
    AddTask(t);
    RunCycleStart();

    ASSERT_TRUE(Errors.empty()) << Errors.front();
    const auto backup = [](const char* db) {
        return AnsiToUtf8(TBackupPipeline::BackupStatement(Utf8ToAnsi(db), Utf8ToAnsi("D:\\bak"), true));
    };
    const auto verify = [](const char* db) {
        return AnsiToUtf8(TBackupPipeline::VerifyStatement(Utf8ToAnsi(db), Utf8ToAnsi("D:\\bak"), true));
    };
    // Backup and verify alternate per database, in list order: pubs' verify comes before 销售库's
    // backup.
    EXPECT_EQ(server.Statements(),
              (std::vector<std::string> {backup("pubs"), verify("pubs"), backup("销售库"), verify("销售库")}));
    EXPECT_EQ(LogTexts(), (std::vector<std::string> {
                              "开始执行[夜间备份]任务...",
                              "正在连接数据库[master]...",
                              "数据库连接成功",
                              "正在备份[pubs]数据库...",
                              "数据库[pubs]备份完毕！",
                              "正在校验[pubs]备份...",
                              "[pubs]备份校验通过",
                              "正在备份[销售库]数据库...",
                              "数据库[销售库]备份完毕！",
                              "正在校验[销售库]备份...",
                              "[销售库]备份校验通过",
                          }));
    EXPECT_TRUE(Pipeline->rarTimer.Enabled()) << "a verified backup goes on to the archive step";
}

// Only BackupVerify is on. The rule fails every statement containing VERIFYONLY, so the first
// verify (for pubs) fails and northwind is never backed up.
TEST_F(VerifiedBackupStep, FailedVerificationEndsTheCycleBeforeTheArchive) {
    UseDatabaseSettings("BackupVerify=1\n");
    const std::string damaged = "The media family on device 'D:\\bak\\pubs.bak' is incorrectly formed. "
                                "SQL Server cannot process this media family.";
    TTdsTestServer server({.Rules = {{.Match = "VERIFYONLY", .ErrorNumber = 3241, .ErrorMessage = damaged,
                                      .Terminate = false}}});
    TTaskRow t = DueTask(server);
    t.BakDBName = "pubs,northwind";
    AddTask(t);
    RunCycleStart();

    EXPECT_EQ(server.Statements(),
              (std::vector<std::string> {Statement("pubs"),
                                         AnsiToUtf8(TBackupPipeline::VerifyStatement("pubs", "D:\\bak", false))}))
        << "without BackupChecksum the backup statement is the plain one";
    // The log ends at the pubs verify line, with no pass line after it.
    EXPECT_EQ(LogTexts().back(), "正在校验[pubs]备份...");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("incorrectly formed"), std::string::npos) << Errors[0];
    EXPECT_FALSE(Pipeline->rarTimer.Enabled()) << "nothing of a damaged backup is archived or mailed";
    EXPECT_TRUE(Pipeline->UpdateTimer.Enabled()) << "the scheduler is live again";
}

// No task is needed here, so the loop starts at the real clock time, and ExecuteSQL is called
// directly with a connection text built for the test server.
TEST_F(BackupStep, ExecuteSqlTellsWhetherRowsWereAffected) {
    TTdsTestServer server({.Rules = {{.Match = "UPDATE", .Rows = 3}, {.Match = "DELETE", .Rows = 0}}});
    Start(system_clock::now());
    Pipeline->DBConnStr = BuildConnectionText("pw", "sa", "master", server.DataSource());
    // The rule reports 3 rows for UPDATE, and the call returns true.
    EXPECT_TRUE(Pipeline->ExecuteSQL("UPDATE t SET a = 1"));
    // Zero affected rows give false even though the statement succeeded.
    EXPECT_FALSE(Pipeline->ExecuteSQL("DELETE FROM t"));
    // No rule matches this statement, and the test expects false for it as well.
    EXPECT_FALSE(Pipeline->ExecuteSQL("BACKUP DATABASE x TO DISK = 'y'"));
    // All three calls reach the server, whatever each returned.
    EXPECT_EQ(server.Statements().size(), 3u);
}

} // namespace
