// The program as the systemd unit SocketServer.service under a real systemd:
// installed from a folder whose path holds a blank and a "%", started, logging
// to the journal, killed and restarted, reloaded, stopped in the middle of a
// backup statement and uninstalled, with the database and mail peers on
// 127.0.0.1 outside the box. Every case shares one booted box (a boot takes
// seconds) and leaves it as it found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/RunHistory.h"
#include "platform/AnsiString.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "settings/StringCipher.h"
#include "tasks/TaskFile.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/service/SystemdBox.h"
#include "tests/support/TaskBuilder.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_SANITIZED 1
#endif
#endif

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Inside the box. The "%" must reach systemd escaped, the blank quoted.
const fs::path ProgramFolder = "/opt/quorvel 100% test";
// Where the database server's own account keeps its backups: not root's, and
// readable by nobody else.
const fs::path BackupFolder = "/var/opt/mssql/backup";
const char* const Unit = "SocketServer.service";
const fs::path DropInFolder = "/etc/systemd/system/SocketServer.service.d";
const char* const TaskName = "夜间备份";

// One journal entry: its fields (text fields only; binary ones are skipped).
using TJournalEntry = std::map<std::string, std::string>;

// journalctl's export format: KEY=value lines, a blank line after each
// entry; a field that is not plain text comes as KEY, LF, a 64-bit
// little-endian length and the bytes.
std::vector<TJournalEntry> ParseJournalExport(const std::string& text) {
    std::vector<TJournalEntry> entries;
    TJournalEntry entry;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) {
            if (!entry.empty())
                entries.push_back(std::move(entry));
            entry.clear();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            entry[line.substr(0, equals)] = line.substr(equals + 1);
            continue;
        }
        if (at + 8 > text.size())
            break;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
        at += 8 + size + 1;
    }
    if (!entry.empty())
        entries.push_back(std::move(entry));
    return entries;
}

// A field's value, or "" when the entry has none.
std::string Field(const TJournalEntry& entry, const char* name) {
    const auto it = entry.find(name);
    return it == entry.end() ? std::string() : it->second;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Describe(const std::vector<TJournalEntry>& entries) {
    std::string out;
    for (const TJournalEntry& e : entries) {
        out += "[" + Field(e, "PRIORITY") + " " + Field(e, "_TRANSPORT") + "] " + Field(e, "MESSAGE") + "\n";
    }
    return out;
}

class ServiceUnderSystemd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            SkipReason = "needs root: systemd is booted in namespaces of its own";
            return;
        }
        if (!fs::exists("/lib/systemd/systemd")) {
            SkipReason = "needs systemd (apt-get install systemd)";
            return;
        }
        try {
            Box = std::make_unique<TSystemdBox>();
        } catch (const std::exception& e) {
            BootError = e.what();
        }
    }
    static void TearDownTestSuite() { Box.reset(); }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
        ASSERT_TRUE(Box) << BootError;
        const fs::path folder = Outside(ProgramFolder);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const fs::path built = fs::path(QUORVEL_BINARY_DIR) / "app";
        for (const char* name : {"quorvel", "quorvelzip", "noa.htm"})
            fs::copy_file(built / name, folder / name);
        // Nothing leaves the machine: no update check at the start.
        WriteConfig("[Upgrade]\r\nCheck=0\r\n");
        // The box's clock is this machine's: its journal since this moment is
        // what this test made.
        const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        char since[64];
        std::snprintf(since, sizeof since, "--since=@%lld.%06lld", static_cast<long long>(now / 1000000),
                      static_cast<long long>(now % 1000000));
        Since = since;
    }

    void TearDown() override {
        if (!Box)
            return;
        Box->Exec({"systemctl", "stop", Unit});
        if (fs::exists(Outside("/etc/systemd/system") / Unit))
            Box->Exec({(ProgramFolder / "quorvel").string(), "/UNINSTALL", "/SILENT"});
        Box->Exec({"systemctl", "reset-failed", Unit});
        std::error_code ignored;
        if (fs::remove_all(Outside(DropInFolder), ignored) > 0)
            Box->Exec({"systemctl", "daemon-reload"});
        fs::remove_all(Outside(ProgramFolder), ignored);
        fs::remove_all(Outside(BackupFolder), ignored);
    }

    static fs::path Outside(const fs::path& inside) { return Box->Outside(inside); }

    static TBoxRun Run(const std::vector<std::string>& argv, milliseconds limit = 60s) {
        return Box->Exec(argv, limit);
    }
    static std::string Property(const char* name) {
        return Trimmed(Run({"systemctl", "show", "-p", name, "--value", Unit}).Out);
    }

    void WriteConfig(const std::string& text) {
        ASSERT_EQ(ReplaceFileContent((Outside(ProgramFolder) / "config.ini").string(), text), 0);
    }
    void WriteTasks(const std::vector<TTaskRecord>& tasks) {
        TTaskTable table;
        for (const TTaskRecord& task : tasks)
            StoreTestTask(table, task);
        SaveToFile(table, (Outside(ProgramFolder) / "task.ini").string());
    }
    // A task due at no time near this test's.
    static TTaskRecord IdleTask(const char* name) {
        const int hour = (ToLocal(system_clock::now()).Hour + 12) % 24;
        return TestTask([&](TTaskRecord& t) {
            t.TaskName = Utf8ToAnsi(name);
            t.RunHour = hour;
        });
    }

    void Install() {
        const TBoxRun install = Run({(ProgramFolder / "quorvel").string(), "/INSTALL", "/SILENT"});
        ASSERT_EQ(install.Exit, 0) << install.Out << install.Err;
#ifdef QUORVEL_SANITIZED
        // The leak check at a sanitized program's end stops its threads with
        // ptrace, which the unit's system-call filter refuses (the check then
        // fails and the program ends with status 1): let that one call through.
        const fs::path dropIn = Outside(DropInFolder);
        fs::create_directories(dropIn);
        ASSERT_EQ(ReplaceFileContent((dropIn / "sanitizer.conf").string(), "[Service]\nSystemCallFilter=ptrace\n", 0644),
                  0);
        ASSERT_EQ(Run({"systemctl", "daemon-reload"}).Exit, 0);
#endif
    }
    // Starts the unit and waits until it is active (at most 10 s).
    void Start() {
        const auto asked = steady_clock::now();
        const TBoxRun start = Run({"systemctl", "start", Unit}, 30s);
        ASSERT_EQ(start.Exit, 0) << start.Err << Run({"systemctl", "status", "--no-pager", Unit}).Out;
        while (Property("ActiveState") != "active" && steady_clock::now() - asked < 10s)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(Property("ActiveState"), "active");
        EXPECT_LT(steady_clock::now() - asked, 10s);
    }

    // The unit's entries since the test began, of the program and its
    // children (not systemd's about it), with `matches` (FIELD=value) added.
    std::vector<TJournalEntry> Journal(const std::vector<std::string>& matches = {}) const {
        std::vector<std::string> argv {"journalctl", Since, "-o", "export",
                                       std::string("_SYSTEMD_UNIT=") + Unit};
        argv.insert(argv.end(), matches.begin(), matches.end());
        return ParseJournalExport(Run(argv).Out);
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const TJournalEntry& e : Journal())
            messages.push_back(Field(e, "MESSAGE"));
        return messages;
    }
    // Waits until an entry's text ends with `text` (a stamped line matches
    // too, so that a wait never hides what the exact checks then say).
    bool WaitForMessage(const std::string& text, milliseconds limit) const {
        const auto end = steady_clock::now() + limit;
        do {
            for (const std::string& message : Messages())
                if (EndsWith(message, text))
                    return true;
            std::this_thread::sleep_for(500ms);
        } while (steady_clock::now() < end);
        return false;
    }
    // What `journalctl -u SocketServer -p err` lists since the test began.
    std::string Errors() const {
        return Run({"journalctl", Since, "-u", "SocketServer", "-p", "err", "-o", "cat", "-q"}).Out;
    }

    // The minute timer first looks 60 s after the start; a task due in the
    // minute of that look must not see its minute pass during the start.
    static TLocalDateTime DueAtTheFirstLook() {
        while (ToLocal(system_clock::now()).Second > 45)
            std::this_thread::sleep_for(500ms);
        return ToLocal(system_clock::now() + 60s);
    }
    // The usual scheduled task of these tests, backing up pubs from the
    // server at `dataSource`, due at `due`.
    static TTaskRecord CycleTask(const std::string& dataSource, const TLocalDateTime& due) {
        return TestTask([&](TTaskRecord& t) {
            t.TaskName = Utf8ToAnsi(TaskName);
            t.RunHour = due.Hour;
            t.RunMinute = due.Minute;
            t.ServerName = dataSource;
            t.BakFilePath = BackupFolder.string();
            t.RarTimeAfter = 1;
            t.SendTimeAfter = 1; // raised to 30 s
            t.MailTopic = Utf8ToAnsi("备份<file>");
        });
    }
    // The database server's backup of pubs, in a folder of its own account.
    void MakeBackupFolder() {
        const fs::path folder = Outside(BackupFolder);
        fs::create_directories(folder);
        ASSERT_EQ(ReplaceFileContent((folder / "pubs.bak").string(), "backup of pubs", 0600), 0);
        ASSERT_EQ(::chown((folder / "pubs.bak").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        fs::permissions(folder, fs::perms::owner_all);
    }
    void WriteMailConfig(int smtpPort) {
        WriteConfig("[Option]\r\nSmtpServer=127.0.0.1\r\nSmtpPort=" + std::to_string(smtpPort) +
                    "\r\nSmtpName=backup@example.com\r\nSmtpUser=backup\r\nSmtpPass=" +
                    CipherText("secret", SmtpPasswordKey, true) +
                    "\r\nArchiver=zip\r\n[Upgrade]\r\nCheck=0\r\n");
    }
    std::vector<TRunRecord> History() const {
        const TRunHistory history((Outside(ProgramFolder) / "history.jsonl").string());
        return history.Read().Records;
    }

    static inline std::unique_ptr<TSystemdBox> Box;
    static inline std::string SkipReason;
    static inline std::string BootError;
    std::string Since; // journalctl's option for "since the test began"
};

// ---------------------------------------------------------------- the unit's life

TEST_F(ServiceUnderSystemd, InstallVerifyStartStandbyKillRestartStopUninstall) {
    Install();
    const TBoxRun verify = Run({"systemd-analyze", "verify", Unit});
    EXPECT_EQ(verify.Exit, 0);
    EXPECT_EQ(verify.Out + verify.Err, "") << "systemd has no complaint about the unit";

    Start();
    ASSERT_TRUE(WaitForMessage("待命", 10s)) << Describe(Journal());
    std::this_thread::sleep_for(1s); // anything said after it would show too
    EXPECT_EQ(Run({"journalctl", Since, std::string("_SYSTEMD_UNIT=") + Unit, "-o", "cat", "-q"})
                  .Out,
              "待命\n")
        << "the program's own lines: nothing from Qt, no time stamp";

    const std::string firstPid = Property("MainPID");
    // Its exit status is not the point: under cgroups v1 systemctl may
    // report an error for the rest of the group, which the main process's
    // end has already emptied. The restart is.
    const TBoxRun kill = Run({"systemctl", "kill", "-s", "KILL", Unit});
    const auto killed = steady_clock::now();
    while ((Property("MainPID") == firstPid || Property("MainPID") == "0" || Property("ActiveState") != "active") &&
           steady_clock::now() - killed < 10s)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Property("ActiveState"), "active") << "restarted after the kill";
    EXPECT_NE(Property("MainPID"), firstPid) << kill.Err;

    const TBoxRun stop = Run({"systemctl", "stop", Unit}, 40s);
    EXPECT_EQ(stop.Exit, 0) << stop.Err;
    EXPECT_EQ(Property("ActiveState"), "inactive");
    EXPECT_EQ(Property("ExecMainStatus"), "0");
    EXPECT_EQ(Property("Result"), "success");

    const TBoxRun uninstall = Run({(ProgramFolder / "quorvel").string(), "/UNINSTALL", "/SILENT"});
    EXPECT_EQ(uninstall.Exit, 0) << uninstall.Err;
    EXPECT_FALSE(fs::exists(Outside("/etc/systemd/system") / Unit));
    EXPECT_EQ(Property("LoadState"), "not-found");
}

TEST_F(ServiceUnderSystemd, TheSandboxRatesOkBySystemdsMeasure) {
    Install();
    const TBoxRun security = Run({"systemd-analyze", "security", "--no-pager", Unit});
    const std::string marker = std::string("Overall exposure level for ") + Unit + ": ";
    const std::size_t at = security.Out.find(marker);
    ASSERT_NE(at, std::string::npos) << security.Out << security.Err;
    const double exposure = std::stod(security.Out.substr(at + marker.size()));
    EXPECT_LE(exposure, 4.0) << security.Out;
}

// ---------------------------------------------------------------- a cycle in the journal

TEST_F(ServiceUnderSystemd, AScheduledCycleLogsEachLineAsAJournalEntry) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    MakeBackupFolder();
    WriteMailConfig(smtp.Port());
    const TLocalDateTime due = DueAtTheFirstLook();
    WriteTasks({CycleTask(database.DataSource(), due)});
    Install();
    Start();
    ASSERT_TRUE(WaitForMessage("开始执行[夜间备份]任务...", 90s)) << Describe(Journal());
    ASSERT_TRUE(WaitForMessage("邮件成功发送给ops@example.com", 120s)) << Describe(Journal());
    // The outcome entry follows the last line of the cycle.
    const auto sent = steady_clock::now();
    while (Journal({"QUORVEL_OUTCOME=sent"}).empty() && steady_clock::now() - sent < 10s)
        std::this_thread::sleep_for(200ms);

    const std::vector<TJournalEntry> entries = Journal();
    const std::string all = Describe(entries);
    std::vector<std::string> messages;
    for (const TJournalEntry& e : entries)
        messages.push_back(Field(e, "MESSAGE"));
    // The activity log's lines, in order, each one entry of its own text.
    auto from = messages.begin();
    for (const char* line : {"待命", "开始执行[夜间备份]任务...", "数据库连接成功", "数据库[pubs]备份完毕！",
                             "文件压缩完毕", "邮件成功发送给ops@example.com"}) {
        const auto found = std::find(from, messages.end(), line);
        ASSERT_NE(found, messages.end()) << line << "\n" << all;
        from = found;
    }
    for (const TJournalEntry& e : entries) {
        EXPECT_EQ(Field(e, "PRIORITY"), "6") << all;
        EXPECT_EQ(Field(e, "_TRANSPORT"), "journal") << "nothing raw from the program's children or Qt\n" << all;
    }
    EXPECT_EQ(Errors(), "") << "a good cycle has no errors";

    const std::vector<TJournalEntry> outcome = Journal({"QUORVEL_OUTCOME=sent"});
    ASSERT_EQ(outcome.size(), 1u) << all;
    EXPECT_EQ(Field(outcome[0], "QUORVEL_TASK"), TaskName);

    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_FALSE(smtp.Messages()[0].Attachment.empty());
    const std::vector<TRunRecord> history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Outcome, TCycleOutcome::Sent);
    EXPECT_EQ(Property("ActiveState"), "active") << "the schedule goes on";
}

// ---------------------------------------------------------------- reload

TEST_F(ServiceUnderSystemd, ReloadRereadsTheTaskListInTheSameProcess) {
    WriteTasks({IdleTask("甲")});
    Install();
    Start();
    ASSERT_TRUE(WaitForMessage("待命", 10s)) << Describe(Journal());
    const std::string pid = Property("MainPID");

    WriteTasks({IdleTask("甲"), IdleTask("乙")});
    const TBoxRun reload = Run({"systemctl", "reload", Unit}, 30s);
    EXPECT_EQ(reload.Exit, 0) << reload.Err;
    ASSERT_TRUE(WaitForMessage("任务列表已重新载入(2 个任务)", 10s)) << Describe(Journal());
    const std::vector<std::string> messages = Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "任务列表已重新载入(2 个任务)"), messages.end())
        << Describe(Journal());
    EXPECT_EQ(Property("ActiveState"), "active");
    EXPECT_EQ(Property("MainPID"), pid);
    EXPECT_EQ(Errors(), "");

    // A task file that cannot be read is an error; the service runs on.
    ASSERT_EQ(ReplaceFileContent((Outside(ProgramFolder) / "task.ini").string(), "not a task file"), 0);
    EXPECT_EQ(Run({"systemctl", "reload", Unit}, 30s).Exit, 0);
    const auto asked = steady_clock::now();
    while (Errors().empty() && steady_clock::now() - asked < 10s)
        std::this_thread::sleep_for(200ms);
    EXPECT_NE(Errors(), "") << Describe(Journal());
    EXPECT_EQ(Property("ActiveState"), "active");
    EXPECT_EQ(Property("MainPID"), pid);
}

// ---------------------------------------------------------------- stop in the middle of a cycle

TEST_F(ServiceUnderSystemd, StopDuringABackupStatementCancelsItAndRecordsTheCycle) {
    TTdsTestServer database({.Rules = {{.Match = "BACKUP", .DelaySeconds = 120}}});
    TSmtpSpoolServer smtp;
    MakeBackupFolder();
    WriteMailConfig(smtp.Port());
    const TLocalDateTime due = DueAtTheFirstLook();
    WriteTasks({CycleTask(database.DataSource(), due)});
    Install();
    Start();
    ASSERT_TRUE(WaitForMessage("开始执行[夜间备份]任务...", 90s)) << Describe(Journal());
    // The statement has reached the server, which sits on it.
    const auto started = steady_clock::now();
    const auto backupSent = [&database] {
        const std::vector<std::string> statements = database.Statements();
        return std::any_of(statements.begin(), statements.end(),
                           [](const std::string& s) { return s.find("BACKUP") != std::string::npos; });
    };
    while (!backupSent() && steady_clock::now() - started < 30s)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(backupSent()) << Describe(Journal());

    const auto asked = steady_clock::now();
    const TBoxRun stop = Run({"systemctl", "stop", Unit}, 60s);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - asked);
    EXPECT_EQ(stop.Exit, 0) << stop.Err;
    EXPECT_LT(took, 5s) << "systemctl stop took " << took.count() << " ms";
    EXPECT_EQ(Property("ActiveState"), "inactive");
    EXPECT_EQ(Property("ExecMainStatus"), "0");

    const auto stopped = steady_clock::now();
    while (database.Events("attention").empty() && steady_clock::now() - stopped < 5s)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(database.Events("attention").size(), 1u) << "the server was told to cancel the statement";

    const std::vector<TRunRecord> history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].TaskName, TaskName);
    EXPECT_EQ(history[0].Outcome, TCycleOutcome::Failed);
    EXPECT_EQ(history[0].Step, TCycleStep::Backup);
    EXPECT_NE(std::find(history[0].Errors.begin(), history[0].Errors.end(), "已被服务停止"), history[0].Errors.end())
        << testing::PrintToString(history[0].Errors);

    const std::vector<TJournalEntry> outcome = Journal({"QUORVEL_OUTCOME=failed"});
    ASSERT_EQ(outcome.size(), 1u) << Describe(Journal());
    EXPECT_EQ(Field(outcome[0], "QUORVEL_TASK"), TaskName);
    EXPECT_EQ(Field(outcome[0], "PRIORITY"), "3");

    const fs::path bak = Outside(ProgramFolder) / "bak";
    if (fs::exists(bak)) {
        EXPECT_TRUE(fs::is_empty(bak)) << "nothing half-written stays behind";
    }
    EXPECT_TRUE(smtp.Messages().empty());
}

} // namespace
