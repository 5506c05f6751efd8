// The database connection through unixODBC and FreeTDS against the TDS test server.
#include "platform/AdoConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ProgramStop.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/support/ClosedPort.h"

namespace {

using namespace std::chrono;

// ---------------------------------------------------------------------------
// Data Source forms

struct TDataSourceCase {
    // Name becomes the test's parameter name through the lambda at the end of the instantiation,
    // so each one must be unique within the suite and made only of letters, digits and
    // underscores, as gtest requires.
    const char* Name;
    // Input is the Data Source text as it stands in the connection text; Expected gives host, port
    // and instance, where port 0 means no port was given.
    AnsiString Input;
    TSqlServerAddress Expected;
};

class DataSourceTranslation : public testing::TestWithParam<TDataSourceCase> {};

// The whole TSqlServerAddress is compared at once, so host, port and instance must all match.
TEST_P(DataSourceTranslation, GivesHostPortAndInstance)
{
    EXPECT_EQ(TranslateDataSource(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DataSourceTranslation,
    testing::Values(TDataSourceCase{"Host", "dbserver", {"dbserver", 0, ""}},
                    TDataSourceCase{"HostInstance", "dbserver\\SQLEXPRESS", {"dbserver", 0, "SQLEXPRESS"}},
                    TDataSourceCase{"HostPort", "10.0.0.5,1500", {"10.0.0.5", 1500, ""}},
                    TDataSourceCase{"BlanksAround", "  dbserver , 1500  ", {"dbserver", 1500, ""}},
                    TDataSourceCase{"TcpPrefix", "tcp:dbserver,1433", {"dbserver", 1433, ""}},
                    TDataSourceCase{"Local", "(local)", {"127.0.0.1", 0, ""}},
                    TDataSourceCase{"LocalUpperCase", "(LOCAL)", {"127.0.0.1", 0, ""}},
                    TDataSourceCase{"Dot", ".", {"127.0.0.1", 0, ""}},
                    TDataSourceCase{"Localhost", "LocalHost", {"127.0.0.1", 0, ""}},
                    TDataSourceCase{"EmptyMeansLocal", "", {"127.0.0.1", 0, ""}},
                    TDataSourceCase{"DotInstance", ".\\SQLEXPRESS", {"127.0.0.1", 0, "SQLEXPRESS"}},
                    TDataSourceCase{"LocalInstance", "(local)\\SQL2000", {"127.0.0.1", 0, "SQL2000"}},
                    TDataSourceCase{"LocalhostPort", "localhost,2433", {"127.0.0.1", 2433, ""}},
                    TDataSourceCase{"InstanceAndPort", "dbserver\\SQLEXPRESS,1500", {"dbserver", 1500, "SQLEXPRESS"}},
                    TDataSourceCase{"BracketedIpv6", "[::1],1433", {"::1", 1433, ""}},
                    // 0xD5 0x5C is one double-byte character whose trail byte looks like "\".
                    TDataSourceCase{"TrailByteIsNoBackslash", "db\xD5\x5C,1500", {"db\xD5\x5C", 1500, ""}}),
    [](const auto& test) { return std::string(test.param.Name); });

// Each malformed input must throw EOleException, and its message must both name the kind of
// problem and quote the input. Ports that are empty, not numeric, above 65535, zero or broken by a
// blank are "port" errors. The named-pipe and "lpc:" forms are refused as not TCP.
TEST(DataSourceTranslationErrors, NameTheProblem)
{
    struct TCase {
        AnsiString Input;
        const char* Says;
    };
    for (const TCase& c : {TCase{"dbserver,", "port"}, TCase{"dbserver,abc", "port"},
                           TCase{"dbserver,70000", "port"}, TCase{"dbserver,0", "port"},
                           TCase{"dbserver,14 33", "port"}, TCase{"np:\\\\dbserver\\pipe\\sql\\query", "TCP"},
                           TCase{"lpc:dbserver", "TCP"}}) {
        try {
            TranslateDataSource(c.Input);
            // This is reached only when nothing was thrown, so an accepted input counts as a
            // failure instead of passing silently.
            ADD_FAILURE() << "accepted " << c.Input;
        } catch (const EOleException& e) {
            EXPECT_NE(e.Message.find(c.Says), AnsiString::npos) << e.Message;
            EXPECT_NE(e.Message.find(c.Input), AnsiString::npos) << e.Message;
        }
    }
}

// ---------------------------------------------------------------------------
// Connection text

TEST(ConnectionText, UsualValuesGiveTheTextByteForByte)
{
    // The keys come in a fixed order (Provider, Password, Persist Security Info, User ID, Initial
    // Catalog, Data Source), and plain values are written without quotes.
    EXPECT_EQ(BuildConnectionText("secret", "sa", "pubs", "DBSRV\\SQL2000"),
              "Provider=SQLOLEDB.1;Password=secret;Persist Security Info=True;User ID=sa;Initial Catalog=pubs;"
              "Data Source=DBSRV\\SQL2000");
    // The catalog is in the ANSI code page and its bytes must pass through unchanged. An empty
    // password still gives its key, as "Password=;".
    AnsiString chinese = Utf8ToAnsi("数据库");
    EXPECT_EQ(BuildConnectionText("", "sa", chinese, "(local)"),
              "Provider=SQLOLEDB.1;Password=;Persist Security Info=True;User ID=sa;Initial Catalog=" + chinese +
                  ";Data Source=(local)");
}

// This is a round trip: values with separators, quotes, braces, blanks, a tab, nothing at all, or
// double-byte text must come back unchanged in all four fields. So BuildConnectionText must quote
// whatever ParseConnectionText would otherwise read as syntax.
TEST(ConnectionText, EveryValueReadsBackExactly)
{
    const AnsiString values[] = {"plain",   "p;w=d",      "a=b",        "\"quoted\"", "'single'",  "both\"'",
                                 " blank ", "x;\"y';z",  "}}",         "{brace}",    "",          "tab\tin",
                                 Utf8ToAnsi("密码;中文"), Utf8ToAnsi("誠")};
    for (const AnsiString& v : values) {
        TConnectionValues read = ParseConnectionText(BuildConnectionText(v, v, v, v));
        EXPECT_EQ(read.Password, v);
        EXPECT_EQ(read.UserId, v);
        EXPECT_EQ(read.InitialCatalog, v);
        EXPECT_EQ(read.DataSource, v);
    }
}

// The fifth field of Expected is the Connect Timeout, which is -1 when the text names none, as in
// every case except ConnectTimeout.
struct TParseCase {
    const char* Name;
    AnsiString Text;
    TConnectionValues Expected;
};

class ConnectionTextParsing : public testing::TestWithParam<TParseCase> {};

TEST_P(ConnectionTextParsing, ReadsTheValues) { EXPECT_EQ(ParseConnectionText(GetParam().Text), GetParam().Expected); }

// The parser rules, as these cases show them: keys ignore case and blanks, including a doubled
// inner blank; PWD, UID, Database and Server are aliases; an unquoted value may hold "="; inside
// quotes a doubled quote stands for one, and blanks after the closing quote are allowed; a
// repeated key keeps its last value; unknown keys such as Provider are ignored; empty pairs are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectionTextParsing,
    testing::Values(
        TParseCase{"Usual",
                   "Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;Initial Catalog=pubs;"
                   "Data Source=srv",
                   {"pw", "sa", "pubs", "srv", -1}},
        TParseCase{"KeysIgnoreCaseAndBlanks", " password = pw ; user  id=sa;INITIAL CATALOG=pubs;data source=srv;",
                   {"pw", "sa", "pubs", "srv", -1}},
        TParseCase{"ShortKeys", "PWD=pw;UID=sa;Database=pubs;Server=srv", {"pw", "sa", "pubs", "srv", -1}},
        TParseCase{"EqualsInUnquotedValue", "Password=a=b;User ID=sa", {"a=b", "sa", "", "", -1}},
        TParseCase{"DoubleQuotes", "Password=\"a;\"\"b\";User ID=sa", {"a;\"b", "sa", "", "", -1}},
        TParseCase{"SingleQuotes", "Password='a;''b' ;User ID=sa", {"a;'b", "sa", "", "", -1}},
        TParseCase{"LastOneWins", "User ID=first;User ID=second", {"", "second", "", "", -1}},
        TParseCase{"ConnectTimeout", "Data Source=srv;Connect Timeout=30", {"", "", "", "srv", 30}},
        TParseCase{"DoubledEqualsInKey", "We==ird=x;Password=pw", {"pw", "", "", "", -1}},
        TParseCase{"EmptyPairs", ";;Password=pw;;", {"pw", "", "", "", -1}},
        TParseCase{"Empty", "", {"", "", "", "", -1}}),
    [](const auto& test) { return std::string(test.param.Name); });

// Each text must throw: an unterminated quote, a pair with no "=", text after a closing quote, an
// empty key, Integrated Security, and a timeout that is not a number.
TEST(ConnectionTextParsingErrors, RefusesMalformedTexts)
{
    for (const AnsiString text : {"Password=\"unterminated", "lonely;Password=pw", "Password=\"a\"b;User ID=sa",
                                  "=value", "Integrated Security=SSPI", "Connect Timeout=soon"}) {
        EXPECT_THROW(ParseConnectionText(text), EOleException) << text;
    }
    // This repeats one case to pin its exact wording; if it did not throw, the EXPECT_THROW above
    // has already failed.
    try {
        ParseConnectionText("lonely;Password=pw");
    } catch (const EOleException& e) {
        EXPECT_EQ(e.Message, "The connection text is malformed: it must be key=value pairs separated by \";\".");
    }
}

// ---------------------------------------------------------------------------
// ODBC connection strings

struct TOdbcCase {
    const char* Name;
    TConnectionValues Values;
    // Driver is either a driver name or the path of a driver library, as read from the OdbcDriver
    // setting.
    AnsiString Driver;
    // Expected is UTF-16, so ANSI values must be converted from the code page, as the ChineseValue
    // case checks.
    std::u16string Expected;
};

class OdbcStrings : public testing::TestWithParam<TOdbcCase> {};

TEST_P(OdbcStrings, AreBuiltForTheDriver)
{
    EXPECT_TRUE(OdbcConnectionString(GetParam().Values, GetParam().Driver) == GetParam().Expected);
}

// For FreeTDS (by name or by library path), TDS_Version=7.4 is added and the port is given
// separately, 1433 when none is given, but no port is given when there is an instance. A value
// with "}" is written without braces. The Microsoft driver instead gets "tcp:host,port" or
// "host\instance" and doubles each "}" inside braces. DATABASE is written only when a catalog is
// set.
INSTANTIATE_TEST_SUITE_P(
    Drivers, OdbcStrings,
    testing::Values(
        TOdbcCase{"FreeTdsPort",
                  {"p;w=d", "sa", "pubs", "srv,1500", -1},
                  "FreeTDS",
                  u"DRIVER={FreeTDS};TDS_Version=7.4;SERVER={srv};PORT=1500;UID={sa};PWD={p;w=d};DATABASE={pubs};"},
        TOdbcCase{"FreeTdsDefaultPort",
                  {"pw", "sa", "", "(local)", -1},
                  "FreeTDS",
                  u"DRIVER={FreeTDS};TDS_Version=7.4;SERVER={127.0.0.1};PORT=1433;UID={sa};PWD={pw};"},
        TOdbcCase{"FreeTdsInstance",
                  {"pw", "sa", "", "srv\\SQLEXPRESS", -1},
                  "FreeTDS",
                  u"DRIVER={FreeTDS};TDS_Version=7.4;SERVER={srv\\SQLEXPRESS};UID={sa};PWD={pw};"},
        TOdbcCase{"FreeTdsBraceWithoutSemicolonGoesUnbraced",
                  {"pw}x", "sa", "", "srv", -1},
                  "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                  u"DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};TDS_Version=7.4;SERVER={srv};PORT=1433;UID={sa};PWD=pw}x;"},
        TOdbcCase{"MicrosoftDriverDoublesBraces",
                  {"a}};b", "sa", "pubs", "srv,1500", -1},
                  "ODBC Driver 18 for SQL Server",
                  u"DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:srv,1500};UID={sa};PWD={a}}}};b};"
                  u"DATABASE={pubs};"},
        TOdbcCase{"MicrosoftDriverInstance",
                  {"pw", "sa", "", ".\\SQLEXPRESS", -1},
                  "ODBC Driver 18 for SQL Server",
                  u"DRIVER={ODBC Driver 18 for SQL Server};SERVER={127.0.0.1\\SQLEXPRESS};UID={sa};PWD={pw};"},
        TOdbcCase{"ChineseValue",
                  {Utf8ToAnsi("密码"), "sa", "", "srv", -1},
                  "FreeTDS",
                  u"DRIVER={FreeTDS};TDS_Version=7.4;SERVER={srv};PORT=1433;UID={sa};PWD={密码};"}),
    [](const auto& test) { return std::string(test.param.Name); });

// With FreeTDS, a "}" forces the value to go without braces. That cannot carry a ";", a leading
// "{" or a leading blank, so these passwords are refused. The message names the password, FreeTDS
// and the OdbcDriver setting.
TEST(OdbcStringErrors, FreeTdsCannotCarryABraceWithASemicolon)
{
    for (const AnsiString password : {"a}};b", "x};", "{pw}", " pw}"}) {
        try {
            OdbcConnectionString({password, "sa", "", "srv", -1}, "FreeTDS");
            ADD_FAILURE() << "accepted " << password;
        } catch (const EOleException& e) {
            EXPECT_NE(e.Message.find("password"), AnsiString::npos) << e.Message;
            EXPECT_NE(e.Message.find("FreeTDS"), AnsiString::npos) << e.Message;
            EXPECT_NE(e.Message.find("OdbcDriver"), AnsiString::npos) << e.Message;
        }
    }
    // The explicit length keeps the embedded NUL byte in the AnsiString, and a value holding it
    // must be refused.
    EXPECT_THROW(OdbcConnectionString({AnsiString("a\0b", 3), "sa", "", "srv", -1}, "FreeTDS"), EOleException);
}

// ---------------------------------------------------------------------------
// Through unixODBC and FreeTDS to the test server

class AdoConnectionLive : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, which is why the path is a writable array and not a
    // string literal. Each test gets a folder of its own.
    void SetUp() override
    {
        char folder[] = "/tmp/quorvel-ado-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        FFolder = folder;
        ConfigPath = FFolder + "/config.ini"; // absent unless a test writes it
    }
    // This removes the folder together with any config file a test wrote.
    void TearDown() override { std::filesystem::remove_all(FFolder); }

    // The connection text is built with BuildConnectionText, so live opens take the same path as
    // the text-building tests. The defaults are sa, pw and master.
    void OpenAs(TAdoConnection& c, const TTdsTestServer& server, const AnsiString& user = "sa",
                const AnsiString& password = "pw", const AnsiString& catalog = "master")
    {
        c.ConnectionString = BuildConnectionText(password, user, catalog, server.DataSource());
        c.Open();
    }

    std::string FFolder;
    std::string ConfigPath;
};

// Only real opens reach the server. If the repeated Open had logged in again, Logins would hold
// three entries instead of two.
TEST_F(AdoConnectionLive, OpensWithTheLoginAndCloses)
{
    TTdsTestServer server;
    TAdoConnection c(ConfigPath);
    EXPECT_FALSE(c.Connected());
    OpenAs(c, server, "backup_user", "secret", "pubs");
    EXPECT_TRUE(c.Connected());
    c.Open(); // already open: nothing happens
    c.Close();
    EXPECT_FALSE(c.Connected());
    OpenAs(c, server); // and it opens again
    EXPECT_TRUE(c.Connected());

    auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["user"], "backup_user");
    EXPECT_EQ(logins[0]["password"], "secret");
    EXPECT_EQ(logins[0]["database"], "pubs");
    EXPECT_EQ(logins[1]["user"], "sa");
}

// Each password gets a fresh server that refuses any other password. The Chinese value is sent as
// ANSI text and compared at the server as UTF-8.
TEST_F(AdoConnectionLive, PasswordsArriveExactly)
{
    // Wrong passwords are refused by the server, so a test that passes sent the right one.
    for (std::string utf8 : {"p;w=d", "a=b;c", "pw}x", "\"'", " blank ", "{start", "密码;中文"}) {
        TTdsTestServer server({.CheckPassword = true, .Password = utf8});
        TAdoConnection c(ConfigPath);
        ASSERT_NO_THROW(OpenAs(c, server, "sa", Utf8ToAnsi(utf8))) << utf8;
        ASSERT_EQ(server.Logins().size(), 1u);
        EXPECT_EQ(server.Logins()[0]["password"], utf8);
    }
}

// The refusal comes before any network contact: no login reaches the server, and the connection
// stays closed.
TEST_F(AdoConnectionLive, PasswordFreeTdsCannotCarryIsNeverSent)
{
    TTdsTestServer server;
    TAdoConnection c(ConfigPath);
    try {
        OpenAs(c, server, "sa", "a}};b");
        FAIL() << "opened";
    } catch (const EOleException& e) {
        EXPECT_NE(e.Message.find("FreeTDS"), AnsiString::npos) << e.Message;
    }
    EXPECT_FALSE(c.Connected());
    EXPECT_TRUE(server.Logins().empty());
}

// The server's refusal text and its number must arrive unchanged in the exception's Message and
// NativeError.
TEST_F(AdoConnectionLive, RefusedLoginCarriesTheServersMessage)
{
    TTdsTestServer server({.RefuseUsers = {"nobody"}});
    TAdoConnection c(ConfigPath);
    try {
        OpenAs(c, server, "nobody");
        FAIL() << "opened";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.Message, "Login failed for user 'nobody'.");
        EXPECT_EQ(e.NativeError, 18456);
    }
    EXPECT_FALSE(c.Connected());
}

// Rules match on the statement text: UPDATE reports 7 rows, and BACKUP sends two info messages.
// Execute returns -1 when the completion carries no count.
TEST_F(AdoConnectionLive, StatementsArriveAsSentAndReportTheirCounts)
{
    TTdsTestServer server({.Rules = {{.Match = "UPDATE", .Rows = 7},
                                     {.Match = "BACKUP", .Infos = {"10 percent processed.", "100 percent processed."}}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);

    const std::string backup = "if exists (select name From master.dbo.sysdatabases where name='财务''库') BACKUP "
                               "DATABASE [财务'库] TO  DISK = N'D:\\备份\\财务'库.bak' WITH  INIT ,  NOUNLOAD ,  "
                               "NAME = N'财务'库 备份',  NOSKIP ,  STATS = 10,  NOFORMAT";
    // 9000 characters and more span several packets, and the trailing Chinese character checks the
    // conversion at the very end.
    const std::string longOne = "SELECT '" + std::string(9000, 'x') + "中'";
    EXPECT_EQ(c.Execute(Utf8ToAnsi(backup)), -1); // info messages and a DONE without a count
    EXPECT_EQ(c.Execute("UPDATE t SET a = 1"), 7);
    EXPECT_EQ(c.Execute(Utf8ToAnsi(longOne)), -1); // several packets

    // The server records statements as UTF-8, so this equality shows the conversion from ANSI lost
    // nothing, including doubled quotes and Chinese text.
    EXPECT_EQ(server.Statements(), (std::vector<std::string>{backup, "UPDATE t SET a = 1", longOne}));
}

// There is one English and one Chinese message. By default the server also sends the terminating
// message, which must be appended after a newline, while NativeError keeps the first error's
// number.
TEST_F(AdoConnectionLive, FailingStatementCarriesTheServersMessage)
{
    struct TCase {
        std::string Message;
        int Number;
    };
    for (const TCase& t : {TCase{"Cannot open backup device 'D:\\bak\\pubs.bak'. Operating system error 3(The system "
                                 "cannot find the path specified.).",
                                 3201},
                           TCase{"无法打开备份设备 'D:\\备份\\pubs.bak'。出现操作系统错误 3(系统找不到指定的路径。)。", 3201}}) {
        TTdsTestServer server({.Rules = {{.Match = "BACKUP", .ErrorNumber = t.Number, .ErrorMessage = t.Message}}});
        TAdoConnection c(ConfigPath);
        OpenAs(c, server);
        try {
            c.Execute("BACKUP DATABASE [pubs] TO DISK = N'D:\\bak\\pubs.bak'");
            FAIL() << "no error";
        } catch (const EOleException& e) {
            EXPECT_EQ(e.Message, Utf8ToAnsi(t.Message) + "\nBACKUP DATABASE is terminating abnormally.");
            EXPECT_EQ(e.NativeError, t.Number);
        }
        // After a failed statement the same connection must still run the next one.
        EXPECT_EQ(c.Execute("SELECT 1"), -1); // the connection stays usable
    }
}

// The 1.5 s delay is checked against 1.4 s to allow for clock granularity. No attention event
// means nothing cut the statement short.
TEST_F(AdoConnectionLive, SlowStatementIsWaitedFor)
{
    TTdsTestServer server({.Rules = {{.Match = "BACKUP", .DelaySeconds = 1.5, .Rows = 3}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);
    auto start = steady_clock::now();
    EXPECT_EQ(c.Execute("BACKUP DATABASE [big]"), 3);
    EXPECT_GE(steady_clock::now() - start, milliseconds(1400));
    EXPECT_TRUE(server.Events("attention").empty()); // nobody cancelled it
}

// Another thread requests the program stop after 300 ms. Execute must then send exactly one
// attention and throw well before the 120 s delay ends.
TEST_F(AdoConnectionLive, TheProgramsStopCancelsARunningStatementAtTheServer)
{
    TTdsTestServer server({.Rules = {{.Match = "BACKUP", .DelaySeconds = 120, .Rows = 3}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);
    std::thread stopper([] {
        std::this_thread::sleep_for(milliseconds(300));
        RequestProgramStop();
    });
    auto start = steady_clock::now();
    EXPECT_THROW(c.Execute("BACKUP DATABASE [big]"), EOleException);
    stopper.join();
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(server.Events("attention").size(), 1u) << "the server was told to stop the statement";
    // Once stopped, no further statement starts.
    EXPECT_THROW(c.Execute("SELECT 1"), EOleException);
    EXPECT_EQ(server.Statements().size(), 1u);
    // The program stop is state shared by the whole process. Resetting it lets this connection,
    // and any later test, work again.
    ResetProgramStop();
    EXPECT_NO_THROW(c.Execute("SELECT 1"));
}

// NULL cells print as "NULL" so that whole rows can be compared as text; the conversion is
// lenient.
static std::string Utf8Cell(const std::optional<std::u16string>& cell)
{
    return cell ? Utf16ToUtf8Lenient(*cell) : std::string("NULL");
}

TEST_F(AdoConnectionLive, QueryReadsTheRowsOfTheFirstResultSet)
{
    // Longer than one read of a value and than one TDS packet.
    const std::string longPath = "/var/opt/mssql/data/" + std::string(3000, 'p') + "中.mdf";
    // The server lists its own databases first and then these in order; the 5 in the snapshot's
    // row matches pubs being the fifth row.
    TTdsTestServer server({.Databases = std::vector<TTdsDatabase>{
                               {.Name = "pubs"},
                               {.Name = "销售库", .Files = {{"sales", longPath, "D"}}},
                               {.Name = "pubs_snap", .SnapshotOf = "pubs"}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);

    const TQueryResult catalogue =
        c.Query("SELECT name, state, is_read_only, is_in_standby, source_database_id FROM sys.databases");
    EXPECT_EQ(catalogue.Columns, (std::vector<AnsiString>{"name", "state", "is_read_only", "is_in_standby",
                                                          "source_database_id"}));
    // ColumnIndex ignores case, counts from zero and gives -1 for a missing name.
    EXPECT_EQ(catalogue.ColumnIndex("Source_Database_ID"), 4);
    EXPECT_EQ(catalogue.ColumnIndex("missing"), -1);
    std::vector<std::string> rows;
    for (const auto& row : catalogue.Rows) {
        std::string line;
        for (const auto& cell : row) line += (line.empty() ? "" : "|") + Utf8Cell(cell);
        rows.push_back(line);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"master|0|0|0|NULL", "tempdb|0|0|0|NULL", "model|0|0|0|NULL",
                                              "msdb|0|0|0|NULL", "pubs|0|0|0|NULL", "销售库|0|0|0|NULL",
                                              "pubs_snap|0|0|0|5"}));

    // The path is longer than one read and than one packet, and it must still come back whole.
    const TQueryResult files = c.Query(Utf8ToAnsi("SELECT physical_name FROM sys.master_files WHERE database_id = "
                                                  "DB_ID(N'销售库')"));
    ASSERT_EQ(files.Rows.size(), 1u);
    EXPECT_EQ(Utf8Cell(files.Rows[0][0]), longPath);

    // A statement without rows gives none, and the connection goes on.
    const TQueryResult none = c.Query("DBCC CHECKDB ([pubs]) WITH NO_INFOMSGS");
    // A statement with no result set gives no columns and no rows, unlike a SELECT that finds
    // nothing, which keeps its columns but gives zero rows.
    EXPECT_TRUE(none.Columns.empty());
    EXPECT_TRUE(none.Rows.empty());
    EXPECT_EQ(c.Query("SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(N'gone')").Rows.size(), 0u);
}

// With Terminate=false only the server's own message arrives, so nothing is appended, unlike the
// BACKUP case above.
TEST_F(AdoConnectionLive, FailingQueryCarriesTheServersMessage)
{
    TTdsTestServer server({.Rules = {{.Match = "FILELISTONLY", .ErrorNumber = 3241,
                                      .ErrorMessage = "The media family on device 'x.bak' is incorrectly formed.",
                                      .Terminate = false}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);
    try {
        c.Query("RESTORE FILELISTONLY FROM DISK = N'x.bak'");
        FAIL() << "no error";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.Message, "The media family on device 'x.bak' is incorrectly formed.");
        EXPECT_EQ(e.NativeError, 3241);
    }
    EXPECT_EQ(c.Query("SELECT name, state FROM sys.databases").Rows.size(), 4u) << "the connection stays usable";
}

// This is the same program-stop behaviour as for Execute, checked through Query: one attention, a
// quick throw, refusal while the stop stays requested, and normal work again after the reset.
TEST_F(AdoConnectionLive, TheProgramsStopCancelsARunningQuery)
{
    TTdsTestServer server({.Rules = {{.Match = "FILELISTONLY", .DelaySeconds = 120}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);
    std::thread stopper([] {
        std::this_thread::sleep_for(milliseconds(300));
        RequestProgramStop();
    });
    auto start = steady_clock::now();
    EXPECT_THROW(c.Query("RESTORE FILELISTONLY FROM DISK = N'big.bak'"), EOleException);
    stopper.join();
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(server.Events("attention").size(), 1u);
    EXPECT_THROW(c.Query("SELECT name FROM sys.databases"), EOleException);
    ResetProgramStop();
    EXPECT_EQ(c.Query("SELECT name FROM sys.databases").Rows.size(), 4u);
}

// Drop makes the server close the socket in the middle of the statement. The resulting error must
// say "EOF".
TEST_F(AdoConnectionLive, DroppedConnectionIsAnError)
{
    TTdsTestServer server({.Rules = {{.Match = "BACKUP", .Drop = true}}});
    TAdoConnection c(ConfigPath);
    OpenAs(c, server);
    try {
        c.Execute("BACKUP DATABASE [pubs]");
        FAIL() << "no error";
    } catch (const EOleException& e) {
        EXPECT_NE(e.Message.find("EOF"), AnsiString::npos) << e.Message;
    }
}

TEST_F(AdoConnectionLive, StatementsThatCannotBeSentAreErrors)
{
    TAdoConnection c(ConfigPath);
    // Execute before Open must throw rather than do nothing.
    EXPECT_THROW(c.Execute("SELECT 1"), EOleException); // not open

    TTdsTestServer server;
    OpenAs(c, server);
    // The lone lead byte cannot be converted from code page 936, so Execute throws before sending,
    // and the server sees no statement.
    EXPECT_THROW(c.Execute("SELECT '\x81'"), EOleException); // half a character: not code page 936 text
    EXPECT_TRUE(server.Statements().empty());
}

// TClosedPort gives a port with nothing listening on it, so the connection is refused at once and
// must fail within 5 s.
TEST_F(AdoConnectionLive, UnreachableServerFailsQuicklyWithAClearMessage)
{
    TAdoConnection c(ConfigPath);
    const TClosedPort closed;
    c.ConnectionString = BuildConnectionText("pw", "sa", "master", "127.0.0.1," + std::to_string(closed.Port()));
    auto start = steady_clock::now();
    try {
        c.Open();
        FAIL() << "opened";
    } catch (const EOleException& e) {
        // rfind with position 0 checks only whether the message starts with the text, so any
        // detail after it is allowed.
        EXPECT_EQ(e.Message.rfind("SQL Server does not exist or access denied", 0), 0u) << e.Message;
    }
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_FALSE(c.Connected());
}

// One server never answers at all, and the other drops the connection after prelogin. Both must
// end in an exception once the 2 s ConnectionTimeout runs out, well inside 6 s.
TEST_F(AdoConnectionLive, ServerThatNeverAnswersTimesOut)
{
    struct TCase {
        const char* Name;
        TTdsServerOptions Options;
    };
    for (const TCase& t : {TCase{"silent", {.Silent = true}}, TCase{"drops", {.DropAfterPrelogin = true}}}) {
        TTdsTestServer server(t.Options);
        TAdoConnection c(ConfigPath);
        c.ConnectionTimeout = 2; // the default 15 s works the same way, only slower
        auto start = steady_clock::now();
        EXPECT_THROW(OpenAs(c, server), EOleException) << t.Name;
        EXPECT_LT(steady_clock::now() - start, seconds(6)) << t.Name;
        EXPECT_FALSE(c.Connected());
    }
}

// With no config file the driver is FreeTDS. The std::ofstream temporary truncates the file and
// writes it before the next statement. The unknown driver fails before any login, so the server
// records only the one login from the library-path open.
TEST_F(AdoConnectionLive, DriverComesFromConfig)
{
    TTdsTestServer server;
    {
        TAdoConnection c(ConfigPath);
        EXPECT_EQ(c.DriverName(), "FreeTDS");
    }
    // A driver library named by path.
    std::ofstream(ConfigPath) << "[Database]\nOdbcDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n";
    {
        TAdoConnection c(ConfigPath);
        OpenAs(c, server);
        EXPECT_TRUE(c.Connected());
    }
    // A driver unixODBC does not know: the error names it.
    std::ofstream(ConfigPath) << "[Database]\nOdbcDriver=No Such Driver 99\n";
    TAdoConnection c(ConfigPath);
    try {
        OpenAs(c, server);
        FAIL() << "opened";
    } catch (const EOleException& e) {
        EXPECT_NE(e.Message.find("No Such Driver 99"), AnsiString::npos) << e.Message;
    }
    EXPECT_EQ(server.Logins().size(), 1u);
}

} // namespace
