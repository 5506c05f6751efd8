// quorvelctl status and history as a monitor and an administrator call them:
// exit status, output and warnings, at a fixed instant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipeline/RunHistory.h"
#include "platform/Files.h"
#include "tasks/TaskFile.h"
#include "tests/pipeline/PipelineFixture.h"
#include "tests/support/ShellRun.h"

namespace fs = std::filesystem;

namespace {

// The result of one quorvelctl run: Out is stdout split into lines, and Err is stderr read back
// from stderr.txt.
struct TCtl {
    int Status = -1;
    std::vector<std::string> Out;
    std::string Err;
};

// Each test works in a directory named after the test process id. It holds task.ini with one task
// and a config.ini with BackupVerify=1. Ctl runs quorvelctl in that directory at a fixed instant,
// so "next" dates and overdue checks come out the same on every run.
class CtlStatusTest : public testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qs-" + std::to_string(::getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        TTaskTable tasks;
        // The task file gets the name through Utf8ToAnsi, while history records carry it as plain
        // UTF-8. The status lines below still match the two.
        StoreTestTask(tasks, TestTask([](TTaskRecord& t) { t.TaskName = Utf8ToAnsi("夜间备份"); })); // 20:31
        SaveToFile(tasks, (Dir / "task.ini").string());
        // BackupVerify=1 is what makes status print "verify on" and the metric
        // quorvel_backup_verify_enabled 1.
        std::ofstream(Dir / "config.ini") << "[Database]\r\nBackupVerify=1\r\n";
    }
    void TearDown() override { fs::remove_all(Dir); }

    // Appends one record planned at hour:31:00, started 5 s later and ended at hour:33. With hour
    // 20, status shows the end as 2024-05-06 20:33. Only Sent records carry archive bytes (2048).
    void Append(TCycleOutcome outcome, TCycleStep step, int hour) {
        TRunRecord r;
        r.TaskName = "夜间备份";
        r.RecNo = 1;
        r.Planned = LocalTime(hour, 31, 0);
        r.Started = LocalTime(hour, 31, 5);
        r.Ended = LocalTime(hour, 33, 0);
        r.Outcome = outcome;
        r.Step = step;
        r.ArchiveBytes = outcome == TCycleOutcome::Sent ? 2048 : 0;
        TRunHistory((Dir / "history.jsonl").string()).Append(r);
    }

    TCtl Ctl(const std::string& args) {
        // QUORVEL_TEST_NOW gives quorvelctl the clock 2024-05-06 23:00:00. Stdout is captured by
        // RunShell and stderr goes to stderr.txt in Dir.
        const std::string command = "cd '" + Dir.string() + "' && QUORVEL_TEST_NOW='2024-05-06 23:00:00' " +
                                    QUORVEL_BINARY_DIR + "/app/quorvelctl/quorvelctl " + args + " 2>stderr.txt";
        TCtl run;
        const TShellRun shell = RunShell(command);
        run.Status = shell.Status;
        run.Out = SplitLines(shell.Out);
        ReadWholeFile((Dir / "stderr.txt").string(), run.Err);
        return run;
    }

    fs::path Dir;
};

// The exit status follows the latest record. With no record the task is OVERDUE and the status is
// 1. A Sent record gives 0. A Failed record appended after it gives 1 and the success metric 0.
TEST_F(CtlStatusTest, ExitStatusFollowsTheLastOutcomeAndTheMetricsSayTheSame) {
    const std::string files = "task.ini --history history.jsonl --config config.ini";
    TCtl never = Ctl("status " + files);
    EXPECT_EQ(never.Status, 1) << never.Err;
    EXPECT_EQ(never.Out, (std::vector<std::string> {"夜间备份  never  -  next 2024-05-07 20:31  OVERDUE (20:31)",
                                                    "backup checksum off, verify on, failure notices on"}));

    Append(TCycleOutcome::Sent, TCycleStep::None, 20);
    TCtl sent = Ctl("status " + files);
    EXPECT_EQ(sent.Status, 0) << sent.Err;
    ASSERT_FALSE(sent.Out.empty());
    EXPECT_EQ(sent.Out[0], "夜间备份  sent  2024-05-06 20:33  next 2024-05-07 20:31");
    TCtl metrics = Ctl("status " + files + " --prometheus");
    EXPECT_EQ(metrics.Status, 0);
    EXPECT_NE(std::find(metrics.Out.begin(), metrics.Out.end(), "quorvel_last_run_success{task=\"夜间备份\"} 1"),
              metrics.Out.end());
    EXPECT_NE(std::find(metrics.Out.begin(), metrics.Out.end(), "quorvel_backup_verify_enabled 1"), metrics.Out.end());

    Append(TCycleOutcome::Failed, TCycleStep::Mail, 21);
    TCtl failed = Ctl("status " + files + " --prometheus");
    EXPECT_EQ(failed.Status, 1);
    EXPECT_NE(std::find(failed.Out.begin(), failed.Out.end(), "quorvel_last_run_success{task=\"夜间备份\"} 0"),
              failed.Out.end());
}

// An unterminated fragment after two records is a torn last line. history still exits 0 and prints
// a warning on stderr.
TEST_F(CtlStatusTest, HistoryFiltersTakesTheLastAndWarnsOfATornLine) {
    Append(TCycleOutcome::Sent, TCycleStep::None, 19);
    Append(TCycleOutcome::Failed, TCycleStep::Backup, 20);
    std::ofstream(Dir / "history.jsonl", std::ios::app) << "{\"task\":\"夜";

    // --last 1 keeps only the newest record of the task, the Failed one of hour 20; the torn
    // fragment is not counted.
    TCtl last = Ctl("history 夜间备份 --last 1 --json --history history.jsonl");
    EXPECT_EQ(last.Status, 0);
    ASSERT_EQ(last.Out.size(), 1u);
    const std::optional<TRunRecord> record = ParseRunRecord(last.Out[0]);
    ASSERT_TRUE(record) << last.Out[0];
    EXPECT_EQ(record->Outcome, TCycleOutcome::Failed);
    EXPECT_NE(last.Err.find("warning"), std::string::npos) << last.Err;

    TCtl text = Ctl("history --history history.jsonl");
    // A header and two records, oldest first, so the Failed record of hour 20 is the third line.
    ASSERT_EQ(text.Out.size(), 3u);
    EXPECT_EQ(text.Out[0].rfind("STARTED", 0), 0u);
    EXPECT_NE(text.Out[2].find("failed (backup)"), std::string::npos) << text.Out[2];

    // An unknown task name prints only the header line.
    EXPECT_EQ(Ctl("history other --history history.jsonl").Out,
              std::vector<std::string> {"STARTED  TASK  BY  OUTCOME  ARCHIVE  BYTES  PARTS  ERRORS"});
}

// Refused arguments exit 2: a zero or non-numeric --last, a second positional name, an option the
// command does not take, and --history without a value. A missing task file exits 1 instead.
TEST_F(CtlStatusTest, UsageErrorsExitTwo) {
    for (const char* args : {"history --last 0", "history --last x", "history a b", "history --prometheus",
                             "status --json", "status --history", "status a b"})
        EXPECT_EQ(Ctl(args).Status, 2) << args;
    EXPECT_EQ(Ctl("status no-such.ini").Status, 1);
}

} // namespace

namespace {

// An archive whose mail failed, and what became of it by the next cycle.
struct TUnsentCase {
    const char* Name;
    // Counted from 23:00: with 26 the failed cycle started on 2024-05-05 at 21:00. The cases use 4
    // and 26 hours.
    int HoursOld;     // the failed cycle's age at the check (23:00)
    bool FileKept;    // still in bak/ beside the history
    bool SentSince;   // the next cycle delivered it
    int Exit;
    // Either "  UNSENT 1" or empty; the metric check below turns it into 1 or 0.
    std::string Tail; // what follows the next run on the task's line
};

// Reuses CtlStatusTest's directory, task and Ctl for each TUnsentCase.
class CtlUnsentStatus : public CtlStatusTest, public testing::WithParamInterface<TUnsentCase> {};

TEST_P(CtlUnsentStatus, CountsArchivesUnsentForADayWhileTheyAreThere) {
    const TUnsentCase& c = GetParam();
    // The same instant Ctl gives quorvelctl through QUORVEL_TEST_NOW.
    const TTimePoint now = LocalTime(23, 0, 0);
    TRunRecord failed;
    failed.TaskName = "夜间备份";
    failed.Started = failed.Ended = now - std::chrono::hours(c.HoursOld);
    failed.Outcome = TCycleOutcome::Failed;
    failed.Step = TCycleStep::Mail;
    failed.Archive = "20240505203105.rar";
    failed.Cycle = "failed";
    TRunHistory((Dir / "history.jsonl").string()).Append(failed);
    // A Sent cycle at hour 20 follows the failed one, so a status of 1 in KeptForADay can only
    // come from the unsent archive.
    Append(TCycleOutcome::Sent, TCycleStep::None, 20);
    if (c.SentSince) {
        // A copy of the failed record marked Sent, 30 minutes before the check, whose Resent list
        // names the failed archive.
        TRunRecord later = failed;
        later.Cycle = "later";
        later.Outcome = TCycleOutcome::Sent;
        later.Archive = "20240506203105.rar";
        later.Resent = {failed.Archive};
        later.Started = later.Ended = now - std::chrono::minutes(30);
        TRunHistory((Dir / "history.jsonl").string()).Append(later);
    }
    // The archive file sits in bak/ beside history.jsonl. In RemovedByHand it is absent, and
    // nothing is counted.
    if (c.FileKept) {
        fs::create_directories(Dir / "bak");
        std::ofstream(Dir / "bak" / failed.Archive) << "archive";
    }
    const std::string files = "task.ini --history history.jsonl --config config.ini";
    const TCtl status = Ctl("status " + files);
    EXPECT_EQ(status.Status, c.Exit) << status.Err;
    ASSERT_FALSE(status.Out.empty());
    const std::string& line = status.Out[0];
    const std::string next = "next 2024-05-07 20:31";
    // Compares everything after the next-run text on the task's line with Tail.
    EXPECT_EQ(line.substr(line.find(next) + next.size()), c.Tail) << line;
    const TCtl metrics = Ctl("status " + files + " --prometheus");
    const std::string sample = "quorvel_unsent_archives{task=\"夜间备份\"} " + std::string(c.Tail.empty() ? "0" : "1");
    EXPECT_NE(std::find(metrics.Out.begin(), metrics.Out.end(), sample), metrics.Out.end()) << sample;
}

INSTANTIATE_TEST_SUITE_P(Archives, CtlUnsentStatus,
                         testing::Values(TUnsentCase {"KeptForADay", 26, true, false, 1, "  UNSENT 1"},
                                         TUnsentCase {"YoungerThanADay", 4, true, false, 0, ""},
                                         TUnsentCase {"RemovedByHand", 26, false, false, 0, ""},
                                         TUnsentCase {"SentSince", 26, true, true, 0, ""}),
                         [](const auto& test) { return std::string(test.param.Name); });

// A Running record is judged by its Runner. A dead runner turns it into interrupted in both status
// and history; a live one leaves it running.
TEST_F(CtlStatusTest, ACycleWhoseProcessIsGoneIsInterruptedInStatusAndHistory) {
    TRunRecord r;
    r.TaskName = "夜间备份";
    r.Planned = LocalTime(20, 31, 0);
    r.Started = LocalTime(20, 31, 5);
    r.Ended = LocalTime(20, 32, 0);
    r.Outcome = TCycleOutcome::Running;
    r.Step = TCycleStep::Archive;
    r.Cycle = "killed";
    // This process's pid with another start: a process that is gone, its pid reused.
    const std::string self = RunnerOf(::getpid());
    // Everything up to and including the last ':' is kept, and the part after it is replaced by
    // "1".
    r.Runner = self.substr(0, self.rfind(':') + 1) + "1";
    const std::string path = (Dir / "history.jsonl").string();
    TRunHistory(path).Append(r);

    const TCtl status = Ctl("status task.ini --history history.jsonl --config config.ini");
    EXPECT_EQ(status.Status, 1);
    ASSERT_FALSE(status.Out.empty());
    // The time shown is the record's Ended value, 20:32.
    EXPECT_EQ(status.Out[0], "夜间备份  interrupted (archive)  2024-05-06 20:32  next 2024-05-07 20:31");
    const TCtl history = Ctl("history --json --history history.jsonl");
    ASSERT_EQ(history.Out.size(), 1u);
    const std::optional<TRunRecord> read = ParseRunRecord(history.Out[0]);
    ASSERT_TRUE(read) << history.Out[0];
    EXPECT_EQ(read->Outcome, TCycleOutcome::Interrupted);

    // The same cycle in a process that runs: still running, and healthy.
    r.Runner = self;
    r.Cycle = "alive";
    TRunHistory(path).Append(r);
    const TCtl running = Ctl("status task.ini --history history.jsonl --config config.ini");
    ASSERT_FALSE(running.Out.empty());
    EXPECT_EQ(running.Out[0], "夜间备份  running  2024-05-06 20:32  next 2024-05-07 20:31");
    EXPECT_EQ(running.Status, 0);
}

} // namespace
