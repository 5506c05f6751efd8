/*
 * Validates and stores the backup-task editor's input, and imported task cells, against a task
 * table. CheckInput runs its checks in a fixed order and stops at the first failure: required
 * boxes, forbidden characters, a trial database connection, the mail delay, duplicates, and
 * run-time spacing against stored tasks. It returns either a message or a box to focus. The
 * text-field rules live in one table, GuardedTaskFields, which the editor check, stored records
 * and import all use, so the three agree. StoreTask writes checked input as a new or changed
 * record, and LoadTaskInput fills the editor back from a record.
 */
#include "tasks/TaskChecks.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/AdoConnection.h"
#include "tasks/DatabaseList.h"

const char* const DefaultBakFilePath = "/var/opt/mssql/backup";

// Starting values for a new task. The two delays are texts, as the editor's boxes hold them, and
// DelayBoxValue converts them when the task is stored.
TTaskInput TTaskInput::Defaults() {
    TTaskInput input;
    input.ServerName = "(local)";
    input.DBName = "gis";
    input.UserName = "sa";
    input.BakFilePath = DefaultBakFilePath;
    input.MailTopic = Utf8ToAnsi("数据库备份：<file>_<date>");
    input.RarTimeAfter = "30";
    input.SendTimeAfter = "60";
    return input;
}

namespace {

// Sets only Message, converted from the UTF-8 literal to the AnsiString code page; the other
// fields keep TCheckOutcome's defaults.
TCheckOutcome Refuse(const char* utf8Message) {
    TCheckOutcome outcome;
    outcome.Message = Utf8ToAnsi(utf8Message);
    return outcome;
}

// Names a box to focus without any message; used for required boxes left empty.
TCheckOutcome FocusOn(TTaskInputBox box) {
    TCheckOutcome outcome;
    outcome.Focus = box;
    return outcome;
}

// Text made only of whitespace counts as empty.
bool Blank(const AnsiString& text) { return Trim(text).empty(); }

bool ValidTimeOfDay(int hour, int minute) { return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59; }

// Another task's time with an hour above 23 or a minute above 59 (only an
// import can store one) never comes due, so it cannot collide with anything;
// skipping it keeps every other task editable.
bool TooCloseToStored(int hour, int minute, int storedHour, int storedMinute) {
    if (!ValidTimeOfDay(storedHour, storedMinute)) return false;
    return TimesTooClose(hour, minute, storedHour, storedMinute);
}

} // namespace

// Compares minutes since midnight. 08:05 against 08:14 differs by 9 and is too close, while 08:05
// against 08:15 differs by 10 and is allowed. The result is the same whichever time comes first.
bool TimesTooClose(int hour1, int minute1, int hour2, int minute2) {
    const int difference = std::abs((hour1 * 60 + minute1) - (hour2 * 60 + minute2));
    return difference < 10;
}

// Parses a delay box's text as a 32-bit integer and throws EConvertError, quoting the text, on
// anything else.
std::int32_t DelayBoxValue(const AnsiString& text) {
    auto invalid = [&] { return EConvertError(Format("'%s' is not a valid integer value", text.c_str())); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) throw invalid();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw invalid();
        value = value * 10 + (text[i] - '0');
        // Stops accumulating once the total passes 2147483648, so long digit strings cannot
        // overflow the 64-bit value. The one extra lets "-2147483648" through after negation,
        // while "2147483648" passes here and is refused by the check after the sign.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) throw invalid();
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) throw invalid();
    return static_cast<std::int32_t>(value);
}

// Tests the login by opening a connection and closing it at once. Returns the failure text, or an
// empty text on success.
AnsiString TrialConnection(const TTaskInput& input, const TTaskCheckOptions& options) {
    try {
        TAdoConnection connection(options.ConfigPath);
        connection.LoginPrompt = false;
        connection.ConnectionTimeout = options.ConnectionTimeout;
        connection.ConnectionString =
            BuildConnectionText(input.Password, input.UserName, input.DBName, input.ServerName);
        connection.Open();
        connection.Close();
        return {};
    } catch (const Exception& e) {
        // An empty reason would read as success to the caller.
        return e.Message.empty() ? AnsiString("?") : e.Message;
    }
}

TCheckOutcome CheckInput(TTaskTable& table, const TTaskInput& input, bool newTask, int editNumber,
                         const TTaskCheckOptions& options) {
    // Missing connection fields produce a message. The boxes below only move the focus, and they
    // are checked in the order listed.
    if (Blank(input.ServerName) || Blank(input.DBName) || Blank(input.UserName))
        return Refuse("服务器名、数据库名、用户名 不能为空。");

    if (Blank(input.TaskName)) return FocusOn(TTaskInputBox::TaskName);
    if (Blank(input.BakFilePath)) return FocusOn(TTaskInputBox::BakFilePath);
    if (Blank(input.ToMailAddr)) return FocusOn(TTaskInputBox::ToMailAddr);
    if (Blank(input.BakDBName)) return FocusOn(TTaskInputBox::BakDBName);

    // Before anything reaches the server: these texts end up in commands.
    if (AnsiString fault = TaskInputFault(input); !fault.empty()) {
        TCheckOutcome outcome;
        outcome.Message = fault;
        return outcome;
    }

    const AnsiString reason = TrialConnection(input, options);
    if (!reason.empty()) {
        TCheckOutcome outcome;
        outcome.Message = Utf8ToAnsi("数据库连接失败!原因:") + reason;
        return outcome;
    }

    // A blank or exactly "0" mail delay skips this check. " 0" or "00" is parsed and refused,
    // since it is below 30.
    if (!Blank(input.SendTimeAfter) && input.SendTimeAfter != "0") {
        std::int32_t delay = 0;
        try {
            delay = DelayBoxValue(input.SendTimeAfter);
        } catch (const EConvertError& e) {
            // A text that does not parse is flagged with MessageIsError, unlike the plain
            // refusals.
            TCheckOutcome outcome;
            outcome.Message = e.Message;
            outcome.MessageIsError = true;
            return outcome;
        }
        // 30 itself passes; only values below 30 are refused.
        if (delay < 30) return Refuse("邮件发送间隔太短(要求>30秒)");
    }

    const int h1 = input.RunHour, m1 = input.RunMinute;
    const int h2 = input.RunHour2, m2 = input.RunMinute2;
    const bool second = input.Bak2Enabled;

    // Duplicate name, path and first time are checked only for new tasks. An edited task is still
    // covered by the spacing loop below, which skips its own record.
    if (newTask) {
        if (table.FindFirstMatch("taskName", {input.TaskName})) return Refuse("该任务名已经存在！");
        if (table.FindFirstMatch("BakFilePath", {input.BakFilePath})) return Refuse("该路径已有备份任务！");
        if (table.FindFirstMatch("RunHour;RunMinute", {std::int32_t{h1}, std::int32_t{m1}}))
            return Refuse("该时间已有备份任务！");
        // Only the first task with that second time counts, ticked or not here.
        if (table.FindFirstMatch("RunHour2;RunMinute2", {std::int32_t{h2}, std::int32_t{m2}}) &&
            table.FieldNamed("Bak2Enabled").AsBoolean())
            return Refuse("该时间已有备份任务！");
    }

    // Walks every stored task except editNumber's and moves the table cursor as it goes. Each
    // stored first time, and the stored second time when that task enables it, must be at least 10
    // minutes from this task's first time. The same holds for this task's second time when its
    // second backup is ticked.
    for (table.GoFirst(); !table.IsPastEnd(); table.GoNext()) {
        if (table.CurrentNumber() == editNumber) continue;
        const int rh1 = table.FieldNamed("RunHour").AsInteger();
        const int rm1 = table.FieldNamed("RunMinute").AsInteger();
        bool tooClose = TooCloseToStored(h1, m1, rh1, rm1) || (second && TooCloseToStored(h2, m2, rh1, rm1));
        // The stored second time is read only if the first time gave no clash and that task has
        // its second backup enabled.
        if (!tooClose && table.FieldNamed("Bak2Enabled").AsBoolean()) {
            const int rh2 = table.FieldNamed("RunHour2").AsInteger();
            const int rm2 = table.FieldNamed("RunMinute2").AsInteger();
            tooClose = TooCloseToStored(h1, m1, rh2, rm2) || (second && TooCloseToStored(h2, m2, rh2, rm2));
        }
        if (tooClose) return Refuse("该时间与已有备份任务间隔太短！");
    }

    TCheckOutcome accepted;
    accepted.Accepted = true;
    return accepted;
}

// Built once, on the first call. Each entry links a column name, a label for messages, and the
// matching members of TTaskInput and TTaskRecord. This lets one rule set read editor input, stored
// records and imported cells.
const std::vector<TGuardedTaskField>& GuardedTaskFields() {
    static const std::vector<TGuardedTaskField> fields = {
        {"ServerName", "服务器名", &TTaskInput::ServerName, &TTaskRecord::ServerName},
        {"DBName", "数据库名", &TTaskInput::DBName, &TTaskRecord::DBName},
        {"UserName", "用户名", &TTaskInput::UserName, &TTaskRecord::UserName},
        {"BakDBName", "待备份数据库", &TTaskInput::BakDBName, &TTaskRecord::BakDBName},
        {"BakFilePath", "目的路径", &TTaskInput::BakFilePath, &TTaskRecord::BakFilePath},
        {"ToMailAddr", "备份邮箱地址", &TTaskInput::ToMailAddr, &TTaskRecord::ToMailAddr},
        {"CcMailAddr", "抄送邮箱地址", &TTaskInput::CcMailAddr, &TTaskRecord::CcMailAddr},
        {"MailTopic", "邮件主题格式", &TTaskInput::MailTopic, &TTaskRecord::MailTopic},
    };
    return fields;
}

// Counts bytes below 0x20 and the 0x7F byte. The unsigned cast keeps bytes from 0x80 up, such as
// CP936 double-byte characters, out of the test.
bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Control characters are checked first for every guarded field. Double quotes are refused only in
// the backup path, and the database list then gets its own grammar check. Returns the first fault
// found, empty when there is none.
AnsiString TaskFieldFault(const TGuardedTaskField& field, const AnsiString& text) {
    if (HasControlCharacter(text)) return Utf8ToAnsi(field.Label) + Utf8ToAnsi(" 含有不允许的控制字符");
    if (SameText(field.Name, "BakFilePath") && text.find('"') != AnsiString::npos)
        return Utf8ToAnsi(field.Label) + Utf8ToAnsi(" 含有不允许的双引号");
    if (SameText(field.Name, "BakDBName")) return DatabaseListFault(text);
    return {};
}

AnsiString TaskInputFault(const TTaskInput& input) {
    // Returns the first fault in table order, so a bad ServerName is reported before a bad
    // MailTopic.
    for (const TGuardedTaskField& field : GuardedTaskFields())
        if (AnsiString fault = TaskFieldFault(field, input.*(field.Member)); !fault.empty()) return fault;
    return {};
}

AnsiString TaskRecordFault(const TTaskRecord& record) {
    for (const TGuardedTaskField& field : GuardedTaskFields())
        if (AnsiString fault = TaskFieldFault(field, record.*(field.RecordMember)); !fault.empty()) return fault;
    return {};
}

AnsiString StoredTaskFault(TTaskTable& table) { return TaskRecordFault(ReadTaskRecord(table)); }

namespace {

// Inclusive bounds for one named number column, used on import.
struct TImportRange {
    const char* Name;
    std::int32_t Low, High;
};

// What the editor can store in each number field.
const TImportRange ImportRanges[] = {
    {"num", 0, std::numeric_limits<std::int32_t>::max()},
    {"RunHour", 0, 23},
    {"RunMinute", 0, 59},
    {"RunHour2", 0, 23},
    {"RunMinute2", 0, 59},
    {"RarTimeAfter", 0, std::numeric_limits<std::int32_t>::max()},
    {"SendTimeAfter", 0, std::numeric_limits<std::int32_t>::max()},
};

// Digits only (a leading minus allowed, so that a negative number gets the
// range message rather than a form one), within 32 bits.
bool PlainInteger(const AnsiString& text, std::int64_t& value) {
    // A leading minus counts only when something follows it. At most 10 digits may remain, enough
    // for any 32-bit magnitude and too few to overflow the 64-bit value.
    std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 10) return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    return true;
}

// A mail delay below 30 s (other than 0, which sends nothing) is what the
// editor refuses as too short.
bool TooShortMailDelay(std::string_view fieldName, std::int64_t value) {
    return SameText(fieldName, "SendTimeAfter") && value > 0 && value < 30;
}

} // namespace

// Columns not listed in ImportRanges get the whole 32-bit range, and names are matched
// case-insensitively. SendTimeAfter 15 lies within its bounds but is refused as too short, while 0
// and 30 pass.
bool ImportedNumberInRange(std::string_view fieldName, std::int64_t value) {
    std::int64_t low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
    for (const TImportRange& range : ImportRanges)
        if (SameText(fieldName, range.Name)) low = range.Low, high = range.High;
    return value >= low && value <= high && !TooShortMailDelay(fieldName, value);
}

void StoreImportedCell(TTaskField& field, const AnsiString& text) {
    // An empty cell leaves the field Null, not zero or false. LoadTaskInput later refuses a Null
    // run time.
    if (text.empty()) {
        field.Clear();
        return;
    }
    const AnsiString label = field.Label();
    switch (field.DataType()) {
    case TFieldType::Boolean: {
        const AnsiString lower = AnsiLowerCase(text);
        // Booleans accept true or false in any letter case, and also 1 or 0.
        if (lower != "true" && lower != "false" && text != "1" && text != "0")
            throw EConvertError(Format("'%s' is not a valid boolean value for field '%s' (True, False, 1 or 0)",
                                       text.c_str(), label.c_str()));
        field.SetAsBoolean(lower == "true" || text == "1");
        return;
    }
    case TFieldType::Integer: {
        std::int64_t value = 0;
        if (!PlainInteger(text, value))
            throw EConvertError(Format("'%s' is not a valid integer value for field '%s'", text.c_str(), label.c_str()));
        // The bounds are looked up again only to word the message; ImportedNumberInRange makes the
        // decision.
        std::int64_t low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
        for (const TImportRange& range : ImportRanges)
            if (SameText(field.Name(), range.Name)) low = range.Low, high = range.High;
        // A delay of 1 to 29 gets the "0 or at least 30" wording instead of the plain bounds.
        const bool tooShortDelay = TooShortMailDelay(field.Name(), value);
        if (!ImportedNumberInRange(field.Name(), value))
            throw EConvertError(Format("%s is out of range for field '%s' (%s)", text.c_str(), label.c_str(),
                                       tooShortDelay ? "0 or at least 30"
                                                     : Format("%lld to %lld", static_cast<long long>(low),
                                                              static_cast<long long>(high)).c_str()));
        field.SetAsInteger(static_cast<std::int32_t>(value));
        return;
    }
    case TFieldType::String:
        // Only guarded string columns are checked. Other strings, such as taskName or Password,
        // are stored as given.
        for (const TGuardedTaskField& guarded : GuardedTaskFields())
            if (SameText(field.Name(), guarded.Name))
                if (AnsiString fault = TaskFieldFault(guarded, text); !fault.empty()) throw EConvertError(fault);
        field.SetAsString(text);
        return;
    }
}

// Writes the input into the table and returns the record's number. A blank delay is stored as 0. A
// new record's num is one above the current record count, so 4 after three records.
int StoreTask(TTaskTable& table, const TTaskInput& input, bool newTask, int editNumber) {
    // Converted first: a bad delay text must not leave a started record behind.
    const std::int32_t rarDelay = Blank(input.RarTimeAfter) ? 0 : DelayBoxValue(input.RarTimeAfter);
    const std::int32_t sendDelay = Blank(input.SendTimeAfter) ? 0 : DelayBoxValue(input.SendTimeAfter);

    if (newTask) {
        const int count = table.CountRecords();
        table.BeginNewRecord();
        table.FieldNamed("num").SetAsInteger(count + 1);
    } else {
        // An edit first moves to editNumber's record, then opens it for change.
        table.GoToNumber(editNumber);
        table.BeginChangeRecord();
    }
    try {
        table.FieldNamed("taskName").SetAsString(input.TaskName);
        table.FieldNamed("ServerName").SetAsString(input.ServerName);
        table.FieldNamed("DBName").SetAsString(input.DBName);
        table.FieldNamed("UserName").SetAsString(input.UserName);
        table.FieldNamed("Password").SetAsString(input.Password);
        table.FieldNamed("BakDBName").SetAsString(input.BakDBName);
        table.FieldNamed("BakFilePath").SetAsString(input.BakFilePath);
        table.FieldNamed("ToMailAddr").SetAsString(input.ToMailAddr);
        table.FieldNamed("CcMailAddr").SetAsString(input.CcMailAddr);
        table.FieldNamed("MailTopic").SetAsString(input.MailTopic);
        table.FieldNamed("RunHour").SetAsInteger(input.RunHour);
        table.FieldNamed("RunMinute").SetAsInteger(input.RunMinute);
        table.FieldNamed("Bak2Enabled").SetAsBoolean(input.Bak2Enabled);
        table.FieldNamed("RunHour2").SetAsInteger(input.RunHour2);
        table.FieldNamed("RunMinute2").SetAsInteger(input.RunMinute2);
        table.FieldNamed("RarTimeAfter").SetAsInteger(rarDelay);
        table.FieldNamed("SendTimeAfter").SetAsInteger(sendDelay);
        table.StoreRecord();
    } catch (...) {
        // Any failure while setting fields or storing cancels the pending record before the
        // exception goes on, so the table is not left mid-edit.
        table.CancelRecord();
        throw;
    }
    return table.CurrentNumber();
}

void LoadTaskInput(TTaskTable& table, int number, TTaskInput& input) {
    table.GoToNumber(number);
    input.TaskName = table.FieldNamed("taskName").AsString();
    input.ServerName = table.FieldNamed("ServerName").AsString();
    input.DBName = table.FieldNamed("DBName").AsString();
    input.UserName = table.FieldNamed("UserName").AsString();
    input.Password = table.FieldNamed("Password").AsString();
    input.BakDBName = table.FieldNamed("BakDBName").AsString();
    input.BakFilePath = table.FieldNamed("BakFilePath").AsString();
    input.ToMailAddr = table.FieldNamed("ToMailAddr").AsString();
    input.CcMailAddr = table.FieldNamed("CcMailAddr").AsString();
    input.MailTopic = table.FieldNamed("MailTopic").AsString();

    // The spin boxes hold floating-point values: an empty field is a Null that
    // does not convert.
    auto timePart = [&](const char* name) {
        TTaskField& field = table.FieldNamed(name);
        if (field.IsNull()) throw EVariantTypeCastError("Could not convert variant of type (Null) into type (Double)");
        return static_cast<int>(field.AsInteger());
    };
    input.RunHour = timePart("RunHour");
    input.RunMinute = timePart("RunMinute");
    input.Bak2Enabled = table.FieldNamed("Bak2Enabled").AsBoolean();
    input.RunHour2 = timePart("RunHour2");
    input.RunMinute2 = timePart("RunMinute2");
    // The delays are read back as text, the form the editor's boxes hold.
    input.RarTimeAfter = table.FieldNamed("RarTimeAfter").AsString();
    input.SendTimeAfter = table.FieldNamed("SendTimeAfter").AsString();
}
