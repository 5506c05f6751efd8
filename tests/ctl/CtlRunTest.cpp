// quorvelctl run: one whole cycle in real time against the three peers, from a
// copy of the program in a folder of its own (bak/ and Keldor.bat go beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <signal.h>

#include "pipeline/BackupCycle.h"
#include "platform/Files.h"
#include "settings/StringCipher.h"
#include "tasks/TaskFile.h"
#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TdsTestServer.h"
#include "tests/pipeline/PipelineFixture.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TaskBuilder.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
    int Status = -1;
    std::vector<std::string> Out; // lines without their time stamps
    std::string Err;
};

class CtlRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qr-" + std::to_string(::getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir / "backup");
        std::ofstream(Dir / "backup" / "pubs.bak") << "backup of pubs";
        fs::copy_file(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelctl/quorvelctl", Dir / "quorvelctl");
    }
    void TearDown() override { fs::remove_all(Dir); }

    void WriteConfig(const fs::path& path, int port) {
        ASSERT_EQ(ReplaceFileContent(path.string(), "[Option]\r\nSmtpServer=127.0.0.1\r\nSmtpPort=" + std::to_string(port) +
                                                        "\r\nSmtpName=backup@example.com\r\nSmtpUser=backup\r\nSmtpSecurity=none\r\n"
                                                        "NotifyOnFailure=0\r\n"
                                                        "SmtpPass=" + CipherText("secret", SmtpPasswordKey, true) + "\r\n"),
                  0);
    }
    void WriteTasks(const std::string& server, int rarTimeAfter = 1) {
        TTaskTable tasks;
        StoreTestTask(tasks, TestTask([&](TTaskRecord& t) {
            t.TaskName = Utf8ToAnsi("夜间备份");
            t.RunHour = 3;
            t.RunMinute = 0;
            t.ServerName = server;
            t.BakFilePath = (Dir / "backup").string();
            t.RarTimeAfter = rarTimeAfter;
            t.SendTimeAfter = 1; // raised to 30 s
            t.MailTopic = "<file>";
        }));
        SaveToFile(tasks, (Dir / "task.ini").string());
    }
    // Runs the copied program with the rar stand-in first on the search path
    // (`withRar`), or without any rar and quorvelzip beside the program.
    TRun Run(const std::string& args, bool withRar = true) {
        if (!withRar && !fs::exists(Dir / "quorvelzip"))
            fs::copy_file(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelzip", Dir / "quorvelzip");
        const std::string path = withRar ? "PATH='" + std::string(QUORVEL_PEERS_DIR) + "':\"$PATH\" " : "";
        const std::string command = "cd '" + Dir.string() + "' && " + path + "timeout 120 ./quorvelctl " + args +
                                    " 2>stderr.txt";
        TRun run;
        const TShellRun shell = RunShell(command);
        run.Status = shell.Status;
        // The log's lines carry a time stamp; the archiver's own output (the
        // path quorvelzip names) does not.
        for (const std::string& line : SplitLines(shell.Out))
            if (line.size() > 20 && line[4] == '-' && line[19] == ' ') run.Out.push_back(line.substr(20));
        ReadWholeFile((Dir / "stderr.txt").string(), run.Err);
        return run;
    }

    fs::path Dir;
};

TEST_F(CtlRunTest, RunsOneWholeCycleNowAndExitsZeroWhenMailed) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(Dir / "other.ini", smtp.Port());
    WriteTasks(database.DataSource());
    TRun run = Run("run task.ini 夜间备份 --config other.ini");
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const std::string name = mails[0].FileName;
    EXPECT_EQ(mails[0].Subject, name);
    EXPECT_EQ(run.Out, TypicalDayLog(name));
    EXPECT_EQ(database.Statements().size(), 1u);
    EXPECT_TRUE(fs::is_empty(Dir / "bak")) << "the archive was deleted once sent";
    EXPECT_TRUE(fs::exists(Dir / "Keldor.bat"));
}

TEST_F(CtlRunTest, WithoutRarPacksAZipMailsItWholeAndDeletesIt) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(Dir / "config.ini", smtp.Port());
    WriteTasks(database.DataSource());
    TRun run = Run("run task.ini 夜间备份", false);
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const std::string name = mails[0].FileName;
    EXPECT_EQ(fs::path(name).extension(), ".zip");
    EXPECT_EQ(mails[0].Attachment.rfind("PK\x03\x04", 0), 0u);
    EXPECT_EQ(run.Out, TypicalDayLog(name));
    EXPECT_TRUE(fs::is_empty(Dir / "bak"));
}

// A volume refused: the log shows the volumes and which were sent, and the
// exit status is not 0 although one mail went out.
TEST_F(CtlRunTest, ExitsZeroOnlyWhenEveryVolumeWasSent) {
    std::string backup(600000, '\0');
    std::mt19937 random(7);
    for (char& b : backup) b = static_cast<char>(random());
    std::ofstream(Dir / "backup" / "pubs.bak", std::ios::binary) << backup;
    TTdsTestServer database;
    TSmtpSpoolServer smtp({.SizeLimit = 300000, .RefuseDataAfter = 1});
    WriteConfig(Dir / "config.ini", smtp.Port());
    WriteTasks(database.DataSource());
    TRun run = Run("run task.ini 夜间备份");
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_EQ(smtp.Messages().size(), 1u);
    ASSERT_FALSE(run.Out.empty());
    const std::string& last = run.Out.back();
    EXPECT_EQ(last.rfind("已发送的分卷：1/", 0), 0u) << last;
    const std::string count = last.substr(last.find('/') + 1);
    EXPECT_NE(std::find(run.Out.begin(), run.Out.end(), "发送分卷 2/" + count + "..."), run.Out.end());
    EXPECT_FALSE(fs::is_empty(Dir / "bak")) << "archive and volumes kept";
}

TEST_F(CtlRunTest, FailuresExitOneWithTheErrorsText) {
    TTdsTestServer database({.Rules = {{.Match = "BACKUP", .ErrorNumber = 3201,
                                        .ErrorMessage = "Cannot open backup device 'x'."}}});
    WriteConfig(Dir / "config.ini", 25);
    WriteTasks(database.DataSource());

    TRun failed = Run("run task.ini 夜间备份");
    EXPECT_EQ(failed.Status, 1);
    EXPECT_NE(failed.Err.find("Cannot open backup device"), std::string::npos) << failed.Err;
    ASSERT_GE(failed.Out.size(), 4u);
    EXPECT_EQ(failed.Out.back(), "正在备份[pubs]数据库...");

    TRun unknown = Run("run task.ini nosuchtask");
    EXPECT_EQ(unknown.Status, 1);
    EXPECT_NE(unknown.Err.find("No task named 'nosuchtask'"), std::string::npos) << unknown.Err;
    EXPECT_TRUE(unknown.Out.empty());

    EXPECT_EQ(Run("run task.ini").Status, 2);
    EXPECT_EQ(Run("run task.ini x --config").Status, 2);
}

// kill -9 of quorvelctl run at five moments of its cycle. After each, status
// and history call the cycle interrupted in its step, task.ini is as it was,
// every history line is one whole record and no part of an archive is left.
// The next cycle sends its own archive, then the killed cycle's if that was
// made whole (its time stamp put an hour back, past the fresh archives' 16
// minutes, so only the record can say whose it is); where none was made,
// nothing is resent and no record names one.
enum class TKillAt {
    Backup,      // the server holds the BACKUP statement
    BeforePack,  // backed up, waiting for the archive step
    Archiving,   // the archiver started (it finishes on its own)
    BeforeMail,  // the archive made, waiting for the send delay
    Mailing,     // connected to a mail server that does not answer yet
};

struct TKillCase {
    const char* Name;
    TKillAt At;
    const char* Step; // the step status names
    bool ArchiveLeft; // a whole archive of the killed cycle is left to resend
};

void PrintTo(const TKillCase& c, std::ostream* os) { *os << c.Name; }

class CtlKilledRunTest : public CtlRunTest, public testing::WithParamInterface<TKillCase> {
protected:
    using TClock = std::chrono::steady_clock;

    // Polls `done` every 20 ms until it holds or `end` passes.
    template <class F>
    static bool WaitFor(F done, TClock::time_point end) {
        while (!done()) {
            if (TClock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string File(const std::string& name) const {
        std::string text;
        ReadWholeFile((Dir / name).string(), text);
        return text;
    }
    // The running cycle's latest record (the last line of the history).
    std::optional<TRunRecord> LastRecord() const {
        const std::vector<std::string> lines = SplitLines(File("history.jsonl"));
        return lines.empty() ? std::nullopt : ParseRunRecord(lines.back());
    }
    bool Logged(const std::string& line) const {
        for (const std::string& l : SplitLines(File("first.txt")))
            if (l.size() > 20 && l.substr(20) == line) return true;
        return false;
    }
    std::vector<fs::path> Archives(bool* parts) const {
        std::vector<fs::path> archives;
        *parts = false;
        std::error_code ec;
        for (fs::directory_iterator it(Dir / "bak", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".zip") archives.push_back(it->path());
            *parts = *parts || it->path().filename().string().find(".part") != std::string::npos;
        }
        return archives;
    }
    // The loopback TCP sockets of `state` (hex, as /proc/net/tcp shows it:
    // 01 established, 0A listening) whose local or remote port is `port`:
    // their inodes.
    static std::vector<std::string> Sockets(int port, bool local, const std::string& state) {
        std::vector<std::string> inodes;
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, own, peer, st, skip, inode;
            fields >> slot >> own >> peer >> st >> skip >> skip >> skip >> skip >> skip >> inode;
            const std::string& address = local ? own : peer;
            const auto colon = address.find(':');
            if (st == state && colon != std::string::npos && std::stoi(address.substr(colon + 1), nullptr, 16) == port)
                inodes.push_back(inode);
        }
        return inodes;
    }
    // The process listening on `port` (the mail server).
    static pid_t Listener(int port) {
        const std::vector<std::string> listening = Sockets(port, true, "0A");
        if (listening.empty()) return 0;
        const std::string target = "socket:[" + listening.front() + "]";
        std::error_code ec;
        for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
            const std::string name = proc->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code fdError;
            for (fs::directory_iterator fd(proc->path() / "fd", fdError), last; !fdError && fd != last;
                 fd.increment(fdError)) {
                std::error_code linkError;
                if (fs::read_symlink(fd->path(), linkError).string() == target) return static_cast<pid_t>(std::stol(name));
            }
        }
        return 0;
    }
    static bool Connected(int port) { return !Sockets(port, false, "01").empty(); }
};

TEST_P(CtlKilledRunTest, IsInterruptedAndOnlyAWholeArchiveGoesWithTheNextCycle) {
    const TKillCase& c = GetParam();
    std::vector<TTdsRule> rules;
    if (c.At == TKillAt::Backup) rules.push_back({.Match = "BACKUP", .DelaySeconds = 8});
    TTdsTestServer database({.Rules = rules});
    TSmtpSpoolServer smtp;
    WriteConfig(Dir / "config.ini", smtp.Port());
    // Before the archive step: ten seconds between the backup and the archiver.
    WriteTasks(database.DataSource(), c.At == TKillAt::BeforePack ? 10 : 1);
    fs::copy_file(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelzip", Dir / "quorvelzip");
    const std::string tasksBefore = File("task.ini");

    const TShellRun started = RunShell("cd '" + Dir.string() +
                                       "' && ./quorvelctl run task.ini 夜间备份 >first.txt 2>&1 </dev/null & echo $!");
    const pid_t pid = static_cast<pid_t>(std::stol(started.Out));
    const auto end = TClock::now() + std::chrono::seconds(90);
    auto inStep = [&](TCycleStep step) {
        const std::optional<TRunRecord> r = LastRecord();
        return r && r->Outcome == TCycleOutcome::Running && r->Step == step;
    };
    // The archiver made its archive and has ended.
    auto packed = [&] {
        const std::optional<TRunRecord> r = LastRecord();
        if (!r || r->Archivers.empty() || !Logged("文件压缩完毕")) return false;
        return std::none_of(r->Archivers.begin(), r->Archivers.end(),
                            [](const std::string& a) { return RunnerAlive(a); });
    };
    // A mail server stopped below goes on again whatever the test finds.
    pid_t mailServer = 0;
    const std::shared_ptr<void> resume(nullptr, [&](void*) {
        if (mailServer) ::kill(mailServer, SIGCONT);
    });
    switch (c.At) {
    case TKillAt::Backup:
        ASSERT_TRUE(WaitFor([&] { return inStep(TCycleStep::Backup) && Logged("正在备份[pubs]数据库..."); }, end))
            << File("history.jsonl");
        break;
    case TKillAt::BeforePack:
        ASSERT_TRUE(WaitFor([&] { return Logged("数据库[pubs]备份完毕！"); }, end)) << File("first.txt");
        break;
    case TKillAt::Archiving:
        ASSERT_TRUE(WaitFor([&] { return File("history.jsonl").find("\"archiverStarted\"") != std::string::npos; }, end))
            << File("history.jsonl");
        break;
    case TKillAt::BeforeMail:
        ASSERT_TRUE(WaitFor(packed, end)) << File("history.jsonl") << File("first.txt");
        break;
    case TKillAt::Mailing:
        // The mail server stopped before the mail step: the connection is
        // made, its greeting never comes.
        ASSERT_TRUE(WaitFor(packed, end)) << File("history.jsonl") << File("first.txt");
        mailServer = Listener(smtp.Port());
        ASSERT_GT(mailServer, 0);
        ASSERT_EQ(::kill(mailServer, SIGSTOP), 0);
        ASSERT_TRUE(WaitFor([&] { return inStep(TCycleStep::Mail) && !LastRecord()->Archive.empty() &&
                                          Connected(smtp.Port()); },
                            end))
            << File("history.jsonl");
        break;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    if (mailServer) {
        EXPECT_EQ(::kill(std::exchange(mailServer, 0), SIGCONT), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return !TRunHistory((Dir / "history.jsonl").string()).Read().Interrupted.empty(); }, end));

    // An archiver still running ends by itself and leaves a whole archive, never a part.
    std::vector<fs::path> archives;
    bool parts = false;
    if (c.ArchiveLeft)
        ASSERT_TRUE(WaitFor([&] { return !(archives = Archives(&parts)).empty() && !parts; }, end));
    else
        archives = Archives(&parts);
    ASSERT_EQ(archives.size(), c.ArchiveLeft ? 1u : 0u);
    EXPECT_FALSE(parts);
    const std::string killedArchive = c.ArchiveLeft ? archives[0].filename().string() : "";

    const TShellRun status = RunShell("cd '" + Dir.string() + "' && ./quorvelctl status task.ini");
    EXPECT_EQ(status.Status, 1);
    EXPECT_NE(status.Out.find("夜间备份  interrupted (" + std::string(c.Step) + ")"), std::string::npos) << status.Out;
    const TShellRun listed = RunShell("cd '" + Dir.string() + "' && ./quorvelctl history --json");
    const std::optional<TRunRecord> killed = ParseRunRecord(SplitLines(listed.Out).at(0));
    ASSERT_TRUE(killed) << listed.Out;
    EXPECT_EQ(killed->Outcome, TCycleOutcome::Interrupted);
    EXPECT_EQ(StepName(killed->Step), std::string(c.Step));
    EXPECT_TRUE(smtp.Messages().empty());

    for (const fs::path& archive : archives)
        fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const TRun next = Run("run task.ini 夜间备份", false);
    ASSERT_EQ(next.Status, 0) << next.Err;
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), c.ArchiveLeft ? 2u : 1u);
    EXPECT_NE(mails[0].FileName, killedArchive);
    if (c.ArchiveLeft) {
        EXPECT_EQ(mails[1].FileName, killedArchive);
        EXPECT_EQ(mails[1].Attachment.rfind("PK\x03\x04", 0), 0u) << "a whole archive";
    }
    std::string interrupted = "上次未结束的备份[夜间备份](开始于 " + FormatDateTime(ToLocal(killed->Started)) + ")已中断";
    if (c.ArchiveLeft) interrupted += "，其压缩文件" + killedArchive + "将补发";
    EXPECT_NE(std::find(next.Out.begin(), next.Out.end(), interrupted), next.Out.end())
        << testing::PrintToString(next.Out);
    const auto resent = std::find_if(next.Out.begin(), next.Out.end(),
                                     [](const std::string& l) { return l.rfind("补发上次未发送的备份：", 0) == 0; });
    if (c.ArchiveLeft)
        EXPECT_EQ(resent == next.Out.end() ? "" : *resent, "补发上次未发送的备份：" + killedArchive);
    else
        EXPECT_EQ(resent, next.Out.end()) << *resent;
    EXPECT_TRUE(fs::is_empty(Dir / "bak"));

    // Every line of the history is one whole record; the task file is as it was.
    for (const std::string& line : SplitLines(File("history.jsonl"))) EXPECT_TRUE(ParseRunRecord(line)) << line;
    const TRunHistory::TReadResult read = TRunHistory((Dir / "history.jsonl").string()).Read();
    EXPECT_TRUE(read.Warnings.empty());
    ASSERT_EQ(read.Records.size(), 2u);
    EXPECT_EQ(read.Records[0].Outcome, TCycleOutcome::Interrupted);
    EXPECT_EQ(read.Records[0].Archive, killedArchive);
    EXPECT_EQ(read.Records[1].Outcome, TCycleOutcome::Sent);
    EXPECT_EQ(read.Records[1].Resent, c.ArchiveLeft ? std::vector<std::string> {killedArchive} : std::vector<std::string> {});
    EXPECT_EQ(File("task.ini"), tasksBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CtlKilledRunTest,
    testing::Values(TKillCase {"DuringTheBackup", TKillAt::Backup, "backup", false},
                    TKillCase {"BeforeTheArchiveStep", TKillAt::BeforePack, "backup", false},
                    TKillCase {"WhileTheArchiverPacks", TKillAt::Archiving, "archive", true},
                    TKillCase {"BeforeTheMail", TKillAt::BeforeMail, "archive", true},
                    TKillCase {"WhileMailing", TKillAt::Mailing, "mail", true}),
    [](const testing::TestParamInfo<TKillCase>& row) { return std::string(row.param.Name); });

} // namespace
