// The run history file: records that read back as written, a torn last line
// skipped, rotation, private mode and appenders in two processes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pipeline/RunHistory.h"
#include "platform/Files.h"
#include "tests/pipeline/PipelineFixture.h"

namespace fs = std::filesystem;

namespace {

// Builds a record with every field set, so a round trip checks them all. `task` and `minute` make
// records differ in the file tests. With the default minute 31, Started is 20:31:12 and Ended is
// 20:33:05.
TRunRecord SampleRecord(const std::string& task = "夜间备份", int minute = 31) {
    TRunRecord r;
    r.TaskName = task;
    r.RecNo = 2;
    r.Planned = LocalTime(20, minute, 0);
    r.Started = LocalTime(20, minute, 12);
    r.Ended = LocalTime(20, minute + 2, 5);
    r.Outcome = TCycleOutcome::Sent;
    r.Databases = {"pubs", "north wind"};
    r.Archive = "20240506203143.rar";
    r.ArchiveBytes = 123456;
    r.Parts = 1;
    r.Recipients = {"ops@example.com", "boss@example.com"};
    return r;
}

class HistoryFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running side by side get
        // separate folders. `remove_all` first clears anything left under the same name by an
        // earlier run.
        Dir = fs::temp_directory_path() / ("qh-" + std::to_string(::getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        // Every HistoryFileTest case writes this one path, and TearDown removes the whole folder
        // with it.
        Path = (Dir / "history.jsonl").string();
    }
    void TearDown() override { fs::remove_all(Dir); }

    std::string Content(const std::string& path) const {
        std::string content;
        ReadWholeFile(path, content);
        return content;
    }

    fs::path Dir;
    std::string Path;
};

// ---------------------------------------------------------------- records

struct TRecordCase {
    const char* Name;
    TRunRecord Record;
};

// Starts from SampleRecord and applies one change, so each case differs from the sent baseline
// only in the fields its lambda touches.
TRunRecord Varied(const std::function<void(TRunRecord&)>& change) {
    TRunRecord r = SampleRecord();
    change(r);
    return r;
}

class RecordRoundTrip : public testing::TestWithParam<TRecordCase> {};

TEST_P(RecordRoundTrip, ReadsBackAsWrittenOnOneLine) {
    const TRunRecord& record = GetParam().Record;
    // The history holds one record per line, so a formatted record may contain no newline even
    // when its texts do.
    const std::string line = FormatRunRecord(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    std::string error;
    const std::optional<TRunRecord> back = ParseRunRecord(line, &error);
    ASSERT_TRUE(back) << error << "\n" << line;
    // Equality of the parsed record with the original shows that every field survives formatting,
    // including escapes and non-ASCII text.
    EXPECT_EQ(*back, record) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordRoundTrip,
    testing::Values(
        TRecordCase {"Sent", SampleRecord()},
        TRecordCase {"FailedWithErrorTexts", Varied([](TRunRecord& r) {
                         r.Outcome = TCycleOutcome::Failed;
                         r.Step = TCycleStep::Backup;
                         r.Archive.clear();
                         r.ArchiveBytes = 0;
                         r.Parts = 0;
                         // The error texts carry a CR LF pair, backslashes, a quote, a tab and a
                         // bell character. The formatter has to escape all of them to keep the
                         // record on one line and read them back unchanged.
                         r.Errors = {"Cannot open backup device 'D:\\bak\\pubs.bak'.\r\nOperating system error 3.",
                                     "quote \" tab \t bell \a"};
                         r.NoticeError = "失败通知无法发送：Connection refused";
                     })},
        TRecordCase {"CommandWithoutPlannedTime", Varied([](TRunRecord& r) {
                         r.Origin = TCycleOrigin::Command;
                         // An absent planned time has to come back absent, not as some zero time.
                         r.Planned.reset();
                         r.Outcome = TCycleOutcome::NotMailed;
                     })},
        TRecordCase {"CaughtUpWithManyParts", Varied([](TRunRecord& r) {
                         r.Origin = TCycleOrigin::CatchUp;
                         r.Parts = 7;
                         // 7 × 1024³ = 7516192768 bytes, which is beyond 32 bits, so ArchiveBytes
                         // must be written and read at full width.
                         r.ArchiveBytes = 7ull * 1024 * 1024 * 1024;
                     })},
        TRecordCase {"FailedAtTheRestoreTest", Varied([](TRunRecord& r) {
                         r.Outcome = TCycleOutcome::Failed;
                         r.Step = TCycleStep::RestoreTest;
                         r.RestoreTest = "failed";
                         r.Errors = {"CHECKDB found 0 allocation errors and 2 consistency errors in database "
                                     "'quorvel_restoretest_pubs'."};
                     })},
        TRecordCase {"RestoreTestPassed", Varied([](TRunRecord& r) { r.RestoreTest = "passed"; })},
        TRecordCase {"EmptyLists", Varied([](TRunRecord& r) {
                         // Empty lists have to parse back as empty lists, equal to what was
                         // written.
                         r.Databases.clear();
                         r.Recipients.clear();
                     })},
        TRecordCase {"RunningWithItsArchiver", Varied([](TRunRecord& r) {
                         r.Outcome = TCycleOutcome::Running;
                         r.Step = TCycleStep::Archive;
                         r.Archive.clear();
                         // The fields of a cycle still in progress (its cycle id, runner, archiver
                         // start and archiver list) round-trip as plain text.
                         r.Cycle = "1715020272000-4242-1";
                         r.Runner = "2c1e5f0a-8d1b-4c57-9d7e-0b6f3c9a1e22:4242:987654";
                         r.ArchiverStarted = LocalTime(20, 31, 40);
                         r.Archivers = {"2c1e5f0a-8d1b-4c57-9d7e-0b6f3c9a1e22:4250:987700"};
                     })},
        TRecordCase {"InterruptedWithResentAndRemoved", Varied([](TRunRecord& r) {
                         r.Outcome = TCycleOutcome::Interrupted;
                         r.Step = TCycleStep::Mail;
                         r.Cycle = "1715020272000-4242-2";
                         // Resent and RemovedUnsent are lists of archive names that must keep
                         // their order through formatting.
                         r.Resent = {"20240505203143.rar"};
                         r.RemovedUnsent = {"20240501203143.rar", "20240502203143.rar"};
                     })}),
    [](const auto& test) { return std::string(test.param.Name); });

struct TBadLine {
    const char* Name;
    const char* Line;
};

class RecordRefused : public testing::TestWithParam<TBadLine> {};

TEST_P(RecordRefused, IsNoRecordAndSaysWhy) {
    std::string error;
    // A refused line gives no record and a non-empty reason in `error`.
    EXPECT_FALSE(ParseRunRecord(GetParam().Line, &error));
    // The cases below cover a line cut off mid-value, a top-level array, a missing task, unknown
    // outcome, step and restore-test texts, a time without a zone, a list of numbers, a negative
    // size, text after the object, an unpaired surrogate escape and deeply nested arrays.
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordRefused,
    testing::Values(
        TBadLine {"Torn", R"({"task":"T","started":"2024-05-06T20:31:00+02:00","outcome":"se)"},
        TBadLine {"NoObject", R"(["task"])"},
        TBadLine {"NoTask", R"({"started":"2024-05-06T20:31:00Z","outcome":"sent","step":""})"},
        TBadLine {"UnknownOutcome", R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"ok","step":""})"},
        TBadLine {"UnknownStep", R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"failed","step":"x"})"},
        TBadLine {"UnknownRestoreTestResult",
                  R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"sent","step":"","restoreTest":"ok"})"},
        TBadLine {"BadTime", R"({"task":"T","started":"2024-05-06 20:31","outcome":"sent","step":""})"},
        TBadLine {"ListOfNumbers", R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"sent","step":"","errors":[1]})"},
        TBadLine {"NegativeSize", R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"sent","step":"","archiveBytes":-1})"},
        TBadLine {"TextAfterObject", R"({"task":"T","started":"2024-05-06T20:31:00Z","outcome":"sent","step":""} x)"},
        TBadLine {"LoneSurrogate", R"({"task":"\ud800","started":"2024-05-06T20:31:00Z","outcome":"sent","step":""})"},
        TBadLine {"DeepNesting", R"({"task":"T","x":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})"}),
    [](const auto& test) { return std::string(test.param.Name); });

// What older versions read stays exactly as they wrote it.
TEST(RecordFields, TheRestoreTestIsWrittenOnlyWhenItRan) {
    const TRunRecord plain = SampleRecord();
    TRunRecord tested = plain;
    tested.RestoreTest = "passed";
    // The plain record has no restoreTest key at all, not even an empty one.
    EXPECT_EQ(FormatRunRecord(plain).find("restoreTest"), std::string::npos);
    std::string withTest = FormatRunRecord(plain);
    // `size() - 1` is the position of the closing brace. Inserting there puts restoreTest after
    // every other key and leaves the rest of the line byte for byte as it was.
    withTest.insert(withTest.size() - 1, R"(,"restoreTest":"passed")");
    EXPECT_EQ(FormatRunRecord(tested), withTest);
    // Parsing a line without the key yields an empty RestoreTest.
    EXPECT_EQ(ParseRunRecord(FormatRunRecord(plain))->RestoreTest, "");
}

TEST(RecordTime, ReadsOffsetsAndUtcAndRefusesOtherForms) {
    const TTimePoint utc = TTimePoint(std::chrono::seconds(1715020260)); // 2024-05-06T18:31:00Z
    EXPECT_EQ(ParseRecordTime("2024-05-06T18:31:00Z"), utc);
    // The offset is subtracted from local time: 20:31 at +02:00 is 18:31 UTC, the same instant as
    // the first form.
    EXPECT_EQ(ParseRecordTime("2024-05-06T20:31:00+02:00"), utc);
    // A negative offset is added: 13:01 plus 5:30 is 18:31 UTC.
    EXPECT_EQ(ParseRecordTime("2024-05-06T13:01:00-05:30"), utc);
    EXPECT_EQ(ParseRecordTime(FormatRecordTime(utc)), utc);
    // Refused forms: empty, date only, no zone, month 13, a one-digit offset, trailing text and a
    // letter in the year.
    for (const char* bad : {"", "2024-05-06", "2024-05-06T18:31:00", "2024-13-06T18:31:00Z", "2024-05-06T18:31:00+2",
                            "2024-05-06T18:31:00+02:00x", "20x4-05-06T18:31:00Z"})
        EXPECT_FALSE(ParseRecordTime(bad)) << bad;
}

// ---------------------------------------------------------------- the file

TEST_F(HistoryFileTest, AppendsWholeLinesToAPrivateFileAndReadsThemBackInOrder) {
    // Append and Read are called on a const history, so the file itself holds all the state
    // between calls.
    const TRunHistory history(Path);
    const TRunRecord first = SampleRecord("A", 10), second = SampleRecord("B", 20);
    history.Append(first);
    history.Append(second);
    // The file holds exactly each formatted record followed by one newline, in append order.
    EXPECT_EQ(Content(Path), FormatRunRecord(first) + "\n" + FormatRunRecord(second) + "\n");
    // After an append the file's mode is exactly owner read and write.
    EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const TRunHistory::TReadResult read = history.Read();
    EXPECT_EQ(read.Records, (std::vector<TRunRecord> {first, second}));
    EXPECT_TRUE(read.Warnings.empty());
}

TEST_F(HistoryFileTest, AFileOthersCanReadIsMadePrivateAtTheNextAppend) {
    // The file is created here, then widened to group and others read; Append must narrow it back
    // to owner only.
    std::ofstream(Path) << FormatRunRecord(SampleRecord()) << "\n";
    fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    TRunHistory(Path).Append(SampleRecord("B"));
    EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HistoryFileTest, AMissingFileHoldsNoRecordsAndAnUnwritableOneRaises) {
    // A missing file reads as no records and no warnings.
    const TRunHistory::TReadResult read = TRunHistory(Path).Read();
    EXPECT_TRUE(read.Records.empty());
    EXPECT_TRUE(read.Warnings.empty());
    // Append does not create a missing folder; it throws EHistoryError instead.
    EXPECT_THROW(TRunHistory((Dir / "no-such-folder" / "history.jsonl").string()).Append(SampleRecord()),
                 EHistoryError);
}

TEST_F(HistoryFileTest, ATornLastLineIsSkippedWithAWarningAndTheNextAppendStaysWhole) {
    const TRunRecord kept = SampleRecord("A", 10);
    // The first 40 bytes of a record, with no newline, stand for a write cut off mid-line.
    const std::string torn = FormatRunRecord(SampleRecord("B", 20)).substr(0, 40);
    std::ofstream(Path, std::ios::binary) << FormatRunRecord(kept) << "\n" << torn;

    TRunHistory::TReadResult read = TRunHistory(Path).Read();
    EXPECT_EQ(read.Records, std::vector<TRunRecord> {kept});
    ASSERT_EQ(read.Warnings.size(), 1u);
    // Read keeps the whole first line and reports the cut one with a warning containing
    // "incomplete".
    EXPECT_NE(read.Warnings[0].find("incomplete"), std::string::npos) << read.Warnings[0];

    // The torn piece must not glue itself to the next record.
    const TRunRecord later = SampleRecord("C", 30);
    // The file does not end in a newline here. Append has to start the record on a fresh line;
    // otherwise the torn bytes and the new record would merge into one unreadable line and `later`
    // would be lost.
    TRunHistory(Path).Append(later);
    read = TRunHistory(Path).Read();
    EXPECT_EQ(read.Records, (std::vector<TRunRecord> {kept, later})) << Content(Path);
    ASSERT_EQ(read.Warnings.size(), 1u);
    EXPECT_NE(read.Warnings[0].find("line 2"), std::string::npos) << read.Warnings[0];
}

TEST_F(HistoryFileTest, RotatesBeforeTheLimitKeepingOneOlderFile) {
    // Task names T0 to T7 all have the same length, so every line has this same size.
    const std::size_t lineBytes = FormatRunRecord(SampleRecord("T0", 10)).size() + 1;
    const TRunHistory history(Path, lineBytes * 3); // three lines fit, the fourth rotates
    std::vector<TRunRecord> appended;
    for (int i = 0; i < 8; ++i) {
        appended.push_back(SampleRecord("T" + std::to_string(i), 10));
        history.Append(appended.back());
        // The current file never exceeds the limit, so rotation happens before the append that
        // would cross it. Appends 0–2 fill the file. Append 3 moves them to the older file and
        // starts afresh. Append 6 moves 3–5 there, replacing 0–2.
        EXPECT_LE(fs::file_size(Path), lineBytes * 3);
    }
    // Lines 0-2 went to the older file, then 3-5 replaced them there; 6-7 are current.
    EXPECT_EQ(Content(history.OlderPath()),
              FormatRunRecord(appended[3]) + "\n" + FormatRunRecord(appended[4]) + "\n" +
                  FormatRunRecord(appended[5]) + "\n");
    const TRunHistory::TReadResult read = history.Read();
    // Read returns the older file's records first, then the current file's, so the result is
    // records 3 to 7 in order.
    EXPECT_EQ(read.Records, std::vector<TRunRecord>(appended.begin() + 3, appended.end()));
    EXPECT_TRUE(read.Warnings.empty());
}

// A cycle's record is written at its start and completed later: the later
// line takes the earlier one's place, also when a rotation came in between;
// records without a cycle id (older versions) stand alone.
TEST_F(HistoryFileTest, ACyclesLaterLineTakesItsEarlierOnesPlaceAcrossARotation) {
    TRunRecord start = SampleRecord("A", 10);
    start.Cycle = "a";
    start.Outcome = TCycleOutcome::Running;
    // The runner names this very process, so Read sees it alive and leaves the record Running.
    start.Runner = RunnerOf(::getpid());
    TRunRecord end = start;
    end.Outcome = TCycleOutcome::Sent;
    // The completing line keeps the cycle id "a" but drops the runner and becomes Sent.
    end.Runner.clear();
    const TRunRecord old1 = SampleRecord("old", 11), old2 = SampleRecord("old", 12);
    // The start line is the longest record here because it carries a cycle and a runner. Two of
    // its lines fit the limit; start and old1 fit together, and adding old2 would not.
    const std::size_t lineBytes = FormatRunRecord(start).size() + 1;
    const TRunHistory history(Path, lineBytes * 2);
    history.Append(start);
    history.Append(old1);
    const TRunHistory::TReadResult running = history.Read();
    ASSERT_EQ(running.Records.size(), 2u);
    EXPECT_EQ(running.Records[0].Outcome, TCycleOutcome::Running) << "its process runs";
    // Interrupted stays empty because the runner's process is alive.
    EXPECT_TRUE(running.Interrupted.empty());
    history.Append(old2); // rotates: the start line is in the older file now
    history.Append(end);
    ASSERT_TRUE(fs::exists(history.OlderPath()));
    const TRunHistory::TReadResult read = history.Read();
    // `end` sits where `start` was, ahead of old1 and old2, even though `start` is in the older
    // file and `end` in the current one. `start` itself is not listed.
    EXPECT_EQ(read.Records, (std::vector<TRunRecord> {end, old1, old2}));
    EXPECT_TRUE(read.Warnings.empty());
}

struct TRunnerCase {
    const char* Name;
    std::function<std::string()> Runner;
    bool Alive;
};

class RunningRecord : public HistoryFileTest, public testing::WithParamInterface<TRunnerCase> {};

TEST_P(RunningRecord, IsInterruptedOnceItsProcessIsGone) {
    TRunRecord r = SampleRecord();
    r.Outcome = TCycleOutcome::Running;
    r.Cycle = "c";
    r.Runner = GetParam().Runner();
    // Confirms each case's runner is judged as the case says before the record is written.
    EXPECT_EQ(RunnerAlive(r.Runner), GetParam().Alive) << r.Runner;
    TRunHistory(Path).Append(r);
    const TRunHistory::TReadResult read = TRunHistory(Path).Read();
    ASSERT_EQ(read.Records.size(), 1u);
    EXPECT_EQ(read.Records[0].Outcome, GetParam().Alive ? TCycleOutcome::Running : TCycleOutcome::Interrupted);
    // Interrupted lists the indexes of records Read turned from Running into Interrupted; here
    // that is the single record at index 0.
    EXPECT_EQ(read.Interrupted, GetParam().Alive ? std::vector<std::size_t> {} : std::vector<std::size_t> {0});
}

// This process's runner with one of its parts changed.
std::string SelfWith(int part, const std::string& value) {
    // Per the splitting below, a runner has three colon-separated parts. Replacing part 1 of
    // "a:b:c" with "9" gives "a:9:c"; part 0 keeps everything from the first colon, and part 2
    // keeps everything up to the second.
    std::string runner = RunnerOf(::getpid());
    const auto first = runner.find(':'), second = runner.find(':', first + 1);
    // Part 0 of the live runner is replaced here, and the code keeps everything from the first
    // colon onward.
    if (part == 0) return value + runner.substr(first);
    if (part == 1) return runner.substr(0, first + 1) + value + runner.substr(second);
    return runner.substr(0, second + 1) + value;
}

INSTANTIATE_TEST_SUITE_P(
    History, RunningRecord,
    testing::Values(TRunnerCase {"ThisProcess", [] { return RunnerOf(::getpid()); }, true},
                    TRunnerCase {"PidReused", [] { return SelfWith(2, "1"); }, false},
                    TRunnerCase {"BeforeARestart", [] { return SelfWith(0, "00000000-0000-0000-0000-000000000000"); },
                                 false},
                    TRunnerCase {"NoSuchProcess", [] { return SelfWith(1, "999999999"); }, false},
                    TRunnerCase {"Unreadable", [] { return std::string("x"); }, false},
                    TRunnerCase {"None", [] { return std::string(); }, false}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(RunnerOf, AProcessThatEndedButWasNotWaitedForIsNotAlive) {
    // The child exits at once. The parent does not wait yet, so the child's process entry remains
    // as a zombie.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Its entry stays, as a zombie, until it is waited for.
    std::string stat;
    // Polls the child's stat file every 5 ms, up to 400 times (about two seconds), until its state
    // field reads Z.
    for (int i = 0; i < 400 && stat.find(") Z ") == std::string::npos; ++i) {
        ::usleep(5000);
        ReadWholeFile("/proc/" + std::to_string(child) + "/stat", stat);
    }
    // A zombie still has an entry, so RunnerOf gives a runner, yet RunnerAlive must report it
    // dead.
    const std::string zombie = RunnerOf(child);
    EXPECT_FALSE(zombie.empty());
    EXPECT_FALSE(RunnerAlive(zombie)) << stat;
    ::waitpid(child, nullptr, 0);
    // Once reaped, the process has no entry, and RunnerOf returns an empty text.
    EXPECT_TRUE(RunnerOf(child).empty());
}

// Appends from two processes at once, with a rotation limit that both cross
// many times: every line stays whole and each writer's lines keep their order.
class ConcurrentAppenders : public HistoryFileTest, public testing::WithParamInterface<std::uint64_t> {};

TEST_P(ConcurrentAppenders, NeverInterleaveLines) {
    constexpr int PerWriter = 150;
    const std::uint64_t rotateAt = GetParam();
    std::vector<pid_t> children;
    for (const char* writer : {"left", "right"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, any exception turns into exit status 1. Leaving through `_exit` skips the
        // test framework's teardown and destructors in the forked copy.
        if (pid == 0) {
            int status = 0;
            try {
                const TRunHistory history(Path, rotateAt);
                for (int i = 0; i < PerWriter; ++i) {
                    TRunRecord r = SampleRecord(writer);
                    r.RecNo = i;
                    // Records get 0 to 4 error texts of 200 bytes each (`i % 5`), so line lengths
                    // vary and the two writers cross the limit at different points.
                    r.Errors.assign(static_cast<std::size_t>(i % 5), std::string(200, 'x'));
                    history.Append(r);
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Each child must have ended normally with status 0, meaning none of its appends threw.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const TRunHistory::TReadResult read = TRunHistory(Path, rotateAt).Read();
    EXPECT_TRUE(read.Warnings.empty()) << read.Warnings.front();
    std::map<std::string, int> next;
    for (const TRunRecord& r : read.Records) {
        // The first record seen from a writer sets its expected number, since earlier ones may
        // have rotated away. Every later record from it must be exactly one more.
        auto [it, fresh] = next.emplace(r.TaskName, r.RecNo);
        EXPECT_EQ(r.RecNo, it->second) << r.TaskName << " lost or reordered a line";
        it->second = r.RecNo + 1;
    }
    ASSERT_FALSE(read.Records.empty());
    // Whichever writer finished last, its final RecNo 149 is the file's last record.
    EXPECT_EQ(read.Records.back().RecNo, PerWriter - 1) << "the newest line is kept";
    if (rotateAt == TRunHistory::RotateAtBytes) {
        // Without rotation nothing is dropped (with it a writer that finished
        // early may have all its lines rotated out by the other).
        EXPECT_EQ(next["left"], PerWriter);
        EXPECT_EQ(next["right"], PerWriter);
    }
    // Holds under both limits: the current file never grows past `rotateAt`.
    EXPECT_LE(fs::file_size(Path), rotateAt);
}

// With lines up to about a kilobyte, 300 appends cross the 16 KiB limit many times.
INSTANTIATE_TEST_SUITE_P(Limits, ConcurrentAppenders, testing::Values(TRunHistory::RotateAtBytes, 16 * 1024),
                         [](const auto& test) { return test.param == TRunHistory::RotateAtBytes ? "NoRotation" : "Rotating"; });

} // namespace
