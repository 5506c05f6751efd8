// The tray icon's look and tooltip, from task tables and histories run
// through the status computation that quorvelctl status uses.
#include <gtest/gtest.h>

#include "app/TrayState.h"

namespace {

// Day 13 at 09:00, the moment every status here is computed for.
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

// A cycle of `task` planned for `hour`:`minute` on day 13, two minutes long.
TRunRecord Cycle(const std::string& task, int hour, int minute, TCycleOutcome outcome) {
    // Started 5 s after planned; a failed cycle stops at the mail step.
    TRunRecord r;
    r.TaskName = task;
    r.Planned = At(13, hour, minute);
    r.Started = At(13, hour, minute, 5);
    r.Ended = r.Started + std::chrono::minutes(2);
    r.Outcome = outcome;
    if (outcome == TCycleOutcome::Failed)
        r.Step = TCycleStep::Mail;
    return r;
}

TTaskSchedule Task(const std::string& name, int hour, int minute) {
    // One run time per day; the allowance is 90 s plus RecordMargin.
    return {name, {{hour, minute}}, std::chrono::seconds(90) + RecordMargin};
}

struct TTrayCase {
    const char* Name;
    std::vector<TTaskSchedule> Tasks;
    std::vector<TRunRecord> History;
    std::vector<std::pair<std::string, int>> Unsent; // archives left in bak/ per task
    TTrayLook Look;
    const char* ToolTip;
};
// When a case fails, gtest prints its name instead of its bytes.
void PrintTo(const TTrayCase& c, std::ostream* os) {
    *os << c.Name;
}

using O = TCycleOutcome;
const TTaskSchedule Night = Task("夜间备份", 2, 0), Finance = Task("财务系统", 3, 30);

// At 09:00 on day 13 both 02:00 and 03:30 have passed, so a task with no record that day counts as
// late. The tooltip names the later failure whatever the history's order; a failure outranks a
// late task; unsent archives count as a task not on time; history of a task not in the table
// changes nothing.
const TTrayCase Cases[] = {
    {"AllSent", {Night, Finance}, {Cycle("夜间备份", 2, 0, O::Sent), Cycle("财务系统", 3, 30, O::NotMailed)}, {},
     TTrayLook::Normal, ""},
    {"OneFailed", {Night, Finance}, {Cycle("夜间备份", 2, 0, O::Sent), Cycle("财务系统", 3, 30, O::Failed)}, {},
     TTrayLook::Failed, "备份失败：财务系统 2026-12-13 03:30"},
    {"TheLaterFailureIsNamed", {Night, Finance},
     {Cycle("财务系统", 3, 30, O::Failed), Cycle("夜间备份", 2, 0, O::Failed)}, {}, TTrayLook::Failed,
     "备份失败：财务系统 2026-12-13 03:30"},
    {"AFailureOutranksALateTask", {Night, Finance}, {Cycle("夜间备份", 2, 0, O::Failed)}, {}, TTrayLook::Failed,
     "备份失败：夜间备份 2026-12-13 02:00"},
    {"InterruptedCountsAsFailed", {Night}, {Cycle("夜间备份", 2, 0, O::Interrupted)}, {}, TTrayLook::Failed,
     "备份失败：夜间备份 2026-12-13 02:00"},
    {"ASentCycleAfterAFailureIsNormal", {Night},
     {Cycle("夜间备份", 2, 0, O::Failed), Cycle("夜间备份", 2, 0, O::Sent)}, {}, TTrayLook::Normal, ""},
    {"MissingRunTime", {Night, Finance}, {Cycle("夜间备份", 2, 0, O::Sent)}, {}, TTrayLook::Warning,
     "1 个任务未按时执行"},
    {"TwoMissingRunTimes", {Night, Finance, Task("仓库管理", 4, 0)}, {Cycle("夜间备份", 2, 0, O::Sent)}, {},
     TTrayLook::Warning, "2 个任务未按时执行"},
    {"UnsentArchive", {Night, Finance}, {Cycle("夜间备份", 2, 0, O::Sent), Cycle("财务系统", 3, 30, O::Sent)},
     {{"财务系统", 2}}, TTrayLook::Warning, "1 个任务未按时执行"},
    // At 09:00 a task of 08:45 is still within its cycle's allowance, and
    // yesterday's 08:45 lies more than a day back: nothing is due yet.
    {"EmptyHistoryNothingDueYet", {Task("新任务", 8, 45)}, {}, {}, TTrayLook::Normal, ""},
    {"EmptyHistoryWithARunTimePassed", {Night}, {}, {}, TTrayLook::Warning, "1 个任务未按时执行"},
    {"NoTasks", {}, {Cycle("夜间备份", 2, 0, O::Failed)}, {}, TTrayLook::Normal, ""},
};

class TrayStateTable : public testing::TestWithParam<TTrayCase> {};

TEST_P(TrayStateTable, LookAndToolTip) {
    const TTrayCase& c = GetParam();
    std::vector<TTaskStatus> statuses = ComputeStatus(c.Tasks, c.History, At(13, 9, 0));
    // ComputeStatus takes no unsent counts, so they are set on the statuses afterwards.
    for (const auto& [task, count] : c.Unsent)
        for (TTaskStatus& s : statuses)
            if (s.Name == task)
                s.UnsentArchives = count;
    const TTrayState state = TrayStateOf(statuses);
    EXPECT_EQ(state.Look, c.Look);
    EXPECT_EQ(state.ToolTip, c.ToolTip);
}

// Each case's Name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(Tray, TrayStateTable, testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.Name); });

// The tray and quorvelctl status agree: normal exactly when every task that
// has run is healthy.
TEST(TrayState, NormalOnlyWhenStatusCallsEveryRunTaskHealthy) {
    for (const TTrayCase& c : Cases) {
        std::vector<TTaskStatus> statuses = ComputeStatus(c.Tasks, c.History, At(13, 9, 0));
        for (const auto& [task, count] : c.Unsent)
            for (TTaskStatus& s : statuses)
                if (s.Name == task)
                    s.UnsentArchives = count;
        // Drops tasks that never ran and are not overdue, such as the 08:45 task not yet due; the
        // tray look below is taken from the same filtered list.
        std::erase_if(statuses, [](const TTaskStatus& s) { return !s.Last && !s.Overdue(); });
        // No statuses left counts as healthy; otherwise exit code 0 from StatusExitCode means
        // healthy.
        const bool healthy = statuses.empty() || StatusExitCode(statuses) == 0;
        EXPECT_EQ(TrayStateOf(statuses).Look == TTrayLook::Normal, healthy) << c.Name;
    }
}

} // namespace
