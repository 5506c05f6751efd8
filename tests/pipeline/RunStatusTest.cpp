// What quorvelctl status tells a monitor: a table of histories with the lines,
// the exit status and the metrics (read back by the reference Prometheus parser).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pipeline/FailureNotice.h"
#include "pipeline/RunStatus.h"
#include "platform/Files.h"
#include "tests/pipeline/PipelineFixture.h"
#include "tests/support/ShellRun.h"

namespace fs = std::filesystem;

namespace {

// Yesterday's date of LocalTime().
TTimePoint Yesterday(int hour, int minute, int second) { return LocalTime(hour, minute, second) - std::chrono::hours(24); }

TRunRecord Record(const std::string& task, TTimePoint planned, TCycleOutcome outcome,
                  TCycleStep step = TCycleStep::None) {
    // Started is 20 s after the planned time and Ended 2 min after. A planned 20:31 therefore ends
    // at 20:33, the time the status lines print. Failed records keep an empty archive, 0 bytes and
    // 0 parts. Only Sent gets 1 part.
    TRunRecord r;
    r.TaskName = task;
    r.RecNo = 1;
    r.Planned = planned;
    r.Started = planned + std::chrono::seconds(20);
    r.Ended = planned + std::chrono::minutes(2);
    r.Outcome = outcome;
    r.Step = step;
    if (outcome != TCycleOutcome::Failed) {
        r.Archive = "a.rar";
        r.ArchiveBytes = 4096;
        r.Parts = outcome == TCycleOutcome::Sent ? 1 : 0;
    }
    return r;
}

// The record of a cycle with a bucket: the archive stored, or its upload failed.
TRunRecord WithUpload(TRunRecord r, bool stored) {
    // A failed upload sets only the Upload text. A stored one also gets a URI, a byte count and a
    // 64-character hash.
    r.Upload = stored ? "uploaded" : "failed";
    if (stored) {
        r.UploadUri = "s3://backups/quorvel/" + r.TaskName + "/a.rar";
        r.UploadBytes = 4096;
        r.Sha256 = std::string(64, 'e');
    }
    return r;
}

TRunRecord ByCommand(TRunRecord r) {
    // A run by command has no planned time, and the cases treat it apart from scheduled runs.
    r.Origin = TCycleOrigin::Command;
    r.Planned.reset();
    return r;
}

TTaskSchedule Nightly(const std::string& name, int hour = 20, int minute = 31) {
    // One slot a day. Its allowance of 90 s plus RecordMargin equals what SchedulesOf gives for
    // archive and send delays of 30 and 60, as in the schedule test below.
    return {name, {{hour, minute}}, std::chrono::seconds(90) + RecordMargin};
}

struct TStatusCase {
    const char* Name;
    std::vector<TTaskSchedule> Tasks;
    std::vector<TRunRecord> History;
    std::vector<std::string> Lines; // without the settings line
    int ExitCode;
    std::vector<std::string> Samples; // as read_metrics.py prints them
};

// The check is made at 2024-05-06 23:00.
const TTimePoint Now = LocalTime(23, 0, 0);

std::string Seconds(TTimePoint t) {
    // Whole seconds since the epoch, the form the timestamp samples print.
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Samples of one task in the order the families are printed.
// `upload`: the last upload's success and bytes, for a task whose last cycle tried a bucket.
std::vector<std::string> TaskSamples(const std::string& task, std::optional<TTimePoint> ended, int success,
                                     std::optional<int> bytes, int overdue, TTimePoint next,
                                     std::optional<std::pair<int, int>> upload = std::nullopt,
                                     std::optional<int> restoreTest = std::nullopt, int unsent = 0) {
    const std::string label = "{task=\"" + task + "\"} ";
    std::vector<std::string> out;
    // Only four samples (success, overdue, unsent and next run) appear for every task. The
    // timestamp, bytes, upload pair and restore-test samples appear only when given.
    if (ended) out.push_back("quorvel_last_run_timestamp_seconds" + label + Seconds(*ended));
    out.push_back("quorvel_last_run_success" + label + std::to_string(success));
    if (bytes) out.push_back("quorvel_last_archive_bytes" + label + std::to_string(*bytes));
    if (upload) {
        out.push_back("quorvel_last_upload_success" + label + std::to_string(upload->first));
        out.push_back("quorvel_last_upload_bytes" + label + std::to_string(upload->second));
    }
    if (restoreTest) out.push_back("quorvel_last_restore_test_success" + label + std::to_string(*restoreTest));
    out.push_back("quorvel_overdue" + label + std::to_string(overdue));
    out.push_back("quorvel_unsent_archives" + label + std::to_string(unsent));
    out.push_back("quorvel_next_run_timestamp_seconds" + label + Seconds(next));
    return out;
}

// Tonight's 20:31 slot is already past at Now (23:00), so the next run is the same slot a day
// later.
const TTimePoint NextNight = LocalTime(20, 31, 0) + std::chrono::hours(24);

std::vector<TStatusCase> StatusCases() {
    const TTimePoint tonight = LocalTime(20, 31, 0);
    const TTimePoint lastNight = Yesterday(20, 31, 0);
    // Columns are padded to their widest value with two spaces between them. A failure, an
    // interruption, an overdue slot, an unsent archive or having no tasks gives exit code 1;
    // running and not-mailed count as success.
    return {
        {"SentTonight",
         {Nightly("夜间备份")},
         {Record("夜间备份", lastNight, TCycleOutcome::Failed, TCycleStep::Mail),
          Record("夜间备份", tonight, TCycleOutcome::Sent)},
         {"夜间备份  sent  2024-05-06 20:33  next 2024-05-07 20:31"},
         0,
         TaskSamples("夜间备份", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight)},
        {"AnArchiveUnsentSinceLastNight",
         {Nightly("T")},
         {[&] {
              // Last night's failed mail step kept its own archive, b.rar. It stays unsent after
              // tonight's success, giving UNSENT 1 and exit code 1 on its own.
              TRunRecord r = Record("T", lastNight, TCycleOutcome::Failed, TCycleStep::Mail);
              r.Archive = "b.rar";
              return r;
          }(),
          Record("T", tonight, TCycleOutcome::Sent)},
         {"T  sent  2024-05-06 20:33  next 2024-05-07 20:31  UNSENT 1"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight, std::nullopt, std::nullopt, 1)},
        {"InterruptedInItsArchiveStep",
         {Nightly("T")},
         {Record("T", tonight, TCycleOutcome::Interrupted, TCycleStep::Archive)},
         {"T  interrupted (archive)  2024-05-06 20:33  next 2024-05-07 20:31"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 0, 4096, 0, NextNight)},
        {"StillRunningIsHealthy",
         {Nightly("T")},
         {Record("T", tonight, TCycleOutcome::Running, TCycleStep::Backup)},
         {"T  running  2024-05-06 20:33  next 2024-05-07 20:31"},
         0,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight)},
        {"NotMailedCountsAsGood",
         {Nightly("T")},
         {Record("T", tonight, TCycleOutcome::NotMailed)},
         {"T  not-mailed  2024-05-06 20:33  next 2024-05-07 20:31"},
         0,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight)},
        {"FailedNamesItsStep",
         {Nightly("T")},
         {Record("T", tonight, TCycleOutcome::Failed, TCycleStep::Backup)},
         {"T  failed (backup)  2024-05-06 20:33  next 2024-05-07 20:31"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 0, 0, 0, NextNight)},
        {"NeverRunIsOverdue",
         {Nightly("T")},
         {Record("other", tonight, TCycleOutcome::Sent)},
         {"T  never  -  next 2024-05-07 20:31  OVERDUE (20:31)"},
         1,
         TaskSamples("T", std::nullopt, 0, std::nullopt, 1, NextNight)},
        {"LastNightSentTonightMissing",
         {Nightly("T")},
         {Record("T", lastNight, TCycleOutcome::Sent)},
         {"T  sent  2024-05-05 20:33  next 2024-05-07 20:31  OVERDUE (20:31)"},
         1,
         TaskSamples("T", lastNight + std::chrono::minutes(2), 1, 4096, 1, NextNight)},
        {"ARunByHandDoesNotStandInForTheSchedule",
         {Nightly("T")},
         {Record("T", lastNight, TCycleOutcome::Sent), ByCommand(Record("T", tonight, TCycleOutcome::Sent))},
         {"T  sent  2024-05-06 20:33  next 2024-05-07 20:31  OVERDUE (20:31)"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 1, NextNight)},
        {"ACycleStillRunningIsNotOverdueYet",
         {Nightly("T", 22, 45)},
         {Record("T", Yesterday(22, 45, 0), TCycleOutcome::Sent)},
         {"T  sent  2024-05-05 22:47  next 2024-05-07 22:45"},
         0,
         TaskSamples("T", Yesterday(22, 47, 0), 1, 4096, 0, LocalTime(22, 45, 0) + std::chrono::hours(24))},
        {"SecondSlotMissedOnly",
         {{"T", {{3, 0}, {20, 31}}, std::chrono::seconds(90) + RecordMargin}},
         {Record("T", LocalTime(3, 0, 0), TCycleOutcome::Sent)},
         {"T  sent  2024-05-06 03:02  next 2024-05-07 03:00  OVERDUE (20:31)"},
         1,
         TaskSamples("T", LocalTime(3, 2, 0), 1, 4096, 1, LocalTime(3, 0, 0) + std::chrono::hours(24))},
        {"OneBadTaskOfTwo",
         {Nightly("a-long-name"), Nightly("b")},
         {Record("a-long-name", tonight, TCycleOutcome::Sent),
          Record("b", tonight, TCycleOutcome::Failed, TCycleStep::Connect)},
         {"a-long-name  sent              2024-05-06 20:33  next 2024-05-07 20:31",
          "b            failed (connect)  2024-05-06 20:33  next 2024-05-07 20:31"},
         1,
         [&] {
             // Both tasks have the same six samples, so pairing them index by index yields
             // family-by-family order.
             auto a = TaskSamples("a-long-name", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight);
             auto b = TaskSamples("b", tonight + std::chrono::minutes(2), 0, 0, 0, NextNight);
             // read_metrics.py prints family by family.
             std::vector<std::string> out;
             for (std::size_t i = 0; i < a.size(); ++i) {
                 out.push_back(a[i]);
                 out.push_back(b[i]);
             }
             return out;
         }()},
        {"LabelTextIsEscaped",
         {Nightly("say \"hi\" \\ bye")},
         {Record("say \"hi\" \\ bye", tonight, TCycleOutcome::Sent)},
         {"say \"hi\" \\ bye  sent  2024-05-06 20:33  next 2024-05-07 20:31"},
         0,
         TaskSamples("say \"hi\" \\ bye", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight)},
        {"NoTasksIsNoGoodNews", {}, {Record("T", tonight, TCycleOutcome::Sent)}, {}, 1, {}},
        // ---- with a bucket
        {"StoredInTheBucket",
         {Nightly("T")},
         {WithUpload(Record("T", tonight, TCycleOutcome::Sent), true)},
         {"T  sent  2024-05-06 20:33  uploaded  next 2024-05-07 20:31"},
         0,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight, std::pair {1, 4096})},
        {"MailedButTheBucketLacksIt",
         {Nightly("T")},
         {[&] {
             // Record leaves a Failed record at 0 bytes. Setting 4096 makes the bytes sample show
             // the mailed archive while the upload pair reads success 0 and 0 bytes.
             TRunRecord r = WithUpload(Record("T", tonight, TCycleOutcome::Failed, TCycleStep::Upload), false);
             r.ArchiveBytes = 4096; // the mail went
             return r;
         }()},
         {"T  failed (upload)  2024-05-06 20:33  upload failed  next 2024-05-07 20:31"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 0, 4096, 0, NextNight, std::pair {0, 0})},
        {"OnlyATaskWithABucketHasUploadSamples",
         {Nightly("a"), Nightly("b"), Nightly("c")},
         {WithUpload(Record("a", tonight, TCycleOutcome::Sent), true), Record("b", tonight, TCycleOutcome::Sent)},
         {"a  sent   2024-05-06 20:33  uploaded  next 2024-05-07 20:31",
          "b  sent   2024-05-06 20:33  -         next 2024-05-07 20:31",
          "c  never  -                 -         next 2024-05-07 20:31  OVERDUE (20:31)"},
         1,
         [&] {
             auto a = TaskSamples("a", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight, std::pair {1, 4096});
             auto b = TaskSamples("b", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight);
             // a has eight samples, b six and c four (c never ended and has no bytes). The list
             // interleaves them by family: timestamps, success, bytes, a's two upload samples,
             // overdue, unsent and next run, 18 in all.
             auto c = TaskSamples("c", std::nullopt, 0, std::nullopt, 1, NextNight);
             // Family by family: a's upload samples stand alone.
             return std::vector<std::string> {a[0], b[0], a[1], b[1], c[0], a[2], b[2], a[3], a[4],
                                              a[5], b[3], c[1], a[6], b[4], c[2], a[7], b[5], c[3]};
         }()},
        // ---- with the restore test
        {"RestoreTestPassed",
         {Nightly("T")},
         {[&] {
             TRunRecord r = Record("T", tonight, TCycleOutcome::Sent);
             // A passed restore test adds a restore-test sample of 1 and a text column.
             r.RestoreTest = "passed";
             return r;
         }()},
         {"T  sent  2024-05-06 20:33  restore test passed  next 2024-05-07 20:31"},
         0,
         TaskSamples("T", tonight + std::chrono::minutes(2), 1, 4096, 0, NextNight, std::nullopt, 1)},
        {"FailedAtTheRestoreTest",
         {Nightly("T")},
         {[&] {
             TRunRecord r = Record("T", tonight, TCycleOutcome::Failed, TCycleStep::RestoreTest);
             // A failed restore test gives a sample of 0; the failed outcome also leaves the bytes
             // at 0.
             r.RestoreTest = "failed";
             return r;
         }()},
         {"T  failed (restore-test)  2024-05-06 20:33  restore test failed  next 2024-05-07 20:31"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 0, 0, 0, NextNight, std::nullopt, 0)},
        {"AnOlderUploadIsNoLastUpload",
         {Nightly("T")},
         {WithUpload(Record("T", lastNight, TCycleOutcome::Sent), true),
          Record("T", tonight, TCycleOutcome::Failed, TCycleStep::Backup)},
         {"T  failed (backup)  2024-05-06 20:33  next 2024-05-07 20:31"},
         1,
         TaskSamples("T", tonight + std::chrono::minutes(2), 0, 0, 0, NextNight)},
    };
}

// The reference parser's reading of a Prometheus text.
std::vector<std::string> ReadMetrics(const std::string& text) {
    // A per-process file name keeps parallel test processes apart. ReplaceFileContent returns 0 on
    // success.
    const std::string path = TempFolder() + "qm-" + std::to_string(::getpid()) + ".prom";
    EXPECT_EQ(ReplaceFileContent(path, text), 0);
    // The path is single-quoted for the shell. Merging stderr into the output makes a script error
    // show up as mismatched sample lines.
    const std::string command =
        std::string(QUORVEL_PYTHON) + " " + QUORVEL_PEERS_DIR + "/read_metrics.py '" + path + "' 2>&1";
    const TShellRun run = RunShell(command);
    fs::remove(path);
    return SplitLines(run.Out);
}

class StatusTable : public testing::TestWithParam<TStatusCase> {};

TEST_P(StatusTable, LinesExitStatusAndMetrics) {
    const TStatusCase& c = GetParam();
    const std::vector<TTaskStatus> statuses = ComputeStatus(c.Tasks, c.History, Now);
    // StatusLines appends the settings line last; with default options it reads checksum off,
    // verify off, failure notices on.
    std::vector<std::string> lines = StatusLines(statuses, {});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "backup checksum off, verify off, failure notices on");
    lines.pop_back();
    EXPECT_EQ(lines, c.Lines);
    EXPECT_EQ(StatusExitCode(statuses), c.ExitCode);

    std::vector<std::string> samples = ReadMetrics(PrometheusText(statuses, {}));
    // The first output line is printed on failure, since a script error would land there.
    ASSERT_GE(samples.size(), 2u) << (samples.empty() ? "" : samples[0]);
    EXPECT_EQ(samples[samples.size() - 2], "quorvel_backup_checksum_enabled{} 0");
    EXPECT_EQ(samples.back(), "quorvel_backup_verify_enabled{} 0");
    // The last two samples are the settings gauges, removed before comparing the task samples.
    samples.resize(samples.size() - 2);
    EXPECT_EQ(samples, c.Samples);
}

INSTANTIATE_TEST_SUITE_P(Histories, StatusTable, testing::ValuesIn(StatusCases()),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST(StatusSettings, TheSwitchesShowInTheLinesAndTheMetrics) {
    const TCycleOptions options {.BackupChecksum = true, .BackupVerify = true, .NotifyOnFailure = false};
    const std::vector<TTaskStatus> none;
    // With no tasks, the lines hold only the settings line and the metrics only the two gauges.
    EXPECT_EQ(StatusLines(none, options), std::vector<std::string> {"backup checksum on, verify on, failure notices off"});
    const std::vector<std::string> samples = ReadMetrics(PrometheusText(none, options));
    EXPECT_EQ(samples, (std::vector<std::string> {"quorvel_backup_checksum_enabled{} 1",
                                                  "quorvel_backup_verify_enabled{} 1"}));
    // The newer switches join the line only once one of them is on.
    const TCycleOptions restoring {.BackupRestoreTest = true};
    // Only BackupRestoreTest is set; the other switches keep their defaults and show as off.
    EXPECT_EQ(StatusLines(none, restoring),
              std::vector<std::string> {"backup checksum off, verify off, failure notices on, copy-only off, "
                                        "compression off, restore test on"});
}

TEST(StatusSchedules, SlotTwoOnlyWhenEnabledAndDifferentAndDelaysWidenTheAllowance) {
    TTaskTable tasks;
    auto add = [&](const char* name, int hour, int minute, bool slot2, int hour2, int minute2, int rar, int send) {
        StoreTestTask(tasks, TestTask([&](TTaskRecord& t) {
            // The name is converted from UTF-8 to the task table's ANSI text, and SchedulesOf
            // gives it back as UTF-8.
            t.TaskName = Utf8ToAnsi(name);
            t.RunHour = hour;
            t.RunMinute = minute;
            t.Bak2Enabled = slot2;
            t.RunHour2 = hour2;
            t.RunMinute2 = minute2;
            t.RarTimeAfter = rar;
            t.SendTimeAfter = send;
        }));
    };
    // "off" has slot 2 disabled, "two" has a distinct second slot, and "same" has a second slot
    // equal to the first. "夜间" has both times outside the clock (hour 24, minute 61).
    add("off", 3, 0, false, 4, 0, 30, 60);
    add("two", 3, 0, true, 4, 5, 30, 60);
    add("same", 3, 0, true, 3, 0, 0, 10);
    add("夜间", 24, 0, true, 1, 61, 600, 0);
    const std::vector<TTaskSchedule> s = SchedulesOf(tasks);
    ASSERT_EQ(s.size(), 4u);
    auto times = [](const TTaskSchedule& t) {
        std::vector<std::string> out;
        for (const auto& r : t.RunTimes) out.push_back(std::to_string(r.Hour) + ":" + std::to_string(r.Minute));
        return out;
    };
    EXPECT_EQ(times(s[0]), std::vector<std::string> {"3:0"});
    EXPECT_EQ(times(s[1]), (std::vector<std::string> {"3:0", "4:5"}));
    EXPECT_EQ(times(s[2]), std::vector<std::string> {"3:0"});
    EXPECT_TRUE(s[3].RunTimes.empty()) << "times outside the clock never come";
    EXPECT_EQ(s[3].Name, "夜间");
    // The allowance for "off" is its delays: 30 + 60 = 90 s, plus the margin.
    EXPECT_EQ(s[0].CycleAllowance, std::chrono::seconds(90) + RecordMargin);
    // The delays of "same" add up to 0 + 10 = 10 s, yet the allowance is 30 s.
    EXPECT_EQ(s[2].CycleAllowance, std::chrono::seconds(30) + RecordMargin) << "a short send delay waits 30 s";

    const std::vector<TTaskStatus> statuses = ComputeStatus(s, {}, Now);
    EXPECT_FALSE(statuses[3].NextRun);
    // With no run times there is no next run, and a task without slots is never overdue.
    EXPECT_FALSE(statuses[3].Overdue());
}

TEST(HistoryText, OneAlignedLinePerRecordUnderAHeading) {
    TRunRecord failed = Record("夜间备份", LocalTime(20, 31, 0), TCycleOutcome::Failed, TCycleStep::Backup);
    failed.Errors = {"Cannot open backup device.\r\nOperating system error 3."};
    failed.NoticeError = "Connection refused";
    const TRunRecord sent = ByCommand(Record("T", LocalTime(21, 0, 0), TCycleOutcome::Sent));
    // The CR LF in the error becomes two spaces. The notice error follows after "; notice not
    // sent: ". BY reads "schedule" or "run", and a row with no errors ends after PARTS with no
    // trailing padding.
    EXPECT_EQ(HistoryLines({failed, sent}),
              (std::vector<std::string> {
                  "STARTED              TASK      BY        OUTCOME          ARCHIVE  BYTES  PARTS  ERRORS",
                  "2024-05-06 20:31:20  夜间备份  schedule  failed (backup)  -        0      0      Cannot open backup "
                  "device.  Operating system error 3.; notice not sent: Connection refused",
                  "2024-05-06 21:00:20  T         run       sent             a.rar    4096   1"}));
}

TEST(HistoryText, TheBucketsColumnOnlyWhenARecordHasAnUpload) {
    const TRunRecord plain = ByCommand(Record("T", LocalTime(20, 0, 0), TCycleOutcome::Sent));
    TRunRecord failed = WithUpload(Record("T", LocalTime(21, 0, 0), TCycleOutcome::Failed, TCycleStep::Upload), false);
    failed.Errors = {"NoSuchBucket: The specified bucket does not exist"};
    const TRunRecord stored = WithUpload(Record("T", LocalTime(22, 0, 0), TCycleOutcome::Sent), true);
    // Some record has an upload, so an UPLOAD column appears. It shows "-" for none, "upload
    // failed" for a failed upload and the URI for a stored one.
    EXPECT_EQ(HistoryLines({plain, failed, stored}),
              (std::vector<std::string> {
                  "STARTED              TASK  BY        OUTCOME          ARCHIVE  BYTES  PARTS  UPLOAD                      "
                  "  ERRORS",
                  "2024-05-06 20:00:20  T     run       sent             a.rar    4096   1      -",
                  "2024-05-06 21:00:20  T     schedule  failed (upload)  -        0      0      upload failed               "
                  "  NoSuchBucket: The specified bucket does not exist",
                  "2024-05-06 22:00:20  T     schedule  sent             a.rar    4096   1      s3://backups/quorvel/T/a.rar"}));
    // Alone, the plain record gets no UPLOAD column, and columns shrink to their headers, so BY is
    // three wide.
    EXPECT_EQ(HistoryLines({plain})[0], "STARTED              TASK  BY   OUTCOME  ARCHIVE  BYTES  PARTS  ERRORS");
}

// ---------------------------------------------------------------- the notice

TEST(FailureNotice, SubjectBodyAndMessageFields) {
    TLocalDateTime started = ToLocal(LocalTime(20, 31, 12));
    const TFailureNotice notice =
        MakeFailureNotice(Utf8ToAnsi("夜间备份"), started, TCycleStep::Backup,
                          {Utf8ToAnsi("Cannot open backup device 'D:\\bak\\pubs.bak'."), "second"},
                          {Utf8ToAnsi("2024-05-06 20:31:12 开始执行[夜间备份]任务..."),
                           Utf8ToAnsi("2024-05-06 20:31:13 正在备份[pubs]数据库...")});
    // The subject and body are ANSI text, converted to UTF-8 here for comparison. The subject
    // shows the start time to the minute.
    EXPECT_EQ(AnsiToUtf8(notice.Subject), "备份失败：夜间备份 2024-05-06 20:31");
    std::vector<std::string> body;
    for (const AnsiString& line : notice.Body) body.push_back(AnsiToUtf8(line));
    // The body holds the task, the step's name, one line per error and then the given log lines
    // unchanged.
    EXPECT_EQ(body, (std::vector<std::string> {"任务：夜间备份", "步骤：备份数据库",
                                               "错误：Cannot open backup device 'D:\\bak\\pubs.bak'.", "错误：second",
                                               "2024-05-06 20:31:12 开始执行[夜间备份]任务...",
                                               "2024-05-06 20:31:13 正在备份[pubs]数据库..."}));

    TIdMessage message;
    FillFailureMessage(message, notice, ParseSender("Quorvel <backup@example.com>"), "ops@example.com, a@example.com",
                       "boss@example.com");
    // The message is plain text with charset gb2312. The comma-separated recipient text becomes
    // separate addresses, the CC text fills the CC list, and no parts are attached.
    EXPECT_EQ(message.ContentType, "text/plain");
    EXPECT_EQ(message.CharSet, "gb2312");
    EXPECT_EQ(message.From.Address, "backup@example.com");
    auto addresses = [](const TIdEMailAddressList& list) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list.Count(); ++i) out.push_back(list[i].Address);
        return out;
    };
    EXPECT_EQ(addresses(message.Recipients), (std::vector<std::string> {"ops@example.com", "a@example.com"}));
    EXPECT_EQ(addresses(message.CCList), std::vector<std::string> {"boss@example.com"});
    EXPECT_TRUE(message.Parts.Empty());
}

TEST(FailureNotice, EachStepHasItsName) {
    const std::vector<std::pair<TCycleStep, std::string>> names {{TCycleStep::Connect, "连接数据库"},
                                                                 {TCycleStep::Backup, "备份数据库"},
                                                                 {TCycleStep::Archive, "压缩"},
                                                                 {TCycleStep::Mail, "发送邮件"}};
    // Each of these four steps maps to its own name text.
    for (const auto& [step, name] : names) EXPECT_EQ(AnsiToUtf8(NoticeStepText(step)), name);
}

} // namespace
