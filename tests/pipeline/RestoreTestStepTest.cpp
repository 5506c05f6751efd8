// "*" in the database list and the restore test: their statements byte for
// byte, the catalogue's rows that "*" keeps, whose a scratch database is; and
// the backup step and a whole cycle against the TDS test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupStepFixture.h"
#include "pipeline/FailureNotice.h"
#include "pipeline/RestoreTest.h"
#include "pipeline/UserDatabases.h"
#include "tests/pipeline/CycleFixture.h"

namespace {

using namespace std::chrono;

// Converts UTF-8 to UTF-16 by way of the ANSI code page, so a cell holds only what that code page
// can carry. The result is the same form the server hands back.
std::u16string U16(const std::string& utf8) { return AnsiToUtf16(Utf8ToAnsi(utf8)); }

// A result set of text cells; "NULL" stands for NULL.
TQueryResult Result(std::vector<AnsiString> columns, const std::vector<std::vector<std::string>>& rows) {
    // Builds a query result from text. Rows are not checked against the number of columns. A cell
    // of exactly "NULL" becomes nullopt, so these tests cannot produce a text cell that holds the
    // word NULL.
    TQueryResult r;
    r.Columns = std::move(columns);
    for (const auto& row : rows) {
        std::vector<std::optional<std::u16string>> cells;
        for (const std::string& cell : row)
            cells.push_back(cell == "NULL" ? std::nullopt : std::optional<std::u16string>(U16(cell)));
        r.Rows.push_back(std::move(cells));
    }
    return r;
}

// ---- the statements

struct TRestoreStatementCase {
    // Becomes the test's name suffix through the INSTANTIATE lambda, so it must be a valid gtest
    // name.
    const char* Name;
    std::string Database;
    std::string Folder;
    std::vector<TBackupFileEntry> Files;
    // When true, CHECKSUM is put before RECOVERY in the restore statement, as the second case
    // shows.
    bool Checksum;
    std::string FileList, Restore, CheckDb, Drop, FilesQuery; // UTF-8
};

// The cases show the rules. The backup file is <folder><sep><db>.bak, where the separator follows
// the folder's style. Each logical file is moved to <scratch>_<n> in list order. The first D file
// gets .mdf, later D files get .ndf, L files get .ldf, and S files get no extension. A ' is
// doubled inside N'...' literals, a ] is doubled inside [...] names, and a ' inside brackets is
// left as it is. For example, o'b]x becomes [quorvel_restoretest_o'b]]x] as a name but
// N'...o''b]x' as a literal.
const TRestoreStatementCase RestoreStatementCases[] = {
    {"DataAndLog", "pubs", "D:\\bak", {{"pubs", "D"}, {"pubs_log", "L"}}, false,
     "RESTORE FILELISTONLY FROM DISK = N'D:\\bak\\pubs.bak'",
     "RESTORE DATABASE [quorvel_restoretest_pubs] FROM DISK = N'D:\\bak\\pubs.bak' WITH "
     "MOVE N'pubs' TO N'D:\\bak\\quorvel_restoretest_pubs_1.mdf', "
     "MOVE N'pubs_log' TO N'D:\\bak\\quorvel_restoretest_pubs_2.ldf', RECOVERY",
     "DBCC CHECKDB ([quorvel_restoretest_pubs]) WITH NO_INFOMSGS", "DROP DATABASE [quorvel_restoretest_pubs]",
     "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'quorvel_restoretest_pubs')"},
    {"QuotesDoubledEverywhere", "o'b]x", "/var/opt/mssql/bob's",
     {{"o'b", "D"}, {"more", "D"}, {"docs", "S"}, {"log", "L"}}, true,
     "RESTORE FILELISTONLY FROM DISK = N'/var/opt/mssql/bob''s/o''b]x.bak'",
     "RESTORE DATABASE [quorvel_restoretest_o'b]]x] FROM DISK = N'/var/opt/mssql/bob''s/o''b]x.bak' WITH "
     "MOVE N'o''b' TO N'/var/opt/mssql/bob''s/quorvel_restoretest_o''b]x_1.mdf', "
     "MOVE N'more' TO N'/var/opt/mssql/bob''s/quorvel_restoretest_o''b]x_2.ndf', "
     "MOVE N'docs' TO N'/var/opt/mssql/bob''s/quorvel_restoretest_o''b]x_3', "
     "MOVE N'log' TO N'/var/opt/mssql/bob''s/quorvel_restoretest_o''b]x_4.ldf', CHECKSUM, RECOVERY",
     "DBCC CHECKDB ([quorvel_restoretest_o'b]]x]) WITH NO_INFOMSGS", "DROP DATABASE [quorvel_restoretest_o'b]]x]",
     "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'quorvel_restoretest_o''b]x')"},
    // 乚 is 0x81 0x5D in code page 936: its second byte is no bracket.
    {"ChineseNames", "乚库", "E:\\备份", {{"数据", "D"}, {"日志", "L"}}, false,
     "RESTORE FILELISTONLY FROM DISK = N'E:\\备份\\乚库.bak'",
     "RESTORE DATABASE [quorvel_restoretest_乚库] FROM DISK = N'E:\\备份\\乚库.bak' WITH "
     "MOVE N'数据' TO N'E:\\备份\\quorvel_restoretest_乚库_1.mdf', "
     "MOVE N'日志' TO N'E:\\备份\\quorvel_restoretest_乚库_2.ldf', RECOVERY",
     "DBCC CHECKDB ([quorvel_restoretest_乚库]) WITH NO_INFOMSGS", "DROP DATABASE [quorvel_restoretest_乚库]",
     "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'quorvel_restoretest_乚库')"},
};

class RestoreStatements : public testing::TestWithParam<TRestoreStatementCase> {};

TEST_P(RestoreStatements, ByteForByte) {
    const TRestoreStatementCase& c = GetParam();
    // The inputs go to ANSI and the outputs come back to UTF-8, so the comparison is on the bytes
    // the code page produces.
    const AnsiString db = Utf8ToAnsi(c.Database), folder = Utf8ToAnsi(c.Folder);
    // FILELISTONLY uses the real database name, because the .bak is named after it. Restore,
    // check, drop and the files query use the scratch name.
    const AnsiString scratch = ScratchDatabaseName(db);
    std::vector<TBackupFileEntry> files;
    for (const TBackupFileEntry& f : c.Files) files.push_back({Utf8ToAnsi(f.LogicalName), f.Type});
    EXPECT_EQ(AnsiToUtf8(FileListStatement(db, folder)), c.FileList);
    EXPECT_EQ(AnsiToUtf8(RestoreStatement(scratch, db, folder, files, c.Checksum)), c.Restore);
    EXPECT_EQ(AnsiToUtf8(CheckDbStatement(scratch)), c.CheckDb);
    EXPECT_EQ(AnsiToUtf8(DropStatement(scratch)), c.Drop);
    EXPECT_EQ(AnsiToUtf8(DatabaseFilesQuery(scratch)), c.FilesQuery);
}

INSTANTIATE_TEST_SUITE_P(RestoreTest, RestoreStatements, testing::ValuesIn(RestoreStatementCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// The prefix is 20 characters, so 128 x's are cut to 108, which makes 128 in all. 120 Chinese
// characters would make 140; they are cut to 108 whole characters, so the result is 128 UTF-16
// units and ends on a complete 库 rather than half of a two-byte ANSI character.
TEST(RestoreTest, ScratchNameIsCutToWholeCharactersWithinTheLimitOfANameOf128) {
    EXPECT_EQ(ScratchDatabaseName("pubs"), "quorvel_restoretest_pubs");
    const AnsiString longAscii = ScratchDatabaseName(AnsiString(128, 'x'));
    EXPECT_EQ(longAscii, "quorvel_restoretest_" + AnsiString(108, 'x'));
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "库";
    const std::u16string wide = AnsiToUtf16(ScratchDatabaseName(Utf8ToAnsi(chinese)));
    EXPECT_EQ(wide.size(), 128u);
    EXPECT_EQ(wide.back(), u'库');
}

// Cells are found by column header, not by position, so the extra FileGroupName column and its
// NULL are ignored.
TEST(RestoreTest, TheBackupsFilesAreReadByColumnName) {
    const TQueryResult list = Result({"LogicalName", "PhysicalName", "Type", "FileGroupName"},
                                     {{"销售", "D:\\data\\sales.mdf", "D", "PRIMARY"},
                                      {"销售_log", "D:\\data\\sales_log.ldf", "L", "NULL"}});
    EXPECT_EQ(BackupFileEntries(list),
              (std::vector<TBackupFileEntry>{{Utf8ToAnsi("销售"), "D"}, {Utf8ToAnsi("销售_log"), "L"}}));
    // An empty file list throws.
    EXPECT_THROW(BackupFileEntries(Result({"LogicalName", "Type"}, {})), Exception) << "no file";
    // So does a result with no LogicalName column.
    EXPECT_THROW(BackupFileEntries(Result({"Name", "Type"}, {{"a", "D"}})), Exception) << "no LogicalName";
}

struct TOwnerCase {
    const char* Name;
    std::vector<std::vector<std::string>> Files;
    TScratchOwner Owner;
};

const TOwnerCase OwnerCases[] = {
    {"NoSuchDatabase", {}, TScratchOwner::Absent},
    {"FilesOfOurRestore", {{"D:\\bak\\quorvel_restoretest_pubs_1.mdf"}, {"D:\\bak\\quorvel_restoretest_pubs_2.ldf"}},
     TScratchOwner::Ours},
    {"AsTheServerMayWriteThePath", {{"d:/BAK/Quorvel_RestoreTest_pubs_1.MDF"}, {"D:\\bak\\quorvel_restoretest_pubs_3"}},
     TScratchOwner::Ours},
    {"OneFileElsewhere", {{"D:\\bak\\quorvel_restoretest_pubs_1.mdf"}, {"D:\\data\\quorvel_restoretest_pubs_2.ldf"}},
     TScratchOwner::Foreign},
    {"AnotherDatabasesScratchFiles", {{"D:\\bak\\quorvel_restoretest_pubs_1_1.mdf"}}, TScratchOwner::Foreign},
    {"NoNumber", {{"D:\\bak\\quorvel_restoretest_pubs_.mdf"}}, TScratchOwner::Foreign},
    {"SomeonesOwnDatabase", {{"C:\\Program Files\\SQL\\DATA\\quorvel_restoretest_pubs.mdf"}}, TScratchOwner::Foreign},
    {"UnknownPath", {{"NULL"}}, TScratchOwner::Foreign},
};

class ScratchOwners : public testing::TestWithParam<TOwnerCase> {};

TEST_P(ScratchOwners, AreJudgedByTheFiles) {
    // Takes the sys.master_files rows of the scratch name, that name, and the backup folder.
    EXPECT_EQ(ScratchOwner(Result({"physical_name"}, GetParam().Files), "quorvel_restoretest_pubs", "D:\\bak"),
              GetParam().Owner);
}

INSTANTIATE_TEST_SUITE_P(RestoreTest, ScratchOwners, testing::ValuesIn(OwnerCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// The expected result shows which rows are kept. The system databases are dropped, MSDB too
// despite its case. So are rows whose state is not 0 (6, 1), snapshots (those with a
// source_database_id) and standby databases. A read-only database that is not on standby is kept.
// The sort ignores case (alpha, archive_ro, pubs, Zeta), and the Chinese name sorts last.
TEST(AllUserDatabases, TheCatalogueGivesOnlineUserDatabasesThatCanBeBackedUpInNameOrder) {
    TQueryResult catalogue =
        Result({"name", "state", "is_read_only", "is_in_standby", "source_database_id"},
               {{"master", "0", "0", "0", "NULL"},      {"tempdb", "0", "0", "0", "NULL"},
                {"model", "0", "0", "0", "NULL"},       {"MSDB", "0", "0", "0", "NULL"},
                {"pubs", "0", "0", "0", "NULL"},        {"Zeta", "0", "0", "0", "NULL"},
                {"offline", "6", "0", "0", "NULL"},     {"restoring", "1", "0", "0", "NULL"},
                {"pubs_snapshot", "0", "1", "0", "5"},  {"shipped_standby", "0", "1", "1", "NULL"},
                {"archive_ro", "0", "1", "0", "NULL"},  {"销售库", "0", "0", "0", "NULL"},
                {"alpha", "0", "0", "0", "NULL"}});
    // A name code page 936 has no characters for.
    catalogue.Rows.push_back({u"emoji\U0001F600", u"0", u"0", u"0", std::nullopt});
    const TUserDatabases found = UserDatabases(catalogue);
    EXPECT_EQ(found.Names, (std::vector<AnsiString>{"alpha", "archive_ro", "pubs", "Zeta", Utf8ToAnsi("销售库")}));
    // A name the ANSI code page cannot hold is not backed up; it is reported as UTF-8 in Unnamable
    // instead.
    EXPECT_EQ(found.Unnamable, std::vector<std::string>{"emoji😀"});
    // A catalogue without the needed columns throws.
    EXPECT_THROW(UserDatabases(Result({"name", "state"}, {})), Exception);
}

TEST(RestoreTest, TheStepIsNamedInTheRecordAndTheFailureNotice) {
    EXPECT_EQ(std::string(StepName(TCycleStep::RestoreTest)), "restore-test");
    // The record's step token round-trips through ParseStep.
    EXPECT_EQ(ParseStep("restore-test"), TCycleStep::RestoreTest);
    EXPECT_EQ(AnsiToUtf8(NoticeStepText(TCycleStep::RestoreTest)), "恢复测试");
    EXPECT_EQ(AnsiToUtf8(NoticeStepText(TCycleStep::Upload)), "上传到对象存储");
}

// ---- the step against the test server

TTdsDatabase Database(const std::string& name, std::vector<TTdsFile> files = {}) {
    // Only the name and files are set; every other field keeps its default, which is why read-only
    // is set afterwards.
    return {.Name = name, .Files = std::move(files)};
}

class AllUserDatabasesStep : public VerifiedBackupStep {};

// The list "*, -tempdata, extra" expands to the catalogue's user databases, removes tempdata, and
// appends extra even though the server has no such database. offline, pubs_snap and standby are
// left out by the catalogue rules.
TEST_F(AllUserDatabasesStep, StarIsReadFromTheCatalogueAtEachCycleAndLogged) {
    UseDatabaseSettings("BackupCopyOnly=1\nBackupCompression=1\n");
    TTdsServerOptions options;
    options.Databases = std::vector<TTdsDatabase>{
        Database("pubs"), Database("销售库"), Database("tempdata"), Database("archive_ro"),
        {.Name = "offline", .State = 6}, {.Name = "pubs_snap", .SnapshotOf = "pubs"},
        {.Name = "standby", .ReadOnly = true, .Standby = true}};
    (*options.Databases)[3].ReadOnly = true;
    TTdsTestServer server(options);
    TTaskRow t = DueTask(server);
    t.BakDBName = "*, -tempdata, extra";
    AddTask(t);
    RunCycleStart();

    ASSERT_TRUE(Errors.empty()) << Errors.front();
    TCycleOptions statementOptions;
    statementOptions.BackupCopyOnly = true;
    statementOptions.BackupCompression = true;
    // The catalogue query goes first, then one backup per database in the expanded order.
    std::vector<std::string> expected = {UserDatabasesQuery};
    for (const char* db : {"archive_ro", "pubs", "销售库", "extra"})
        expected.push_back(AnsiToUtf8(TBackupPipeline::BackupStatement(Utf8ToAnsi(db), "D:\\bak", statementOptions)));
    EXPECT_EQ(server.Statements(), expected);
    // expected[2] is the pubs backup. The two options put COPY_ONLY and COMPRESSION after
    // NOFORMAT.
    EXPECT_NE(expected[2].find("NOFORMAT, COPY_ONLY, COMPRESSION"), std::string::npos) << expected[2];
    const std::vector<std::string> log = LogTexts();
    ASSERT_GE(log.size(), 4u);
    // The log line lists only what the catalogue gave, not the explicit extra.
    EXPECT_EQ(log[3], "全部用户数据库：archive_ro, pubs, 销售库");
    // The cycle's record, by contrast, names extra as well.
    EXPECT_EQ(Pipeline->CurrentCycle()->Databases,
              (std::vector<std::string>{"archive_ro", "pubs", "销售库", "extra"}))
        << "the record names what was backed up";
    EXPECT_TRUE(Pipeline->rarTimer.Enabled());
}

// Error 229 on the catalogue query does not end the session. The cycle still fails at the Backup
// step, with the server's message as its one error.
TEST_F(AllUserDatabasesStep, ACatalogueThatCannotBeReadFailsTheBackupStep) {
    TTdsTestServer server({.Rules = {{.Match = "sys.databases", .ErrorNumber = 229,
                                      .ErrorMessage = "The SELECT permission was denied on the object 'databases'.",
                                      .Terminate = false}}});
    TTaskRow t = DueTask(server);
    t.BakDBName = "*";
    AddTask(t);
    RunCycleStart();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("SELECT permission was denied"), std::string::npos) << Errors[0];
    // Only the catalogue query itself was sent.
    EXPECT_EQ(server.Statements().size(), 1u) << "nothing backed up";
    const std::vector<TRunRecord> records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Step, TCycleStep::Backup);
    // The archive timer was never armed.
    EXPECT_FALSE(Pipeline->rarTimer.Enabled());
}

class RestoreTestStep : public VerifiedBackupStep {
protected:
    // The statements of one database's passing restore test, as sent.
    static std::vector<std::string> PassingTest(const std::string& db, const std::vector<TBackupFileEntry>& files) {
        // One database's test, in order: the files of the real database (does it exist?), the
        // files of the scratch name (is a leftover ours?), the file list, a restore with CHECKSUM,
        // CHECKDB, then DROP.
        const AnsiString name = Utf8ToAnsi(db), scratch = ScratchDatabaseName(name);
        return {AnsiToUtf8(DatabaseFilesQuery(name)), AnsiToUtf8(DatabaseFilesQuery(scratch)),
                AnsiToUtf8(FileListStatement(name, "D:\\bak")),
                AnsiToUtf8(RestoreStatement(scratch, name, "D:\\bak", files, true)),
                AnsiToUtf8(CheckDbStatement(scratch)), AnsiToUtf8(DropStatement(scratch))};
    }
    // Checks that the cycle failed at the restore test: one error, recorded as is, with no archive
    // step following and the minute scheduler running again.
    void ExpectFailedAtTheRestoreTest(const std::string& error) {
        ASSERT_EQ(Errors.size(), 1u);
        EXPECT_NE(Errors[0].find(error), std::string::npos) << Errors[0];
        const std::vector<TRunRecord> records = History();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Outcome, TCycleOutcome::Failed);
        EXPECT_EQ(records[0].Step, TCycleStep::RestoreTest);
        EXPECT_EQ(records[0].RestoreTest, "failed");
        EXPECT_EQ(records[0].Errors, Errors);
        EXPECT_FALSE(Pipeline->rarTimer.Enabled()) << "nothing of it is archived or mailed";
        EXPECT_TRUE(Pipeline->UpdateTimer.Enabled()) << "the scheduler is live again";
    }
};

TEST_F(RestoreTestStep, EachBackupIsRestoredCheckedAndDroppedAfterTheBackups) {
    UseDatabaseSettings("BackupChecksum=1\nBackupRestoreTest=1\n");
    TTdsTestServer server({.Databases = std::vector<TTdsDatabase>{
                               Database("pubs"),
                               Database("销售库", {{"sales", "/data/sales.mdf", "D"}, {"sales2", "/data/s2.ndf", "D"},
                                                {"sales_log", "/data/sales.ldf", "L"}})}});
    TTaskRow t = DueTask(server);
    // The trailing comma adds no entry. gone does not exist on the server.
    t.BakDBName = "pubs,销售库,gone,";
    AddTask(t);
    RunCycleStart();

    ASSERT_TRUE(Errors.empty()) << Errors.front();
    std::vector<std::string> expected;
    // All backups come before any restore test.
    for (const char* db : {"pubs", "销售库", "gone"})
        expected.push_back(AnsiToUtf8(TBackupPipeline::BackupStatement(Utf8ToAnsi(db), "D:\\bak", true)));
    for (const std::string& s : PassingTest("pubs", {{"pubs", "D"}, {"pubs_log", "L"}})) expected.push_back(s);
    for (const std::string& s :
         PassingTest("销售库", {{"sales", "D"}, {"sales2", "D"}, {"sales_log", "L"}}))
        expected.push_back(s);
    // gone only gets its existence query; it is logged as skipped and does not fail the cycle.
    expected.push_back(AnsiToUtf8(DatabaseFilesQuery("gone")));
    EXPECT_EQ(server.Statements(), expected);
    // Each tested database is created once and dropped once, in list order.
    EXPECT_EQ(server.DatabaseChanges(),
              (std::vector<std::string>{"+quorvel_restoretest_pubs", "-quorvel_restoretest_pubs",
                                        "+quorvel_restoretest_销售库", "-quorvel_restoretest_销售库"}));
    const std::vector<std::string> log = LogTexts();
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"正在恢复测试[pubs]...", "[pubs]恢复测试通过", "正在恢复测试[销售库]...",
                                        "[销售库]恢复测试通过", "数据库[gone]不存在，未做恢复测试"}));
    // The outcome is passed even though gone was skipped.
    EXPECT_EQ(Pipeline->CurrentCycle()->RestoreTest, "passed");
    EXPECT_TRUE(Pipeline->rarTimer.Enabled()) << "a tested backup goes on to the archive step";
}

// The leftover's file paths differ in case and slash from ours but still count as ours, so it is
// dropped before the restore. That gives three changes: drop, create, drop.
TEST_F(RestoreTestStep, AScratchDatabaseLeftByATestCutShortIsDroppedFirst) {
    UseDatabaseSettings("BackupRestoreTest=1\n");
    TTdsTestServer server({.Databases = std::vector<TTdsDatabase>{
                               Database("pubs"),
                               Database("quorvel_restoretest_pubs", {{"pubs", "d:/BAK/quorvel_restoretest_pubs_1.mdf"},
                                                                     {"pubs_log", "D:\\bak\\quorvel_restoretest_pubs_2.ldf",
                                                                      "L"}})}});
    TTaskRow t = DueTask(server);
    AddTask(t);
    RunCycleStart();
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(server.DatabaseChanges(),
              (std::vector<std::string>{"-quorvel_restoretest_pubs", "+quorvel_restoretest_pubs",
                                        "-quorvel_restoretest_pubs"}));
    EXPECT_EQ(CountLog("删除上次留下的恢复测试数据库[quorvel_restoretest_pubs]"), 1);
    EXPECT_EQ(CountLog("[pubs]恢复测试通过"), 1);
}

struct TRestoreFailureCase {
    const char* Name;
    // With .Apply the statement takes effect before the error. A half-way restore therefore
    // creates the scratch database, and an immediate failure does not.
    std::vector<TTdsRule> Rules;
    bool ForeignScratch; // a database of the scratch name that is not ours
    std::string Error;
    std::vector<std::string> Changes; // databases created and dropped
    bool Restored;                    // a RESTORE DATABASE was sent
};

// DropRefused leaves the database created but not dropped, with one refused DROP sent. A foreign
// database under the scratch name blocks the test before any RESTORE, and nothing is created or
// dropped.
const TRestoreFailureCase RestoreFailureCases[] = {
    {"RestoreFailsHalfWay",
     {{.Match = "RESTORE DATABASE", .ErrorNumber = 3183,
       .ErrorMessage = "RESTORE detected an error on page (1:4436) in database \"quorvel_restoretest_pubs\" as read "
                       "from the backup set.",
       .Terminate = false, .Apply = true}},
     false, "RESTORE detected an error on page (1:4436)",
     {"+quorvel_restoretest_pubs", "-quorvel_restoretest_pubs"}, true},
    {"RestoreFailsAtOnce",
     {{.Match = "RESTORE DATABASE", .ErrorNumber = 3257,
       .ErrorMessage = "There is insufficient free space on disk volume 'D:\\' to create the database.",
       .Terminate = false}},
     false, "insufficient free space", {}, true},
    {"CheckDbFindsDamage",
     {{.Match = "DBCC CHECKDB", .ErrorNumber = 8928,
       .ErrorMessage = "Object ID 581577110, index ID 1, partition ID 72057594041270272, alloc unit ID "
                       "72057594046054400 (type In-row data): Page (1:4436) could not be processed.",
       .Terminate = false}},
     false, "Page (1:4436) could not be processed", {"+quorvel_restoretest_pubs", "-quorvel_restoretest_pubs"}, true},
    {"DropRefused",
     {{.Match = "DROP DATABASE", .ErrorNumber = 3702,
       .ErrorMessage = "Cannot drop database \"quorvel_restoretest_pubs\" because it is currently in use.",
       .Terminate = false}},
     false, "because it is currently in use", {"+quorvel_restoretest_pubs"}, true},
    {"ScratchNameTakenByAForeignDatabase", {}, true,
     "恢复测试用的数据库名[quorvel_restoretest_pubs]已被另一个数据库使用(不是本程序建立的，不会改动它)", {}, false},
};

// Combines the restore-test fixture with a parameter, since TestWithParam would bring a second
// testing::Test base.
class RestoreTestFailures : public RestoreTestStep, public testing::WithParamInterface<TRestoreFailureCase> {};

TEST_P(RestoreTestFailures, EndTheCycleAtTheRestoreTestWithTheScratchDroppedAndNoForeignDatabaseTouched) {
    const TRestoreFailureCase& c = GetParam();
    UseDatabaseSettings("BackupRestoreTest=1\n");
    std::vector<TTdsDatabase> databases = {Database("pubs"), Database("northwind")};
    // The foreign database's file lies outside D:\bak, which makes it Foreign by the owner rules.
    if (c.ForeignScratch)
        databases.push_back(Database("quorvel_restoretest_pubs", {{"x", "/var/opt/mssql/data/x.mdf"}}));
    TTdsTestServer server({.Rules = c.Rules, .Databases = databases});
    TTaskRow t = DueTask(server);
    t.BakDBName = "pubs,northwind";
    AddTask(t);
    RunCycleStart();

    ExpectFailedAtTheRestoreTest(c.Error);
    EXPECT_EQ(server.DatabaseChanges(), c.Changes);
    const std::vector<std::string> statements = server.Statements();
    // Counts the statements that begin with the given text.
    const auto sent = [&](const std::string& start) {
        return std::count_if(statements.begin(), statements.end(),
                             [&](const std::string& s) { return s.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(sent("RESTORE DATABASE"), c.Restored ? 1 : 0);
    // DROP is sent exactly when a scratch database was created, even where the DROP is then
    // refused.
    EXPECT_EQ(sent("DROP DATABASE"), c.Changes.empty() ? 0 : 1);
    // The last statement still concerns pubs's scratch database, so the run stopped at pubs.
    EXPECT_NE(statements.back().find("quorvel_restoretest_pubs"), std::string::npos)
        << "northwind is not tested after the failure";
    EXPECT_EQ(LogTexts().back().rfind("正在恢复测试[pubs]...", 0), 0u) << LogTexts().back();
}

INSTANTIATE_TEST_SUITE_P(RestoreTest, RestoreTestFailures, testing::ValuesIn(RestoreFailureCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---- a whole cycle

using namespace cycle_fixture;

class RestoreTestCycle : public BackupCycleTest {};

TEST_F(RestoreTestCycle, AllUserDatabasesCopyOnlyCompressedAndRestoreTestedThenMailed) {
    TTdsTestServer database({.Databases = std::vector<TTdsDatabase>{Database("pubs"), Database("销售库"),
                                                                    Database("tempdata")}});
    TSmtpSpoolServer smtp;
    // Failure notices are off and SMTP is plain; the database options turn on copy-only,
    // compression and the restore test.
    WriteConfig(smtp.Port(), "secret", "backup@example.com",
                "SmtpSecurity=none\r\nNotifyOnFailure=0\r\n[Database]\r\nBackupCopyOnly=1\r\nBackupCompression=1\r\n"
                "BackupRestoreTest=1\r\n");
    AddDueTask(database);
    // Edits the record AddDueTask stored. BeginChangeRecord has to come before the field is set,
    // and StoreRecord writes it back.
    Tasks.BeginChangeRecord();
    Tasks.FieldNamed("BakDBName").SetAsString("*, -tempdata");
    Tasks.StoreRecord();
    StartLoop();
    RunToMailTimer();
    RunMailStep();

    ASSERT_TRUE(Errors.empty()) << Errors.front();
    const std::vector<std::string> log = LogTexts();
    // The first 13 lines show that the restore tests run after both backups and before compression
    // starts.
    const std::vector<std::string> head(log.begin(), log.begin() + 13);
    EXPECT_EQ(head, (std::vector<std::string>{"开始执行[夜间备份]任务...", "正在连接数据库[master]...",
                                              "数据库连接成功", "全部用户数据库：pubs, 销售库",
                                              "正在备份[pubs]数据库...", "数据库[pubs]备份完毕！",
                                              "正在备份[销售库]数据库...", "数据库[销售库]备份完毕！",
                                              "正在恢复测试[pubs]...", "[pubs]恢复测试通过",
                                              "正在恢复测试[销售库]...", "[销售库]恢复测试通过", "压缩文件..."}));
    EXPECT_EQ(smtp.Messages().size(), 1u);
    const std::vector<TRunRecord> records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Outcome, TCycleOutcome::Sent);
    EXPECT_EQ(records[0].Databases, (std::vector<std::string>{"pubs", "销售库"}));
    EXPECT_EQ(records[0].RestoreTest, "passed");
    // Two create and drop pairs, one pair per tested database.
    EXPECT_EQ(database.DatabaseChanges().size(), 4u);
    // Statement 0 is the catalogue query, so statement 1 is the first backup.
    EXPECT_NE(database.Statements()[1].find("NOFORMAT, COPY_ONLY, COMPRESSION"), std::string::npos);
}

} // namespace
