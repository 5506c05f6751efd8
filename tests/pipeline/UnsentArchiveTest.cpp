// Archives that were not sent: offered again by the task's next cycle after
// its own, at most KeepUnsent of them kept, and the archive of a cycle whose
// process died found and sent. Whole cycles on the simulated loop with the
// real peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "CycleFixture.h"
#include "pipeline/UnsentArchives.h"
#include "tests/support/ClosedPort.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UnsentTest : public cycle_fixture::BackupCycleTest {
protected:
    // The task's cycle now, as quorvelctl run starts it, to its end.
    void RunCycleNow() {
        Tasks.GoFirst();
        Cycle->StartCycle();
        RunToMailTimer();
        RunMailStep();
    }
    // A record of an earlier cycle of the task that left `archive` unsent,
    // `hoursAgo` before the anchor, its archive placed in bak/.
    TRunRecord EarlierCycle(const std::string& time, int hoursAgo, TCycleOutcome outcome = TCycleOutcome::Failed) {
        TRunRecord r;
        r.TaskName = "夜间备份";
        r.RecNo = 1;
        r.Started = r.Ended = Anchor - std::chrono::hours(hoursAgo);
        r.Outcome = outcome;
        r.Step = outcome == TCycleOutcome::Failed ? TCycleStep::Mail : TCycleStep::Archive;
        r.Archive = PlaceArchive(time, std::chrono::hours(hoursAgo), "unsent " + time).filename().string();
        r.Cycle = "earlier-" + time;
        return r;
    }
    std::size_t Position(const std::string& line) const {
        const std::vector<std::string> log = LogTexts();
        return static_cast<std::size_t>(std::find(log.begin(), log.end(), line) - log.begin());
    }
    // The runner of a process that is gone: this one's pid with another start.
    static std::string GoneRunner() {
        std::string runner = RunnerOf(::getpid());
        return runner.substr(0, runner.rfind(':') + 1) + "1";
    }
};

// How the earlier archive came to be unsent, and how the next cycle's mail server takes it.
struct TResendCase {
    const char* Name;
    bool Interrupted;       // its process died during the archive step (else its mail failed)
    int RefuseDataAfter;    // the server at the next cycle
    bool Resent;
};

class Resend : public UnsentTest, public testing::WithParamInterface<TResendCase> {};

TEST_P(Resend, TheNextCycleOffersTheTasksUnsentArchiveAfterItsOwn) {
    const TResendCase& c = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp({.RefuseDataAfter = c.RefuseDataAfter});
    const TClosedPort closed;
    AddDueTask(database);
    std::string earlier;
    if (c.Interrupted) {
        // The cycle's start record and its archiver's: its process then died.
        TRunRecord killed = EarlierCycle("100000", 2, TCycleOutcome::Running);
        earlier = killed.Archive;
        killed.Archive.clear();
        killed.Runner = GoneRunner();
        killed.ArchiverStarted = LocalTime(10, 0, 0) - 1s;
        TRunHistory(HistoryPath).Append(killed);
        WriteConfig(smtp.Port());
        StartLoop();
    } else {
        WriteConfig(closed.Port());
        StartLoop();
        RunToMailTimer();
        RunMailStep();
        ASSERT_EQ(History().size(), 1u);
        earlier = History()[0].Archive;
        ASSERT_FALSE(earlier.empty()) << "the record names the archive its mail failed with";
        EXPECT_TRUE(fs::exists(Dir / "bak" / earlier));
        Errors.clear();
        WriteConfig(smtp.Port());
        Loop->RunFor(1h);
    }

    RunCycleNow();
    const std::vector<TRunRecord> history = History();
    ASSERT_EQ(history.size(), 2u);
    const TRunRecord& next = history.back();
    EXPECT_EQ(next.Outcome, TCycleOutcome::Sent) << testing::PrintToString(next.Errors);
    EXPECT_NE(next.Archive, earlier);
    if (c.Interrupted) {
        EXPECT_EQ(history[0].Outcome, TCycleOutcome::Interrupted);
        EXPECT_EQ(history[0].Archive, earlier) << "the killed cycle's archive is found";
        EXPECT_LT(Position("上次未结束的备份[夜间备份](开始于 " + FormatDateTime(ToLocal(history[0].Started)) +
                           ")已中断，其压缩文件" + earlier + "将补发"),
                  LogTexts().size());
    }
    // Its own archive first, then the earlier one.
    const std::size_t own = Position("发送邮件" + next.Archive + "...");
    const std::size_t resend = Position("补发上次未发送的备份：" + earlier);
    ASSERT_LT(resend, LogTexts().size()) << testing::PrintToString(LogTexts());
    EXPECT_LT(own, resend);
    EXPECT_EQ(LogTexts()[resend + 1], "发送邮件" + earlier + "...");
    const std::vector<TSpooledMessage> mails = smtp.Messages();
    ASSERT_EQ(mails.size(), c.Resent ? 2u : 1u);
    EXPECT_EQ(mails[0].FileName, next.Archive);
    EXPECT_EQ(fs::exists(Dir / "bak" / earlier), !c.Resent);
    const std::vector<TUnsentArchive> left = UnsentArchives(AllRecords(), "夜间备份", (Dir / "bak/").string());
    if (c.Resent) {
        EXPECT_EQ(mails[1].FileName, earlier);
        EXPECT_EQ(next.Resent, std::vector<std::string> {earlier});
        EXPECT_TRUE(left.empty());
    } else {
        EXPECT_TRUE(next.Resent.empty());
        ASSERT_EQ(left.size(), 1u) << "it waits for the next cycle";
        EXPECT_EQ(left[0].Name, earlier);
        EXPECT_NE(std::find_if(next.Errors.begin(), next.Errors.end(),
                               [](const std::string& e) { return e.rfind("补发失败，下次再试：", 0) == 0; }),
                  next.Errors.end())
            << testing::PrintToString(next.Errors);
    }
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

INSTANTIATE_TEST_SUITE_P(Unsent, Resend,
                         testing::Values(TResendCase {"MailFailed", false, 0, true},
                                         TResendCase {"ProcessKilled", true, 0, true},
                                         TResendCase {"RefusedAgain", false, 1, false}),
                         [](const auto& test) { return std::string(test.param.Name); });

struct TKeepCase {
    const char* Name;
    std::string Setting;      // lines of section Option
    bool OtherCycleRunning;   // another cycle of the task runs in a live process
    std::size_t Removed;      // oldest first, of the three earlier ones and this cycle's own
    const char* Keep;         // the limit the log line names
    std::string FaultLine;    // logged for a setting that cannot be used
};

class KeepUnsent : public UnsentTest, public testing::WithParamInterface<TKeepCase> {};

TEST_P(KeepUnsent, RemovesTheOldestBeyondTheLimitOnlyWhenNoOtherCycleOfTheTaskRuns) {
    const TKeepCase& c = GetParam();
    TTdsTestServer database;
    const TClosedPort closed;
    WriteConfig(closed.Port(), "secret", "backup@example.com", "SmtpSecurity=none\r\n" + c.Setting);
    AddDueTask(database);
    std::vector<std::string> names;
    for (const auto& [time, hours] : {std::pair {"080000", 4}, {"090000", 3}, {"100000", 2}}) {
        const TRunRecord r = EarlierCycle(time, hours);
        names.push_back(r.Archive);
        TRunHistory(HistoryPath).Append(r);
    }
    std::ofstream(Dir / "bak" / (names[0] + ".001")) << "a volume of the oldest";
    if (c.OtherCycleRunning) {
        TRunRecord other;
        other.TaskName = "夜间备份";
        other.Started = other.Ended = Anchor - 1min;
        other.Outcome = TCycleOutcome::Running;
        other.Cycle = "elsewhere";
        other.Runner = RunnerOf(::getpid());
        TRunHistory(HistoryPath).Append(other);
    }
    StartLoop();
    RunToMailTimer();
    RunMailStep();

    const std::vector<TRunRecord> history = History();
    const TRunRecord& last = history.back();
    EXPECT_EQ(last.Outcome, TCycleOutcome::Failed);
    ASSERT_FALSE(last.Archive.empty());
    names.push_back(last.Archive); // this cycle's own, unsent too
    const std::vector<std::string> removed(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(c.Removed));
    EXPECT_EQ(last.RemovedUnsent, removed);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(fs::exists(Dir / "bak" / names[i]), i >= c.Removed) << names[i];
    EXPECT_EQ(fs::exists(Dir / "bak" / (names[0] + ".001")), c.Removed == 0) << "volumes go with their archive";
    for (const std::string& name : removed)
        EXPECT_EQ(CountLog(std::string("未发送的备份超过 KeepUnsent(") + c.Keep + ")个，删除最早的：" + name), 1) << name;
    if (!c.FaultLine.empty()) {
        EXPECT_EQ(CountLog(c.FaultLine), 1) << testing::PrintToString(LogTexts());
    }
    EXPECT_EQ(UnsentArchives(AllRecords(), "夜间备份", (Dir / "bak/").string()).size(), names.size() - c.Removed);
}

INSTANTIATE_TEST_SUITE_P(
    Unsent, KeepUnsent,
    testing::Values(TKeepCase {"DefaultThree", "", false, 1, "3", ""},
                    TKeepCase {"One", "KeepUnsent=1\r\n", false, 3, "1", ""},
                    TKeepCase {"None", "KeepUnsent=0\r\n", false, 4, "0", ""},
                    TKeepCase {"Unreadable", "KeepUnsent=drei\r\n", false, 1, "3",
                               "KeepUnsent=drei in section Option is no whole number from 0 on; 3 is used"},
                    TKeepCase {"AnotherCycleOfTheTaskRuns", "", true, 0, "3", ""}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(UnsentTest, AnArchiveAnotherTasksRecordNamesIsNotMailedWithThisTask) {
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    AddDueTask(database);
    TRunRecord other = EarlierCycle("115900", 0);
    other.TaskName = "B";
    TRunHistory(HistoryPath).Append(other);
    StartLoop();
    RunToMailTimer();
    RunMailStep();
    ASSERT_EQ(smtp.Messages().size(), 1u);
    EXPECT_NE(smtp.Messages()[0].FileName, other.Archive);
    EXPECT_TRUE(fs::exists(Dir / "bak" / other.Archive)) << "fresh, but task B's to offer";
}

class ArchiverLeftover : public UnsentTest, public testing::WithParamInterface<bool> {};

// What a killed archiver left half-written goes when a cycle starts, unless
// another cycle (whose archiver may be writing it) runs.
TEST_P(ArchiverLeftover, IsRemovedAtTheNextStartWhileNoOtherCycleRuns) {
    const bool otherRuns = GetParam();
    TTdsTestServer database;
    TSmtpSpoolServer smtp;
    WriteConfig(smtp.Port());
    AddDueTask(database);
    fs::create_directories(Dir / "bak");
    const std::string part = "." + TBackupCycle::ArchiveDatePrefix(ToLocal(Anchor)) + "115000.zip.part.Ab12Cd";
    std::ofstream(Dir / "bak" / part) << "half an archive";
    if (otherRuns) {
        TRunRecord other;
        other.TaskName = "B";
        other.Started = other.Ended = Anchor;
        other.Outcome = TCycleOutcome::Running;
        other.Cycle = "b";
        other.Runner = RunnerOf(::getpid());
        TRunHistory(HistoryPath).Append(other);
    }
    StartLoop();
    RunToMailTimer();
    RunMailStep();
    EXPECT_EQ(fs::exists(Dir / "bak" / part), otherRuns);
    EXPECT_EQ(CountLog("删除中断的压缩留下的临时文件：" + part), otherRuns ? 0 : 1);
    ASSERT_EQ(smtp.Messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Unsent, ArchiverLeftover, testing::Bool(),
                         [](const auto& test) { return test.param ? "AnotherCycleRuns" : "NothingRuns"; });

} // namespace
