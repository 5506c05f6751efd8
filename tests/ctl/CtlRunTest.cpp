// quorvelctl run: one whole cycle in real time against the three peers, from a
// copy of the program in a folder of its own (bak/ and Keldor.bat go beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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
    void WriteTasks(const std::string& server) {
        TTaskTable tasks;
        StoreTestTask(tasks, TestTask([&](TTaskRecord& t) {
            t.TaskName = Utf8ToAnsi("夜间备份");
            t.RunHour = 3;
            t.RunMinute = 0;
            t.ServerName = server;
            t.BakFilePath = (Dir / "backup").string();
            t.RarTimeAfter = 1;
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

// kill -9 of quorvelctl run while its archiver packs: the archiver finishes on
// its own; status and history call the cycle interrupted, and the next cycle
// (its archive's time stamp put an hour back, past the fresh archives' 16
// minutes) names the killed cycle's archive and sends it after its own.
TEST_F(CtlRunTest, AKilledRunIsInterruptedAndItsArchiveGoesWithTheNextCycle) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(Dir / "config.ini", smtp.Port());
    WriteTasks(database.DataSource());
    fs::copy_file(std::string(QUORVEL_BINARY_DIR) + "/app/quorvelzip", Dir / "quorvelzip");
    std::string tasksBefore;
    ReadWholeFile((Dir / "task.ini").string(), tasksBefore);

    const TShellRun started = RunShell("cd '" + Dir.string() +
                                       "' && ./quorvelctl run task.ini 夜间备份 >first.txt 2>&1 </dev/null & echo $!");
    const pid_t pid = static_cast<pid_t>(std::stol(started.Out));
    // Killed once its record says the archiver started.
    std::string history;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (history.find("\"archiverStarted\"") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ReadWholeFile((Dir / "history.jsonl").string(), history);
    }
    ASSERT_NE(history.find("\"archiverStarted\""), std::string::npos) << history;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The archiver ends by itself and leaves a whole archive (or none), never a part.
    std::vector<fs::path> archives;
    while (std::chrono::steady_clock::now() < end) {
        archives.clear();
        bool parts = false;
        for (const auto& entry : fs::directory_iterator(Dir / "bak")) {
            if (entry.path().extension() == ".zip") archives.push_back(entry.path());
            parts = parts || entry.path().filename().string().find(".part.") != std::string::npos;
        }
        if (!archives.empty() && !parts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(archives.size(), 1u);
    const std::string killedArchive = archives[0].filename().string();

    const TShellRun status = RunShell("cd '" + Dir.string() + "' && ./quorvelctl status task.ini");
    EXPECT_EQ(status.Status, 1);
    EXPECT_NE(status.Out.find("夜间备份  interrupted (archive)"), std::string::npos) << status.Out;
    const TShellRun listed = RunShell("cd '" + Dir.string() + "' && ./quorvelctl history --json");
    const std::optional<TRunRecord> killed = ParseRunRecord(SplitLines(listed.Out).at(0));
    ASSERT_TRUE(killed) << listed.Out;
    EXPECT_EQ(killed->Outcome, TCycleOutcome::Interrupted);
    EXPECT_TRUE(smtp.Messages().empty());

    // An hour old now: only the record can say whose it is.
    const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(archives[0], anHourAgo);
    const TRun next = Run("run task.ini 夜间备份", false);
    ASSERT_EQ(next.Status, 0) << next.Err;
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0].FileName, killedArchive);
    EXPECT_EQ(mails[1].FileName, killedArchive);
    EXPECT_EQ(mails[1].Attachment.rfind("PK\x03\x04", 0), 0u) << "a whole archive";
    const std::string interrupted = "上次未结束的备份[夜间备份](开始于 " + FormatDateTime(ToLocal(killed->Started)) +
                                    ")已中断，其压缩文件" + killedArchive + "将补发";
    EXPECT_NE(std::find(next.Out.begin(), next.Out.end(), interrupted), next.Out.end())
        << testing::PrintToString(next.Out);
    EXPECT_NE(std::find(next.Out.begin(), next.Out.end(), "补发上次未发送的备份：" + killedArchive), next.Out.end());
    EXPECT_TRUE(fs::is_empty(Dir / "bak"));

    // Every line of the history is one whole record; the task file is as it was.
    std::string lines;
    ReadWholeFile((Dir / "history.jsonl").string(), lines);
    for (const std::string& line : SplitLines(lines)) EXPECT_TRUE(ParseRunRecord(line)) << line;
    const TRunHistory::TReadResult read = TRunHistory((Dir / "history.jsonl").string()).Read();
    EXPECT_TRUE(read.Warnings.empty());
    ASSERT_EQ(read.Records.size(), 2u);
    EXPECT_EQ(read.Records[0].Outcome, TCycleOutcome::Interrupted);
    EXPECT_EQ(read.Records[0].Archive, killedArchive);
    EXPECT_EQ(read.Records[1].Resent, std::vector<std::string> {killedArchive});
    std::string tasksAfter;
    ReadWholeFile((Dir / "task.ini").string(), tasksAfter);
    EXPECT_EQ(tasksAfter, tasksBefore);
}

} // namespace
