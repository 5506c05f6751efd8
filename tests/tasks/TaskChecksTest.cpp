// The task editor's checks and storing, with the trial connection going to the
// TDS test server through the real ODBC/FreeTDS path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tasks/TaskChecks.h"
#include "tasks/TaskTable.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/support/ClosedPort.h"

namespace {

// Converts a UTF-8 literal to the table's ANSI text, so that test text matches what the editor
// stores. Results are turned back with AnsiToUtf8 before they are compared.
AnsiString A(const char* utf8) { return Utf8ToAnsi(utf8); }

// A record placed in the table before a check runs. The second-time fields default to an unticked
// 12:00, which is the same second time TTaskInput::Defaults gives (see the loading test).
struct TStoredTask {
    const char* Name;
    const char* Path;
    int Hour, Minute;
    // Written to Bak2Enabled. Only when true does the stored second time take part in the spacing
    // checks.
    bool Second = false;
    int Hour2 = 12, Minute2 = 0;
};

// Only these fields are written: the loading tests read the empty ones back.
void AddTask(TTaskTable& table, const TStoredTask& task) {
    // The number is count + 1, so numbers depend on how many records exist, not on the highest
    // number. An empty table gives 1, then 2.
    const int count = table.CountRecords();
    table.BeginNewRecord();
    table.FieldNamed("num").SetAsInteger(count + 1);
    table.FieldNamed("taskName").SetAsString(A(task.Name));
    table.FieldNamed("BakFilePath").SetAsString(task.Path);
    table.FieldNamed("RunHour").SetAsInteger(task.Hour);
    table.FieldNamed("RunMinute").SetAsInteger(task.Minute);
    table.FieldNamed("Bak2Enabled").SetAsBoolean(task.Second);
    table.FieldNamed("RunHour2").SetAsInteger(task.Hour2);
    table.FieldNamed("RunMinute2").SetAsInteger(task.Minute2);
    // The record counts toward CountRecords only once StoreRecord has posted it.
    table.StoreRecord();
}

// The fixture shares one TDS test server across the suite, because every CheckInput that gets past
// the field checks opens a real connection.
class TaskChecksTest : public ::testing::Test {
protected:
    // Started once for the whole suite and torn down after the last test. ValidInput reads its
    // DataSource, so every test runs in between.
    static void SetUpTestSuite() { server_ = std::make_unique<TTdsTestServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // A complete new task at 20:30 that the test server accepts.
    static TTaskInput ValidInput() {
        // Defaults supplies the 20:30 first time, the unticked 12:00 second time, the user "sa"
        // and the delay texts. The lines below fill every box the checks require, so an unchanged
        // input is accepted.
        TTaskInput input = TTaskInput::Defaults();
        input.TaskName = A("夜间备份");
        input.ServerName = server_->DataSource();
        input.DBName = "master";
        input.Password = "secret";
        // Two database names separated by a comma. This is the ordinary form next to the "*" and
        // "-name" forms tried in the cases.
        input.BakDBName = "pubs,gis";
        input.BakFilePath = "/srv/bak/new";
        input.ToMailAddr = "ops@example.com";
        return input;
    }

    // table_ is a fresh, empty table in each TEST_F. Those tests therefore never meet the
    // duplicate or spacing checks.
    static std::unique_ptr<TTdsTestServer> server_;
    TTaskTable table_;
};
std::unique_ptr<TTdsTestServer> TaskChecksTest::server_;

// One parameterised check. Change edits a valid input. NewTask false with EditNumber selects the
// record being changed. No Message and no Focus means the input must be accepted.
struct TCheckCase {
    const char* Name;
    std::vector<TStoredTask> Stored;
    std::function<void(TTaskInput&)> Change;
    bool NewTask = true;
    int EditNumber = 0;
    // Compared after AnsiToUtf8, so it is written in UTF-8 here.
    const char* Message = ""; // UTF-8; "" for none
    TTaskInputBox Focus = TTaskInputBox::None;
    // True only for the integer-conversion failures of the mail delay text. Refusals of fields and
    // times leave it false.
    bool MessageIsError = false;
};

// From the cases, a stored time 9 minutes before or after is refused with this text, while 10
// minutes is accepted. For example, 20:39 against 20:30 is refused and 20:40 is accepted.
const char* const SpacingText = "该时间与已有备份任务间隔太短！";
// Given when the first time equals a stored first time exactly, as in same_first_time, rather than
// the spacing text.
const char* const TimeTakenText = "该时间已有备份任务！";

// Several cases change two or more boxes at once to show which refusal wins. The connection boxes
// come before the name, the name before the folder, and the folder before the recipient and
// database list.
const std::vector<TCheckCase>& CheckCases() {
    static const std::vector<TCheckCase> cases = {
        {"accepted_on_empty_table", {}, [](TTaskInput&) {}},
        {"blank_server", {}, [](TTaskInput& i) { i.ServerName = "  "; }, true, 0, "服务器名、数据库名、用户名 不能为空。"},
        {"empty_database", {}, [](TTaskInput& i) { i.DBName = ""; }, true, 0, "服务器名、数据库名、用户名 不能为空。"},
        {"empty_login", {}, [](TTaskInput& i) { i.UserName = "\t"; }, true, 0, "服务器名、数据库名、用户名 不能为空。"},
        {"connection_fields_before_name",
         {},
         [](TTaskInput& i) {
             // The login and name are both emptied. The connection-field message still wins over
             // the name focus, so those three boxes are checked first.
             i.UserName = "";
             i.TaskName = "";
         },
         true, 0, "服务器名、数据库名、用户名 不能为空。"},
        {"blank_name_focuses_it", {}, [](TTaskInput& i) { i.TaskName = " "; }, true, 0, "", TTaskInputBox::TaskName},
        {"name_before_folder",
         {},
         [](TTaskInput& i) {
             // The name focus is returned, not the folder focus.
             i.TaskName = "";
             i.BakFilePath = "";
         },
         true, 0, "", TTaskInputBox::TaskName},
        {"empty_folder", {}, [](TTaskInput& i) { i.BakFilePath = ""; }, true, 0, "", TTaskInputBox::BakFilePath},
        {"folder_before_recipient",
         {},
         [](TTaskInput& i) {
             // Three boxes are blank. The focus goes to the folder, so it is checked before the
             // recipient and the database list.
             i.BakFilePath = "";
             i.ToMailAddr = "";
             i.BakDBName = "";
         },
         true, 0, "", TTaskInputBox::BakFilePath},
        {"empty_recipient", {}, [](TTaskInput& i) { i.ToMailAddr = ""; }, true, 0, "", TTaskInputBox::ToMailAddr},
        {"empty_database_list", {}, [](TTaskInput& i) { i.BakDBName = " "; }, true, 0, "", TTaskInputBox::BakDBName},
        {"mail_delay_29", {}, [](TTaskInput& i) { i.SendTimeAfter = "29"; }, true, 0, "邮件发送间隔太短(要求>30秒)"},
        {"mail_delay_negative", {}, [](TTaskInput& i) { i.SendTimeAfter = "-5"; }, true, 0, "邮件发送间隔太短(要求>30秒)"},
        {"mail_delay_30", {}, [](TTaskInput& i) { i.SendTimeAfter = "30"; }},
        {"mail_delay_0", {}, [](TTaskInput& i) { i.SendTimeAfter = "0"; }},
        {"mail_delay_empty", {}, [](TTaskInput& i) { i.SendTimeAfter = ""; }},
        {"mail_delay_blank", {}, [](TTaskInput& i) { i.SendTimeAfter = "  "; }},
        {"mail_delay_not_a_number",
         {},
         [](TTaskInput& i) { i.SendTimeAfter = "6o"; },
         true, 0, "'6o' is not a valid integer value", TTaskInputBox::None, true},
        {"mail_delay_trailing_blank",
         {},
         [](TTaskInput& i) { i.SendTimeAfter = "60 "; },
         true, 0, "'60 ' is not a valid integer value", TTaskInputBox::None, true},
        {"duplicate_name", {{"夜间备份", "/a", 8, 0}}, [](TTaskInput&) {}, true, 0, "该任务名已经存在！"},
        {"name_with_trailing_blank_is_new",
         {{"夜间备份", "/a", 8, 0}},
         [](TTaskInput& i) { i.TaskName = A("夜间备份 "); }},
        {"name_in_other_case_is_new",
         {{"Nightly", "/a", 8, 0}},
         [](TTaskInput& i) { i.TaskName = "NIGHTLY"; }},
        {"duplicate_folder", {{"a", "/srv/bak/new", 8, 0}}, [](TTaskInput&) {}, true, 0, "该路径已有备份任务！"},
        {"name_checked_before_folder",
         {{"b", "/srv/bak/new", 8, 0}, {"夜间备份", "/x", 9, 0}},
         [](TTaskInput&) {},
         true, 0, "该任务名已经存在！"},
        {"same_first_time", {{"a", "/a", 20, 30}}, [](TTaskInput&) {}, true, 0, TimeTakenText},
        {"nine_minutes_after", {{"a", "/a", 20, 39}}, [](TTaskInput&) {}, true, 0, SpacingText},
        {"ten_minutes_after", {{"a", "/a", 20, 40}}, [](TTaskInput&) {}},
        {"nine_minutes_before", {{"a", "/a", 20, 21}}, [](TTaskInput&) {}, true, 0, SpacingText},
        {"ten_minutes_before", {{"a", "/a", 20, 20}}, [](TTaskInput&) {}},
        {"no_wrap_at_midnight",
         {{"a", "/a", 23, 55}},
         [](TTaskInput& i) {
             // 00:01 is 6 minutes after 23:55 across midnight. Counted within one day the gap is
             // 1434 minutes, so the input is accepted: times do not wrap.
             i.RunHour = 0;
             i.RunMinute = 1;
         }},
        {"own_record_skipped_when_changing",
         {{"a", "/a", 8, 0}, {"夜间备份", "/srv/bak/new", 20, 30}},
         [](TTaskInput&) {},
         false, 2},
        {"changed_to_another_tasks_time",
         {{"a", "/a", 8, 0}, {"夜间备份", "/srv/bak/new", 20, 30}},
         [](TTaskInput& i) {
             // When changing record 2, an exact match with record 1's 8:00 gives the spacing text,
             // not the time-taken text a new task would get.
             i.RunHour = 8;
             i.RunMinute = 0;
         },
         false, 2, SpacingText},
        {"duplicates_not_checked_when_changing",
         {{"夜间备份", "/srv/bak/new", 8, 0}, {"b", "/b", 20, 30}},
         [](TTaskInput&) {},
         false, 2},
        {"unticked_second_time_near_first_time",
         {{"a", "/a", 8, 0}},
         [](TTaskInput& i) {
             // 8:05 is 5 minutes from record a's 8:00. It is accepted because the input's second
             // time is not ticked.
             i.RunHour2 = 8;
             i.RunMinute2 = 5;
         }},
        {"ticked_second_time_near_first_time",
         {{"a", "/a", 8, 0}},
         [](TTaskInput& i) {
             // Ticked, the same 8:05 is compared with stored first times and refused.
             i.Bak2Enabled = true;
             i.RunHour2 = 8;
             i.RunMinute2 = 5;
         },
         true, 0, SpacingText},
        {"ticked_second_times_close",
         {{"a", "/a", 8, 0, true, 13, 0}},
         [](TTaskInput& i) {
             // Both second times are ticked, 13:00 stored and 13:05 new, so the second times are
             // compared with each other too.
             i.Bak2Enabled = true;
             i.RunHour2 = 13;
             i.RunMinute2 = 5;
         },
         true, 0, SpacingText},
        {"first_time_near_ticked_second_time",
         {{"a", "/a", 8, 0, true, 20, 35}},
         [](TTaskInput&) {},
         true, 0, SpacingText},
        {"first_time_near_unticked_second_time", {{"a", "/a", 8, 0, false, 20, 35}}, [](TTaskInput&) {}},
        {"unticked_second_time_equal_to_used_second_time",
         {{"a", "/a", 8, 0, true, 13, 0}},
         [](TTaskInput& i) {
             // The second time is unticked but equal to a ticked stored 13:00, and it is still
             // refused. Exact equality is checked even where spacing is not.
             i.RunHour2 = 13;
             i.RunMinute2 = 0;
         },
         true, 0, TimeTakenText},
        {"only_first_task_with_that_second_time_counts",
         {{"a", "/a", 8, 0, false, 13, 0}, {"b", "/b", 10, 0, true, 13, 0}},
         [](TTaskInput& i) {
             // This is accepted although b holds a ticked 13:00. As the case name says, only the
             // first record with that second time, a, which is unticked, is weighed.
             i.RunHour2 = 13;
             i.RunMinute2 = 0;
         }},
        {"line_feed_in_folder",
         {},
         [](TTaskInput& i) { i.BakFilePath = "/srv/s\nsh -c \"touch /tmp/PWNED\" \""; },
         true, 0, "目的路径 含有不允许的控制字符"},
        {"quote_in_folder", {}, [](TTaskInput& i) { i.BakFilePath = "/srv/A\" -df \"/srv/V"; }, true, 0,
         "目的路径 含有不允许的双引号"},
        {"carriage_return_in_server", {}, [](TTaskInput& i) { i.ServerName = "db\r"; }, true, 0,
         "服务器名 含有不允许的控制字符"},
        {"tab_in_database", {}, [](TTaskInput& i) { i.DBName = "mas\tter"; }, true, 0, "数据库名 含有不允许的控制字符"},
        {"delete_in_login", {}, [](TTaskInput& i) { i.UserName = "sa\x7f"; }, true, 0, "用户名 含有不允许的控制字符"},
        {"nul_in_database_list", {}, [](TTaskInput& i) { i.BakDBName = std::string("pubs\0x", 6); }, true, 0,
         "待备份数据库 含有不允许的控制字符"},
        {"all_user_databases_with_exclusions", {}, [](TTaskInput& i) { i.BakDBName = A("*, -tempdata, 销售库"); }},
        {"exclusion_before_all_user_databases", {}, [](TTaskInput& i) { i.BakDBName = "pubs, -tempdata, *"; }, true, 0,
         "待备份数据库 中的 \"-tempdata\" 只能写在 \"*\"(全部用户数据库) 之后"},
        {"exclusion_without_a_name", {}, [](TTaskInput& i) { i.BakDBName = "*, - ,pubs"; }, true, 0,
         "待备份数据库 中的 \"-\" 后面缺少数据库名"},
        {"line_feed_in_recipient", {}, [](TTaskInput& i) { i.ToMailAddr = "a@b.c\nRSET"; }, true, 0,
         "备份邮箱地址 含有不允许的控制字符"},
        {"line_feed_in_copy", {}, [](TTaskInput& i) { i.CcMailAddr = "a@b.c\r\nRSET"; }, true, 0,
         "抄送邮箱地址 含有不允许的控制字符"},
        {"line_feed_in_subject", {}, [](TTaskInput& i) { i.MailTopic = "x\ny"; }, true, 0, "邮件主题格式 含有不允许的控制字符"},
        {"fields_checked_in_table_order",
         {},
         [](TTaskInput& i) {
             // Both have a line feed, yet the server's message is returned. Only one guarded-field
             // fault is reported per check.
             i.MailTopic = "x\ny";
             i.ServerName = "db\n";
         },
         true, 0, "服务器名 含有不允许的控制字符"},
        // Text that reaches no command may hold them, and a quote is refused only in the folder.
        {"control_characters_in_name_and_password",
         {},
         [](TTaskInput& i) {
             // The tab in the name and the 0x01 in the password both pass.
             i.TaskName = A("夜间\t备份");
             i.Password = "p\x01w";
         }},
        {"quote_in_subject", {}, [](TTaskInput& i) { i.MailTopic = A("\"备份\" <file>"); }},
        {"chinese_folder", {}, [](TTaskInput& i) { i.BakFilePath = A("/srv/备份/新"); }},
        {"impossible_stored_time_skipped", {{"a", "/a", 25, 30}, {"b", "/b", 20, 70}}, [](TTaskInput&) {}},
        {"impossible_second_time_skipped",
         {{"a", "/a", 8, 0, true, 24, 0}},
         [](TTaskInput& i) {
             // 23:55 would be 5 minutes from a ticked 24:00. That impossible stored time is
             // skipped rather than compared.
             i.RunHour = 23;
             i.RunMinute = 55;
         }},
    };
    // A function-local static is built once. ValuesIn takes the cases from it when the suite is
    // instantiated.
    return cases;
}

// Each case reports on its own, under its name.
void PrintTo(const TCheckCase& c, std::ostream* os) { *os << c.Name; }

// Inherits the suite's shared server, so accepted cases can reach the trial connection.
class CheckInputCase : public TaskChecksTest, public testing::WithParamInterface<TCheckCase> {};

TEST_P(CheckInputCase, Outcome) {
    const TCheckCase& c = GetParam();
    // A local table rather than table_, holding just this case's stored records.
    TTaskTable table;
    for (const TStoredTask& task : c.Stored) AddTask(table, task);
    TTaskInput input = ValidInput();
    // The case's edits are applied on top of an input that would otherwise pass.
    c.Change(input);
    const TCheckOutcome outcome = CheckInput(table, input, c.NewTask, c.EditNumber);
    // Acceptance is expected exactly when the case names neither a message nor a focus box.
    const bool expectAccepted = std::string(c.Message).empty() && c.Focus == TTaskInputBox::None;
    EXPECT_EQ(outcome.Accepted, expectAccepted);
    EXPECT_EQ(AnsiToUtf8(outcome.Message), c.Message);
    EXPECT_EQ(outcome.Focus, c.Focus);
    EXPECT_EQ(outcome.MessageIsError, c.MessageIsError);
    EXPECT_EQ(table.CountRecords(), static_cast<int>(c.Stored.size())); // checks never store
}

// Test names come from Name, which holds only letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(TaskChecks, CheckInputCase, testing::ValuesIn(CheckCases()),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(TaskChecksTest, TrialConnectionLogsInWithTheBoxesAsTyped) {
    // A server of its own, so Logins holds only the login made by this check.
    TTdsTestServer server;
    TTaskInput input = ValidInput();
    input.ServerName = server.DataSource();
    input.UserName = "backup_op";
    // The ';' and '=' in the password must reach the server unchanged, along with the user and
    // database as typed.
    input.Password = "p;w=1";
    input.DBName = "gis";
    EXPECT_TRUE(CheckInput(table_, input, true, 0).Accepted);
    const auto logins = server.Logins();
    // Exactly one login, so the check connects once.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["user"], "backup_op");
    EXPECT_EQ(logins[0]["password"], "p;w=1");
    EXPECT_EQ(logins[0]["database"], "gis");
}

TEST_F(TaskChecksTest, RefusedLoginShowsTheServersReason) {
    // This server refuses every login. Its reason must appear after the fixed prefix of the
    // refusal.
    TTdsTestServer server({.RefuseLogin = true});
    TTaskInput input = ValidInput();
    input.ServerName = server.DataSource();
    const TCheckOutcome outcome = CheckInput(table_, input, true, 0);
    EXPECT_FALSE(outcome.Accepted);
    // A refused connection is a plain refusal, not flagged as an error like the delay conversions.
    EXPECT_FALSE(outcome.MessageIsError);
    const std::string message = AnsiToUtf8(outcome.Message);
    EXPECT_EQ(message.rfind("数据库连接失败!原因:", 0), 0u) << message;
    EXPECT_NE(message.find("Login failed for user 'sa'."), std::string::npos) << message;
}

TEST_F(TaskChecksTest, UnreachableServerIsRefusedWithinTheTimeOut) {
    TTaskInput input = ValidInput();
    // The port comes from TClosedPort, and "host,port" is the server-name form used here.
    const TClosedPort closed;
    input.ServerName = "127.0.0.1," + std::to_string(closed.Port());
    const auto start = std::chrono::steady_clock::now();
    // A 5-second connection timeout is passed in the options. The check below allows up to 10
    // seconds for the whole call.
    const TCheckOutcome outcome = CheckInput(table_, input, true, 0, {.ConnectionTimeout = 5});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(outcome.Accepted);
    const std::string message = AnsiToUtf8(outcome.Message);
    EXPECT_EQ(message.rfind("数据库连接失败!原因:", 0), 0u) << message;
    // The message must be longer than the prefix, so some reason text follows it.
    EXPECT_GT(message.size(), std::string("数据库连接失败!原因:").size()) << "the reason is missing";
}

TEST_F(TaskChecksTest, NoConnectionBeforeTheRequiredBoxesAreFilled) {
    TTdsTestServer server;
    TTaskInput input = ValidInput();
    input.ServerName = server.DataSource();
    // With the recipient empty, the check stops at the focus and the server must see no login.
    input.ToMailAddr = "";
    EXPECT_EQ(CheckInput(table_, input, true, 0).Focus, TTaskInputBox::ToMailAddr);
    EXPECT_TRUE(server.Logins().empty());
}

TEST_F(TaskChecksTest, NoConnectionWithARefusedText) {
    TTdsTestServer server;
    TTaskInput input = ValidInput();
    input.ServerName = server.DataSource();
    // The control character is refused before any connection is tried.
    input.DBName = "master\n";
    EXPECT_EQ(AnsiToUtf8(CheckInput(table_, input, true, 0).Message), "数据库名 含有不允许的控制字符");
    EXPECT_TRUE(server.Logins().empty());
}

// Each guarded field in turn gets "x\ny" and is then set back to "ok". At most one field is faulty
// at a time, and each label is checked on its own.
TEST(TaskFieldFaults, StoredRecordIsCheckedFieldByField) {
    TTaskTable table;
    AddTask(table, {"a", "/a", 8, 0});
    EXPECT_EQ(StoredTaskFault(table), "");
    for (const TGuardedTaskField& field : GuardedTaskFields()) {
        SCOPED_TRACE(field.Name);
        // Repositions on record 1 before each change, since StoreRecord may move the cursor.
        table.GoToNumber(1);
        table.BeginChangeRecord();
        table.FieldNamed(field.Name).SetAsString("x\ny");
        table.StoreRecord();
        // The fault text is built from the field's label followed by the control-character
        // wording.
        EXPECT_EQ(AnsiToUtf8(StoredTaskFault(table)), std::string(field.Label) + " 含有不允许的控制字符");
        table.BeginChangeRecord();
        table.FieldNamed(field.Name).SetAsString("ok");
        table.StoreRecord();
    }
    EXPECT_EQ(StoredTaskFault(table), "");
}

// Imported sheet cells go through StoreImportedCell. It either stores what the editor would store
// or throws EConvertError with the text given in Result.
TEST(ImportedCells, HeldToWhatTheEditorStores) {
    struct Case {
        const char* Field;
        const char* Text;
        const char* Result; // as read back when stored, else the error
        bool Stored = true;
    };
    const Case cases[] = {
        {"Bak2Enabled", "True", "True"},
        {"Bak2Enabled", "false", "False"},
        {"Bak2Enabled", "1", "True"},
        {"Bak2Enabled", "0", "False"},
        {"Bak2Enabled", "", ""},
        {"Bak2Enabled", "nan", "'nan' is not a valid boolean value for field '启用2' (True, False, 1 or 0)", false},
        {"Bak2Enabled", "inf", "'inf' is not a valid boolean value for field '启用2' (True, False, 1 or 0)", false},
        {"Bak2Enabled", "1e308", "'1e308' is not a valid boolean value for field '启用2' (True, False, 1 or 0)", false},
        {"Bak2Enabled", "2", "'2' is not a valid boolean value for field '启用2' (True, False, 1 or 0)", false},
        {"RunHour", "23", "23"},
        {"RunHour", "0", "0"},
        {"RunHour", "", ""},
        {"RunHour", "99", "99 is out of range for field '执行时间(时)' (0 to 23)", false},
        {"RunHour", "-1", "-1 is out of range for field '执行时间(时)' (0 to 23)", false},
        {"RunHour", " 8", "' 8' is not a valid integer value for field '执行时间(时)'", false},
        {"RunHour", "8.0", "'8.0' is not a valid integer value for field '执行时间(时)'", false},
        {"RunHour", "+8", "'+8' is not a valid integer value for field '执行时间(时)'", false},
        {"RunMinute2", "59", "59"},
        {"RunMinute2", "60", "60 is out of range for field '执行时间2(分)' (0 to 59)", false},
        {"RarTimeAfter", "0", "0"},
        {"RarTimeAfter", "-30", "-30 is out of range for field '压缩开始时间(秒)' (0 to 2147483647)", false},
        {"RarTimeAfter", "99999999999", "'99999999999' is not a valid integer value for field '压缩开始时间(秒)'", false},
        {"SendTimeAfter", "0", "0"},
        {"SendTimeAfter", "30", "30"},
        {"SendTimeAfter", "29", "29 is out of range for field '邮件发送时间(秒)' (0 or at least 30)", false},
        {"num", "-2", "-2 is out of range for field '序号' (0 to 2147483647)", false},
        {"BakFilePath", "/srv/a b", "/srv/a b"},
        {"BakFilePath", "/srv/s\nsh", "目的路径 含有不允许的控制字符", false},
        {"BakFilePath", "/srv/A\" -df \"/V", "目的路径 含有不允许的双引号", false},
        {"ToMailAddr", "a@b.c\rRSET", "备份邮箱地址 含有不允许的控制字符", false},
        {"taskName", "a\tb", "a\tb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + "=" + c.Text);
        // A fresh table and a new record for each case. CancelRecord below discards it whether the
        // cell was stored or refused.
        TTaskTable table;
        table.BeginNewRecord();
        TTaskField& field = table.FieldNamed(c.Field);
        try {
            StoreImportedCell(field, A(c.Text));
            EXPECT_TRUE(c.Stored);
            EXPECT_EQ(AnsiToUtf8(field.AsString()), c.Result);
        } catch (const EConvertError& e) {
            EXPECT_FALSE(c.Stored);
            EXPECT_EQ(AnsiToUtf8(e.Message), c.Result);
        }
        table.CancelRecord();
    }
}

// StoreTask returns the number given to the new record, found by count + 1 after one of two
// records was removed.
TEST(TaskStoreTest, NewTaskIsNumberedAfterTheCountAndFilledWhole) {
    TTaskTable table;
    AddTask(table, {"a", "/a", 8, 0});
    AddTask(table, {"b", "/b", 9, 0});
    table.GoFirst();
    table.RemoveRecord(); // numbers now: 2 only; the new one gets count + 1 = 2 again
    TTaskInput input = TTaskInput::Defaults();
    input.TaskName = A("夜间备份 ");
    input.Password = "pw";
    input.BakDBName = "pubs";
    input.ToMailAddr = "ops@example.com";
    input.CcMailAddr = "boss@example.com";
    input.Bak2Enabled = false;
    input.RunHour2 = 13;
    input.RunMinute2 = 45;
    input.RarTimeAfter = "";
    input.SendTimeAfter = "0";
    const int number = StoreTask(table, input, true, 0);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(table.CountRecords(), 2);
    table.GoToNumber(number);
    EXPECT_EQ(table.FieldNamed("num").AsInteger(), 2);
    EXPECT_EQ(table.FieldNamed("taskName").AsString(), A("夜间备份 ")); // nothing trimmed
    // Boxes the test leaves alone come from TTaskInput::Defaults and are stored as they are.
    EXPECT_EQ(table.FieldNamed("ServerName").AsString(), "(local)");
    EXPECT_EQ(table.FieldNamed("DBName").AsString(), "gis");
    EXPECT_EQ(table.FieldNamed("UserName").AsString(), "sa");
    EXPECT_EQ(table.FieldNamed("BakFilePath").AsString(), "/var/opt/mssql/backup");
    EXPECT_EQ(table.FieldNamed("MailTopic").AsString(), A("数据库备份：<file>_<date>"));
    EXPECT_EQ(table.FieldNamed("CcMailAddr").AsString(), "boss@example.com");
    // RunTime1 is the first time as text. 20:30 is the Defaults time.
    EXPECT_EQ(table.FieldNamed("RunTime1").AsString(), "20:30");
    EXPECT_FALSE(table.FieldNamed("Bak2Enabled").AsBoolean());
    EXPECT_EQ(table.FieldNamed("RunHour2").AsInteger(), 13); // kept although not ticked
    EXPECT_EQ(table.FieldNamed("RunMinute2").AsInteger(), 45);
    // The empty compression delay is stored as 0 rather than null, although DelayBoxValue alone
    // refuses "".
    EXPECT_FALSE(table.FieldNamed("RarTimeAfter").IsNull());
    EXPECT_EQ(table.FieldNamed("RarTimeAfter").AsInteger(), 0);
    EXPECT_EQ(table.FieldNamed("SendTimeAfter").AsInteger(), 0);
}

// StoreTask writes only into the record with the given number and keeps that number. The cursor is
// left elsewhere first.
TEST(TaskStoreTest, ChangingStoresIntoTheEditedRecordOnly) {
    TTaskTable table;
    AddTask(table, {"a", "/a", 8, 0});
    AddTask(table, {"b", "/b", 9, 0});
    TTaskInput input = TTaskInput::Defaults();
    input.TaskName = "b2";
    input.Bak2Enabled = true;
    input.RarTimeAfter = "45";
    table.GoFirst(); // a timer walk may leave the cursor anywhere
    EXPECT_EQ(StoreTask(table, input, false, 2), 2);
    EXPECT_EQ(table.CountRecords(), 2);
    table.GoToNumber(1);
    EXPECT_EQ(table.FieldNamed("taskName").AsString(), "a");
    table.GoToNumber(2);
    EXPECT_EQ(table.FieldNamed("taskName").AsString(), "b2");
    EXPECT_EQ(table.FieldNamed("num").AsInteger(), 2);
    EXPECT_EQ(table.FieldNamed("RarTimeAfter").AsInteger(), 45);
    // The second time, 12:00 from Defaults, appears as text now that it is ticked.
    EXPECT_EQ(table.FieldNamed("RunTime2").AsString(), "12:00");
}

// A delay text that cannot be converted throws EConvertError. The table is left in Browse with its
// one record unchanged, for both a new task and a change.
TEST(TaskStoreTest, BadDelayTextStoresNothing) {
    struct TCase {
        const char* Rar;
        const char* Send;
        const char* Message;
    };
    const TCase cases[] = {
        {"3O", "60", "'3O' is not a valid integer value"},
        {"30", "x", "'x' is not a valid integer value"},
        {"99999999999", "60", "'99999999999' is not a valid integer value"},
    };
    // Both modes use EditNumber 1, which only a change uses.
    for (bool newTask : {true, false}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Rar + std::string("/") + c.Send);
            TTaskTable table;
            AddTask(table, {"a", "/a", 8, 0});
            TTaskInput input = TTaskInput::Defaults();
            input.TaskName = "changed";
            input.RarTimeAfter = c.Rar;
            input.SendTimeAfter = c.Send;
            try {
                StoreTask(table, input, newTask, 1);
                ADD_FAILURE() << "stored";
            } catch (const EConvertError& e) {
                EXPECT_EQ(e.Message, c.Message);
            }
            // Browse state means no insert or edit is left open after the throw.
            EXPECT_EQ(table.State(), TTableState::Browse);
            EXPECT_EQ(table.CountRecords(), 1);
            table.GoToNumber(1);
            EXPECT_EQ(table.FieldNamed("taskName").AsString(), "a");
        }
    }
}

// DelayBoxValue converts a delay box to int32. It takes leading blanks, a sign and the full range.
// It refuses empty or blank text, a trailing blank, an exponent, hex, 2^31 and full-width digits.
TEST(TaskStoreTest, DelayBoxValues) {
    const std::pair<const char*, std::int32_t> good[] = {
        {"0", 0}, {"30", 30}, {"  45", 45}, {"+7", 7}, {"-3", -3}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
    for (const auto& [text, value] : good) EXPECT_EQ(DelayBoxValue(text), value) << text;
    const std::vector<AnsiString> bad = {"", " ", "-", "1 ", "1e3", "0x10", "2147483648", A("３０")};
    for (const AnsiString& text : bad) EXPECT_THROW(DelayBoxValue(text), EConvertError) << text;
}

// LoadTaskInput copies a record into the boxes in the editor's order. An empty text field becomes
// empty text. The first empty time field throws, and the boxes after it keep their defaults.
TEST(TaskLoadTest, FillsInTheEditorsOrderAndStopsAtAnEmptyTime) {
    TTaskTable table;
    AddTask(table, {"a", "/a", 8, 5, true, 13, 45});
    table.GoToNumber(1);
    table.BeginChangeRecord();
    // 90 differs from the default 60, so a load that left the box unchanged would be noticed.
    table.FieldNamed("SendTimeAfter").SetAsInteger(90);
    table.StoreRecord();

    TTaskInput full = TTaskInput::Defaults();
    LoadTaskInput(table, 1, full);
    EXPECT_EQ(full.TaskName, "a");
    EXPECT_EQ(full.ServerName, ""); // empty fields read as empty text, not the defaults
    EXPECT_EQ(full.RunHour, 8);
    EXPECT_EQ(full.RunMinute, 5);
    EXPECT_TRUE(full.Bak2Enabled);
    EXPECT_EQ(full.RunHour2, 13);
    EXPECT_EQ(full.RunMinute2, 45);
    EXPECT_EQ(full.RarTimeAfter, ""); // empty field: empty box
    EXPECT_EQ(full.SendTimeAfter, "90");

    // A pasted record whose first minute is empty.
    table.BeginChangeRecord();
    // RunMinute becomes null, so the load throws while converting it.
    table.FieldNamed("RunMinute").Clear();
    table.StoreRecord();
    TTaskInput partial = TTaskInput::Defaults();
    try {
        LoadTaskInput(table, 1, partial);
        ADD_FAILURE() << "no error";
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.Message, "Could not convert variant of type (Null) into type (Double)");
    }
    EXPECT_EQ(partial.TaskName, "a");
    EXPECT_EQ(partial.RunHour, 8);       // filled before the empty field
    // Bak2Enabled and the fields after it keep the values from Defaults.
    EXPECT_FALSE(partial.Bak2Enabled);   // after it: defaults
    EXPECT_EQ(partial.RunHour2, 12);
    EXPECT_EQ(partial.SendTimeAfter, "60");
}

} // namespace
