// The history window's reading of history.jsonl: the rotated file first, only
// whole lines, what was appended since, across a rotation; the cycles' rows,
// their texts and the chart's points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/HistoryFeed.h"

namespace {

// Builds a local time on a December 2026 day, so texts such as "2026-12-01 02:00" come out the
// same in any time zone.
TTimePoint At(int day, int hour, int minute, int second = 0) {
    TLocalDateTime t;
    t.Year = 2026;
    t.Month = 12;
    t.Day = day;
    t.Hour = hour;
    t.Minute = minute;
    t.Second = second;
    return FromLocal(t);
}

// A cycle planned for 02:00 on `day`, started 3 s later and lasting 125 s, which the texts show as
// "2:05"; 1536 KiB shows as "1.5 MB".
TRunRecord Cycle(const std::string& task, int day, TCycleOutcome outcome = TCycleOutcome::Sent) {
    TRunRecord r;
    r.TaskName = task;
    r.Planned = At(day, 2, 0);
    r.Started = At(day, 2, 0, 3);
    r.Ended = r.Started + std::chrono::seconds(125);
    r.Outcome = outcome;
    r.Databases = {"pubs", "finance"};
    r.Archive = "20261201020005.zip";
    r.ArchiveBytes = 1536 * 1024;
    r.Parts = 1;
    r.Recipients = {"ops@example.com", "boss@example.com"};
    // A failed cycle stops at the mail step with one error and no parts, so its Parts column reads
    // "-".
    if (outcome == TCycleOutcome::Failed) {
        r.Step = TCycleStep::Mail;
        r.Errors = {"邮件服务器拒绝了附件"};
        r.Parts = 0;
    }
    return r;
}

std::vector<std::string> Names(const std::vector<TRunRecord>& records) {
    std::vector<std::string> out;
    for (const TRunRecord& r : records)
        out.push_back(r.TaskName);
    return out;
}

class HistoryFeedTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and the tests apart; remove_all clears
        // whatever an aborted run left.
        Folder = std::filesystem::temp_directory_path() / ("qhf-" + std::to_string(::getpid()) + "-" +
                                                          testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        Path = (Folder / "history.jsonl").string();
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    // Writes bytes straight to a file, bypassing TRunHistory, to make rotated files, torn lines
    // and lines that are no record.
    void AppendRaw(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    std::filesystem::path Folder;
    std::string Path;
};

TEST_F(HistoryFeedTest, ReadsTheRotatedFileFirstAndThenOnlyWhatWasAppended) {
    // history.jsonl.1 is the rotated file holding a and b; the live file gets c.
    AppendRaw(Path + ".1", FormatRunRecord(Cycle("a", 1)) + "\n" + FormatRunRecord(Cycle("b", 2)) + "\n");
    TRunHistory history(Path);
    history.Append(Cycle("c", 3));
    THistoryFeed feed(Path);
    THistoryFeed::TChange first = feed.Poll();
    // The first poll reports a reset: the window replaces its rows rather than adding to them.
    EXPECT_TRUE(first.Reset);
    EXPECT_EQ(Names(first.Records), (std::vector<std::string> {"a", "b", "c"}));
    // A record read back equals the one written, so every field Cycle sets survives
    // FormatRunRecord and the feed's parsing.
    EXPECT_EQ(first.Records[0], Cycle("a", 1));

    const THistoryFeed::TChange nothing = feed.Poll();
    EXPECT_FALSE(nothing.Reset);
    EXPECT_TRUE(nothing.Records.empty());

    history.Append(Cycle("d", 4));
    history.Append(Cycle("e", 5));
    const THistoryFeed::TChange next = feed.Poll();
    EXPECT_FALSE(next.Reset);
    EXPECT_EQ(Names(next.Records), (std::vector<std::string> {"d", "e"}));
}

TEST_F(HistoryFeedTest, ATornLastLineWaitsAndIsSkippedOnceTheNextAppendEndsIt) {
    TRunHistory history(Path);
    history.Append(Cycle("a", 1));
    const std::string whole = FormatRunRecord(Cycle("torn", 2));
    // Half a line and no newline, as a writer caught mid-append leaves it.
    AppendRaw(Path, whole.substr(0, whole.size() / 2));
    THistoryFeed feed(Path);
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"a"}));
    EXPECT_TRUE(feed.TornTail());
    // The torn part is held back, not yet counted as skipped.
    EXPECT_EQ(feed.SkippedLines(), 0);

    history.Append(Cycle("b", 3)); // ends the torn line first
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"b"}));
    EXPECT_FALSE(feed.TornTail());
    // The newline turned the torn half into a whole line that is no record: one skip, and b is
    // still read.
    EXPECT_EQ(feed.SkippedLines(), 1);
}

TEST_F(HistoryFeedTest, ALineWrittenInTwoPiecesIsReadOnceWhole) {
    THistoryFeed feed(Path);
    // A missing file gives an empty change, not an error.
    EXPECT_TRUE(feed.Poll().Records.empty()); // no file yet
    const std::string line = FormatRunRecord(Cycle("a", 1)) + "\n";
    AppendRaw(Path, line.substr(0, 10));
    // The first 10 bytes hold no newline, so nothing is read until the rest arrives.
    EXPECT_TRUE(feed.Poll().Records.empty());
    AppendRaw(Path, line.substr(10));
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"a"}));
    EXPECT_EQ(feed.SkippedLines(), 0);
}

TEST_F(HistoryFeedTest, FollowsARotationWithoutLosingOrRepeatingRecords) {
    // lineSize counts the newline. With a limit of two lines plus one byte, a and b fit and the
    // third append rotates.
    const std::uint64_t lineSize = FormatRunRecord(Cycle("a", 1)).size() + 1;
    TRunHistory history(Path, lineSize * 2 + 1); // a third record rotates
    history.Append(Cycle("a", 1));
    THistoryFeed feed(Path);
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"a"}));
    history.Append(Cycle("b", 2));
    history.Append(Cycle("c", 3)); // history.jsonl (a, b) becomes history.jsonl.1
    ASSERT_TRUE(std::filesystem::exists(Path + ".1"));
    // The feed had read a from the file that is now .1; it takes b from there and c from the new
    // file, with no reset and no repeat of a.
    const THistoryFeed::TChange change = feed.Poll();
    EXPECT_FALSE(change.Reset);
    EXPECT_EQ(Names(change.Records), (std::vector<std::string> {"b", "c"}));
    history.Append(Cycle("d", 4));
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"d"}));
}

TEST_F(HistoryFeedTest, AFileRewrittenShorterIsReadAfresh) {
    TRunHistory history(Path);
    history.Append(Cycle("a", 1));
    history.Append(Cycle("b", 2));
    THistoryFeed feed(Path);
    feed.Poll();
    // Cut to nothing and given one line, the file is shorter than the offset the feed had reached,
    // so it is read from the start with Reset set.
    std::filesystem::resize_file(Path, 0);
    AppendRaw(Path, FormatRunRecord(Cycle("c", 3)) + "\n");
    const THistoryFeed::TChange change = feed.Poll();
    EXPECT_TRUE(change.Reset);
    EXPECT_EQ(Names(change.Records), (std::vector<std::string> {"c"}));
}

TEST_F(HistoryFeedTest, LinesThatAreNoRecordAreCountedAndSkipped) {
    // Four lines: text that is no JSON, an empty line, a record, and JSON whose "task" is no
    // string.
    AppendRaw(Path, "not json\n\n" + FormatRunRecord(Cycle("a", 1)) + "\n{\"task\":1}\n");
    THistoryFeed feed(Path);
    EXPECT_EQ(Names(feed.Poll().Records), (std::vector<std::string> {"a"}));
    // Two skipped: the empty line is passed over without being counted.
    EXPECT_EQ(feed.SkippedLines(), 2);
}

TEST(HistoryRecords, ACyclesLaterLineTakesThePlaceOfItsEarlierOne) {
    // THistoryRecords keeps the rows shown; Apply returns the indexes of existing rows that an
    // incoming line replaced.
    THistoryRecords records;
    TRunRecord running = Cycle("a", 2, TCycleOutcome::Running);
    running.Cycle = "c2";
    running.Runner = RunnerOf(::getpid()); // this process: alive
    TRunRecord older = Cycle("a", 1);      // no cycle id: stands alone
    THistoryFeed::TChange first;
    first.Reset = true;
    // older has no cycle id, so its two copies stay separate rows and all three lines count as
    // new.
    first.Records = {older, older, running};
    EXPECT_EQ(records.CountNew(first), 3u);
    EXPECT_TRUE(records.Apply(first).empty());
    ASSERT_EQ(records.Records().size(), 3u);
    EXPECT_EQ(records.Records()[2].Outcome, TCycleOutcome::Running);

    TRunRecord ended = Cycle("a", 2, TCycleOutcome::Failed);
    ended.Cycle = "c2";
    TRunRecord next = Cycle("b", 3);
    next.Cycle = "c3";
    THistoryFeed::TChange more;
    more.Records = {ended, next, next};
    // Of ended, next and next, only the first next is new: ended replaces row 2, whose cycle is
    // also c2, and the second next shares c3 with the first.
    EXPECT_EQ(records.CountNew(more), 1u);
    // Row 3 was added within this change, so only row 2 is reported.
    EXPECT_EQ(records.Apply(more), (std::vector<std::size_t> {2}));
    ASSERT_EQ(records.Records().size(), 4u);
    EXPECT_EQ(records.Records()[2], ended);
    EXPECT_EQ(records.Records()[3], next);

    THistoryFeed::TChange reset;
    reset.Reset = true;
    reset.Records = {Cycle("c", 3)};
    // A reset drops every row before taking the new ones.
    records.Apply(reset);
    EXPECT_EQ(Names(records.Records()), (std::vector<std::string> {"c"}));
}

TEST(HistoryRecords, ARunningCycleWhoseProcessIsGoneIsInterrupted) {
    THistoryRecords records;
    TRunRecord gone = Cycle("a", 1, TCycleOutcome::Running);
    gone.Cycle = "c1";
    // A runner that names no live process turns its Running cycle into Interrupted when applied;
    // this process's runner keeps the other Running.
    gone.Runner = "no-such-boot:1:1";
    TRunRecord alive = Cycle("b", 1, TCycleOutcome::Running);
    alive.Cycle = "c2";
    alive.Runner = RunnerOf(::getpid());
    THistoryFeed::TChange first;
    first.Records = {gone, alive};
    records.Apply(first);
    EXPECT_EQ(records.Records()[0].Outcome, TCycleOutcome::Interrupted);
    EXPECT_EQ(records.Records()[1].Outcome, TCycleOutcome::Running);
    EXPECT_TRUE(records.Apply({}).empty()) << "nothing changed";
}

TEST(HistoryTexts, EveryColumnOfASentAndOfAFailedCycle) {
    TRunRecord sent = Cycle("夜间备份", 1);
    sent.Upload = "uploaded";
    sent.UploadUri = "s3://backups/20261201020005.zip";
    const TRunRecord failed = Cycle("财务系统", 2, TCycleOutcome::Failed);
    TRunRecord manual = Cycle("仓库管理", 3, TCycleOutcome::NotMailed);
    // With no planned time the Planned column reads "-"; 3725 s reads "1:02:05", the hours shown
    // once a duration passes an hour.
    manual.Planned.reset();
    manual.Ended = manual.Started + std::chrono::seconds(3725);
    const TRunRecord running = Cycle("仓库管理", 4, TCycleOutcome::Running);
    TRunRecord interrupted = Cycle("仓库管理", 5, TCycleOutcome::Interrupted);
    interrupted.Step = TCycleStep::Archive;
    using C = THistoryColumn;
    const struct {
        C Column;
        const TRunRecord* Record;
        const char* Text;
    } cells[] = {
        {C::Task, &sent, "夜间备份"},
        {C::Planned, &sent, "2026-12-01 02:00"},
        {C::Planned, &manual, "-"},
        {C::Started, &sent, "2026-12-01 02:00:03"},
        {C::Duration, &sent, "2:05"},
        {C::Duration, &manual, "1:02:05"},
        {C::Duration, &running, "-"},
        {C::Outcome, &sent, "已发送"},
        {C::Outcome, &failed, "失败"},
        {C::Outcome, &manual, "未发邮件"},
        {C::Outcome, &running, "运行中"},
        {C::FailedStep, &sent, "-"},
        {C::FailedStep, &failed, "发送邮件"},
        {C::FailedStep, &interrupted, "压缩"},
        {C::Outcome, &interrupted, "已中断"},
        {C::Databases, &sent, "pubs, finance"},
        {C::ArchiveSize, &sent, "1.5 MB"},
        {C::Parts, &sent, "1"},
        {C::Parts, &failed, "-"},
        {C::Recipients, &sent, "ops@example.com, boss@example.com"},
        {C::Destinations, &sent, "邮件, s3://backups/20261201020005.zip"},
        {C::Destinations, &failed, "-"},
        {C::Destinations, &manual, "-"},
    };
    // The column's title and the task's name in the message tell which cell differs.
    for (const auto& cell : cells)
        EXPECT_EQ(HistoryCell(*cell.Record, cell.Column), cell.Text)
            << HistoryColumnTitle(cell.Column) << " of " << cell.Record->TaskName;

    EXPECT_TRUE(IsFailedCycle(failed));
    EXPECT_FALSE(IsFailedCycle(sent));
    const std::vector<std::string> details = HistoryDetailLines(failed);
    ASSERT_GE(details.size(), 2u);
    // The detail's first line: task, start time, outcome and, in brackets, the failed step.
    EXPECT_EQ(details[0], "财务系统  2026-12-02 02:00:03  失败（发送邮件）");
    EXPECT_EQ(details[1], "错误：邮件服务器拒绝了附件");
}

TEST(HistoryTexts, Sizes) {
    EXPECT_EQ(SizeText(0), "0 B");
    // Up to 1023 the size stays in bytes; 1024 is the first "1.0 KB", and 5.5 GiB reads "5.5 GB",
    // so each unit is 1024 of the one before.
    EXPECT_EQ(SizeText(1023), "1023 B");
    EXPECT_EQ(SizeText(1024), "1.0 KB");
    EXPECT_EQ(SizeText(5ull * 1024 * 1024 * 1024 + 512ull * 1024 * 1024), "5.5 GB");
}

TEST(HistoryChart, TheTasksEndedCyclesOfThePeriodOldestFirst) {
    std::vector<TRunRecord> records;
    // Twelve days of a and b; a failed on day 5, and a's archive is day × 1000 bytes and its
    // duration day minutes.
    for (int day = 1; day <= 12; ++day) {
        TRunRecord r = Cycle("a", day, day == 5 ? TCycleOutcome::Failed : TCycleOutcome::Sent);
        r.ArchiveBytes = static_cast<std::uint64_t>(day) * 1000;
        r.Ended = r.Started + std::chrono::seconds(60 * day);
        records.push_back(r);
        records.push_back(Cycle("b", day));
    }
    records.push_back(Cycle("a", 13, TCycleOutcome::Running));
    std::swap(records[0], records[2]); // the file's order need not be the time's
    // Ten days back from day 13 at 09:00 is day 3 at 09:00; day 3's 02:00 cycle falls before it,
    // leaving days 4 to 12, nine points, in start order though the input was not.
    const std::vector<TChartPoint> points = ChartPoints(records, "a", At(13, 9, 0), 10);
    // From day 3 at 09:00: days 4 to 12; the running cycle has no end yet.
    ASSERT_EQ(points.size(), 9u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const int day = static_cast<int>(i) + 4;
        // Each point: start, archive size, duration and whether the cycle failed; the failed day 5
        // is charted too.
        EXPECT_EQ(points[i], (TChartPoint {At(day, 2, 0, 3), static_cast<std::uint64_t>(day) * 1000,
                                           std::chrono::seconds(60 * day), day == 5}))
            << "day " << day;
    }
    // Ninety days take all twelve ended cycles of a and none of b.
    EXPECT_EQ(ChartPoints(records, "a", At(13, 9, 0), 90).size(), 12u);
    EXPECT_TRUE(ChartPoints(records, "c", At(13, 9, 0), 90).empty());
}

} // namespace
