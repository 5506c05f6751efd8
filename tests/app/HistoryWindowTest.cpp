// The tray icon's state in the main window, the history window (rows,
// filters, detail, following the file, chart) and the menu items that open it.
#include <gtest/gtest.h>

#include <QAction>
#include <QChartView>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScatterSeries>
#include <QSystemTrayIcon>
#include <QTableView>
#include <fstream>

#include "app/AppIcon.h"
#include "app/HistoryForm.h"
#include "tests/app/FormFixture.h"

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Icons are compared as their 32×32 images, pixel for pixel.
QImage ImageOf(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage();
}

// A cycle of `task` planned for `planned` (whole minute), ended after `duration`.
TRunRecord Cycle(const std::string& task, TTimePoint planned, TCycleOutcome outcome,
                 seconds duration = seconds(150), std::uint64_t bytes = 3 * 1024 * 1024) {
    // Started is two seconds after the floored planned minute, and Ended adds the duration. Only a
    // Sent cycle gets a part. A Failed one fails at the Backup step with a connection error, the
    // text the detail-pane test looks for.
    TRunRecord r;
    r.TaskName = task;
    r.Planned = std::chrono::floor<minutes>(planned);
    r.Started = *r.Planned + seconds(2);
    r.Ended = r.Started + duration;
    r.Outcome = outcome;
    r.Databases = {"pubs"};
    r.ArchiveBytes = bytes;
    r.Parts = outcome == TCycleOutcome::Sent ? 1 : 0;
    r.Recipients = {"ops@example.com"};
    if (outcome == TCycleOutcome::Failed) {
        r.Step = TCycleStep::Backup;
        r.Errors = {"无法连接数据库服务器"};
    }
    return r;
}

// Run times two hours ago: due, past their allowance, still within the day looked at.
struct TRunTime {
    TTimePoint At;
    int Hour, Minute;
};
// The time is floored to the minute before conversion, so the hour and minute written to a task
// name the same minute as At.
TRunTime HoursAgo(int h, int m = 0) {
    const TTimePoint at = std::chrono::floor<minutes>(std::chrono::system_clock::now() - hours(h) - minutes(m));
    const TLocalDateTime local = ToLocal(at);
    return {at, local.Hour, local.Minute};
}

// ---------------------------------------------------------------- the tray icon

struct TIconCase {
    const char* Name;
    bool SecondTaskRan;            // the second task (run time two hours ago) has a record
    TCycleOutcome SecondOutcome;
    bool SecondTaskDueJustNow;     // its run time was five minutes ago: not due yet
    bool UnsentArchive;            // a cycle two days ago failed to mail its archive, still in bak/
    TTrayLook Look;
    const char* ToolTip;           // "" for the window caption; "%" for the failed text
};
void PrintTo(const TIconCase& c, std::ostream* os) {
    *os << c.Name;
}
// MissingRunTime: the second task's run time passed two hours ago with no record, which warns.
// UnsentArchive: both tasks sent, but an older mail failure whose archive is still in bak/ also
// warns, with the same tooltip. NotDueYet: a run time five minutes ago without a record does not
// warn yet.
const TIconCase IconCases[] = {
    {"AllSent", true, TCycleOutcome::Sent, false, false, TTrayLook::Normal, ""},
    {"OneFailed", true, TCycleOutcome::Failed, false, false, TTrayLook::Failed, "%"},
    {"MissingRunTime", false, TCycleOutcome::Sent, false, false, TTrayLook::Warning, "1 个任务未按时执行"},
    {"UnsentArchive", true, TCycleOutcome::Sent, false, true, TTrayLook::Warning, "1 个任务未按时执行"},
    {"NotDueYet", false, TCycleOutcome::Sent, true, false, TTrayLook::Normal, ""},
};

class TrayIconState : public FormFixture, public testing::WithParamInterface<TIconCase> {};

TEST_P(TrayIconState, LookAndToolTipFromTheTasksAndTheHistory) {
    const TIconCase& c = GetParam();
    // The first task always has a Sent record three hours back, so only the second task and the
    // archive decide the look.
    const TRunTime first = HoursAgo(3), second = c.SecondTaskDueJustNow ? HoursAgo(0, 5) : HoursAgo(2);
    WriteTasks({{.Name = "夜间备份", .Hour = first.Hour, .Minute = first.Minute},
                {.Name = "财务系统", .Hour = second.Hour, .Minute = second.Minute}});
    TRunHistory history(FilePath("history.jsonl"));
    if (c.UnsentArchive) {
        // A mail-step failure two days back with a named archive; writing that file under bak/
        // makes it an unsent archive.
        TRunRecord failed = Cycle("夜间备份", first.At - hours(48), TCycleOutcome::Failed);
        failed.Cycle = "two-days-ago";
        failed.Step = TCycleStep::Mail;
        failed.Archive = "20201211020001.zip";
        history.Append(failed);
        std::filesystem::create_directories(Folder / "bak");
        WriteFile("bak/20201211020001.zip", "PK");
    }
    history.Append(Cycle("夜间备份", first.At, TCycleOutcome::Sent));
    const TRunRecord secondCycle = Cycle("财务系统", second.At, c.SecondOutcome);
    if (c.SecondTaskRan)
        history.Append(secondCycle);
    CreateForm();
    Form->StartRunMode(false);

    EXPECT_EQ(Form->TrayState().Look, c.Look);
    std::string tip = c.ToolTip;
    // The failed tooltip names the task and its start time in short local form.
    if (tip == "%")
        tip = "备份失败：财务系统 " + ShortLocalTime(secondCycle.Started);
    // An empty expected tip means the tooltip is just the window caption.
    EXPECT_EQ(Form->TrayIcon->toolTip(), tip.empty() ? TKeldorForm::Caption() : QString::fromStdString(tip));
    EXPECT_EQ(ImageOf(Form->TrayIcon->icon()), ImageOf(ApplicationIcon(c.Look)));
}

// Each instance is named after its case, for example Tray/TrayIconState.OneFailed.
INSTANTIATE_TEST_SUITE_P(Tray, TrayIconState, testing::ValuesIn(IconCases),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(FormFixture, TheIconChangesWhenACycleEndsAndWithTheMinuteScan) {
    const TRunTime due = HoursAgo(2);
    WriteTasks({{.Name = "夜间备份", .Hour = due.Hour, .Minute = due.Minute}});
    CreateForm();
    Form->StartRunMode(false);
    EXPECT_EQ(Form->TrayState().Look, TTrayLook::Warning) << "its run time left no record";

    const TRunRecord failed = Cycle("夜间备份", due.At, TCycleOutcome::Failed);
    TRunHistory(FilePath("history.jsonl")).Append(failed);
    // The end-of-cycle hook updates the icon at once, without waiting for the minute scan.
    Form->Pipeline->OnCycleEnded(failed);
    EXPECT_EQ(Form->TrayState().Look, TTrayLook::Failed);
    EXPECT_EQ(Form->TrayIcon->toolTip().toStdString(), "备份失败：夜间备份 " + ShortLocalTime(failed.Started));

    // A later cycle of the same run time went well (run by hand, say): the scan sees it.
    TRunRecord sent = Cycle("夜间备份", due.At, TCycleOutcome::Sent);
    // Shifted 20 minutes past the failed cycle, so it is the newest record for the same run time.
    sent.Started += minutes(20);
    sent.Ended += minutes(20);
    TRunHistory(FilePath("history.jsonl")).Append(sent);
    // The scan's handler must be set; calling it directly does what a timer tick would.
    ASSERT_TRUE(Form->Pipeline->UpdateTimer.OnTimer);
    Form->Pipeline->UpdateTimer.OnTimer();
    EXPECT_EQ(Form->TrayState().Look, TTrayLook::Normal);
    EXPECT_EQ(Form->TrayIcon->toolTip(), TKeldorForm::Caption());
    EXPECT_EQ(ImageOf(Form->TrayIcon->icon()), ImageOf(ApplicationIcon()));
}

TEST_F(FormFixture, WithoutANotificationAreaTheStateIsNotLookedAt) {
    // Without a notification area, even a failed record leaves the look Normal and no history
    // window is created.
    Options.TrayAvailable = false;
    const TRunTime due = HoursAgo(2);
    WriteTasks({{.Name = "夜间备份", .Hour = due.Hour, .Minute = due.Minute}});
    TRunHistory(FilePath("history.jsonl")).Append(Cycle("夜间备份", due.At, TCycleOutcome::Failed));
    CreateForm();
    Form->StartRunMode(true);
    EXPECT_EQ(Form->TrayState().Look, TTrayLook::Normal);
    EXPECT_EQ(Form->HistoryWindow(), nullptr);
}

TEST(TrayIcons, ThreeDifferentLooksOfTheProgramsIcon) {
    TestApplication();
    const QImage normal = ImageOf(ApplicationIcon(TTrayLook::Normal));
    const QImage warning = ImageOf(ApplicationIcon(TTrayLook::Warning));
    const QImage failed = ImageOf(ApplicationIcon(TTrayLook::Failed));
    EXPECT_EQ(normal, ImageOf(ApplicationIcon()));
    EXPECT_NE(normal, warning);
    EXPECT_NE(normal, failed);
    EXPECT_NE(warning, failed);
    // The badge sits at the upper right; the rest is the program's icon.
    const QColor badgeRed = failed.pixelColor(19, 8), badgeAmber = warning.pixelColor(19, 8);
    EXPECT_GT(badgeRed.red(), 180);
    EXPECT_LT(badgeRed.green(), 80);
    EXPECT_GT(badgeAmber.red(), 200);
    EXPECT_GT(badgeAmber.green(), 130);
    EXPECT_EQ(failed.pixelColor(8, 24), normal.pixelColor(8, 24));
}

// ---------------------------------------------------------------- menus

TEST_F(FormFixture, HistoryItemsComeAfterTheExistingOnesAndOpenTheWindow) {
    CreateForm();
    Form->StartRunMode(false);
    QAction* history = Form->Action("actHistory");
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->text(), Q("运行历史"));
    EXPECT_EQ(history->statusTip(), Q("查看每次备份的结果"));
    // The history items are appended last, both to the grid's popup and to the tray menu.
    EXPECT_EQ(Form->PopupMenu_Data->actions().back(), history);
    EXPECT_EQ(Form->PopupMenu->actions().back(), Form->miHistory);

    EXPECT_EQ(Form->HistoryWindow(), nullptr) << "made when first asked for";
    Form->miHistory->trigger();
    ASSERT_NE(Form->HistoryWindow(), nullptr);
    EXPECT_TRUE(Form->HistoryWindow()->isVisible());
    EXPECT_EQ(Form->HistoryWindow()->windowTitle(), Q("运行历史"));
    EXPECT_FALSE(Form->isVisible()) << "the main window stays hidden";
    // Closing only hides the window, so the second trigger must show this same object again.
    THistoryForm* first = Form->HistoryWindow();
    first->close();
    history->trigger(); // the grid's menu
    EXPECT_EQ(Form->HistoryWindow(), first) << "one window, shown again";
    EXPECT_TRUE(first->isVisible());
}

TEST_F(FormFixture, DoubleClickOnAWarningIconOpensTheHistoryWindow) {
    const TRunTime due = HoursAgo(2);
    WriteTasks({{.Name = "夜间备份", .Hour = due.Hour, .Minute = due.Minute}});
    CreateForm();
    Form->StartRunMode(false);
    ASSERT_EQ(Form->TrayState().Look, TTrayLook::Warning);
    // A double click on a warning icon opens the history and leaves the main window hidden.
    emit Form->TrayIcon->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_NE(Form->HistoryWindow(), nullptr);
    EXPECT_TRUE(Form->HistoryWindow()->isVisible());
    EXPECT_FALSE(Form->isVisible());

    // Once the night is in order the double click shows the main window again.
    Form->HistoryWindow()->close();
    TRunHistory(FilePath("history.jsonl")).Append(Cycle("夜间备份", due.At, TCycleOutcome::Sent));
    // The tray state is refreshed by hand so that the double click sees the Normal look.
    Form->UpdateTrayState();
    emit Form->TrayIcon->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->HistoryWindow()->isVisible());
}

// ---------------------------------------------------------------- the window

class HistoryWindowTest : public testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        // One folder per process and test name keeps parallel or repeated runs apart. It is
        // cleared first in case an earlier run left files behind.
        Folder = std::filesystem::temp_directory_path() /
                 ("qhw-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        Path = (Folder / "history.jsonl").string();
        // Now is fixed and passed to the window as its clock, so day ranges do not drift during a
        // test.
        Now = std::chrono::floor<minutes>(std::chrono::system_clock::now());
    }
    void TearDown() override {
        // The window goes first, before the files it reads are removed.
        Window.reset();
        std::filesystem::remove_all(Folder);
    }
    void Open() { Window = std::make_unique<THistoryForm>(Path, [this] { return Now; }); }
    void AppendRaw(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }
    // The table's column as the user sees it, top to bottom.
    QStringList Column(THistoryColumn column) const {
        QStringList out;
        // Reads the Filter model, so rows appear filtered and in the order shown.
        for (int row = 0; row < Window->Filter->rowCount(); ++row)
            out << Window->Filter->index(row, static_cast<int>(column)).data().toString();
        return out;
    }
    void Choose(QComboBox* box, const QString& text) {
        const int at = box->findText(text);
        // Fails the test when the box has no such item, instead of setting index -1.
        ASSERT_GE(at, 0) << text.toStdString();
        box->setCurrentIndex(at);
    }

    std::filesystem::path Folder;
    std::string Path;
    TTimePoint Now;
    std::unique_ptr<THistoryForm> Window;
};

TEST_F(HistoryWindowTest, RowsNewestFirstFromBothFilesFilteredByTaskAndOutcome) {
    const hours day(24);
    // Two older records go into the rotated ".1" file and three into the current one. A third of a
    // sixth line is then added with no line end. Five rows are expected, newest first, without the
    // torn line.
    AppendRaw(Path + ".1", FormatRunRecord(Cycle("夜间备份", Now - 4 * day, TCycleOutcome::Sent)) + "\n" +
                               FormatRunRecord(Cycle("财务系统", Now - 3 * day, TCycleOutcome::Failed)) + "\n");
    TRunHistory history(Path);
    history.Append(Cycle("夜间备份", Now - 2 * day, TCycleOutcome::Failed));
    history.Append(Cycle("财务系统", Now - day, TCycleOutcome::Sent));
    history.Append(Cycle("夜间备份", Now - hours(2), TCycleOutcome::NotMailed));
    const std::string torn = FormatRunRecord(Cycle("财务系统", Now - hours(1), TCycleOutcome::Sent));
    AppendRaw(Path, torn.substr(0, torn.size() / 3));
    Open();

    EXPECT_EQ(Column(THistoryColumn::Task),
              (QStringList {Q("夜间备份"), Q("财务系统"), Q("夜间备份"), Q("财务系统"), Q("夜间备份")}));
    EXPECT_EQ(Column(THistoryColumn::Outcome),
              (QStringList {Q("未发邮件"), Q("已发送"), Q("失败"), Q("失败"), Q("已发送")}));
    EXPECT_EQ(Column(THistoryColumn::FailedStep), (QStringList {"-", "-", Q("备份数据库"), Q("备份数据库"), "-"}));
    for (int column = 0; column < static_cast<int>(THistoryColumn::Count); ++column)
        EXPECT_FALSE(Window->Filter->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().isEmpty());
    // Failed rows are marked, the others are not.
    EXPECT_TRUE(Window->Filter->index(2, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(Window->Filter->index(1, 0).data(Qt::BackgroundRole).isValid());

    QStringList tasks;
    for (int i = 0; i < Window->cbTask->count(); ++i)
        tasks << Window->cbTask->itemText(i);
    EXPECT_EQ(tasks, (QStringList {Q("全部任务"), Q("夜间备份"), Q("财务系统")}));

    Choose(Window->cbTask, Q("夜间备份"));
    EXPECT_EQ(Column(THistoryColumn::Outcome), (QStringList {Q("未发邮件"), Q("失败"), Q("已发送")}));
    Choose(Window->cbOutcome, Q("失败"));
    EXPECT_EQ(Column(THistoryColumn::Task), (QStringList {Q("夜间备份")}));
    // Back to all tasks with the outcome filter still on: the two failed cycles remain, counted as
    // 2 of 5.
    Choose(Window->cbTask, Q("全部任务"));
    EXPECT_EQ(Column(THistoryColumn::Task), (QStringList {Q("夜间备份"), Q("财务系统")}));
    EXPECT_EQ(Window->lblState->text(), Q("2 / 5 次"));

    // The detail pane shows the selected cycle's errors.
    Window->tblHistory->setCurrentIndex(Window->Filter->index(1, 0));
    EXPECT_TRUE(Window->mmoDetail->toPlainText().contains(Q("错误：无法连接数据库服务器")));
    EXPECT_TRUE(Window->mmoDetail->toPlainText().startsWith(Q("财务系统")));
}

TEST_F(HistoryWindowTest, FollowsRecordsAppendedWhileOpen) {
    TRunHistory history(Path);
    history.Append(Cycle("夜间备份", Now - hours(30), TCycleOutcome::Sent));
    const std::string torn = FormatRunRecord(Cycle("财务系统", Now - hours(20), TCycleOutcome::Sent));
    // A 40-byte fragment with no line end, which is not a row yet.
    AppendRaw(Path, torn.substr(0, 40));
    Open();
    Window->show();
    Window->tblHistory->setCurrentIndex(Window->Filter->index(0, 0));
    ASSERT_EQ(Window->Model->rowCount(), 1);

    history.Append(Cycle("财务系统", Now - hours(1), TCycleOutcome::Failed)); // ends the torn line first
    EXPECT_TRUE(RunEventLoopUntil([&] { return Window->Model->rowCount() == 2; }, std::chrono::seconds(5)))
        << "the watcher reports the append";
    EXPECT_EQ(Column(THistoryColumn::Task), (QStringList {Q("财务系统"), Q("夜间备份")}));
    // The new newest row pushes the selected 夜间备份 cycle from row 0 to row 1, and the selection
    // follows it.
    EXPECT_EQ(Window->tblHistory->currentIndex().row(), 1) << "the selected cycle stays selected";
    // The fragment, ended by the next append's line break, is counted as one damaged line.
    EXPECT_EQ(Window->lblState->text(), Q("2 / 2 次，跳过 1 行损坏的记录"));
    EXPECT_EQ(Window->cbTask->count(), 3);

    // A running cycle's record is replaced by its end, not shown twice.
    TRunRecord running = Cycle("夜间备份", Now - minutes(10), TCycleOutcome::Running);
    running.Cycle = "cycle-1";
    // The runner is this test's own live process, so the record reads as running.
    running.Runner = RunnerOf(::getpid());
    history.Append(running);
    EXPECT_TRUE(RunEventLoopUntil([&] { return Window->Model->rowCount() == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(Column(THistoryColumn::Outcome).front(), Q("运行中"));
    running.Outcome = TCycleOutcome::Sent;
    // The same Cycle id appended again as Sent replaces the running row, so the count stays at 3.
    history.Append(running);
    EXPECT_TRUE(RunEventLoopUntil([&] { return Column(THistoryColumn::Outcome).front() == Q("已发送"); },
                                  std::chrono::seconds(5)));
    EXPECT_EQ(Window->Model->rowCount(), 3);

    // One whose process is gone reads as interrupted, as quorvelctl reads it.
    TRunRecord gone = Cycle("财务系统", Now - minutes(5), TCycleOutcome::Running);
    gone.Cycle = "cycle-2";
    // A Running record whose runner is not this live process is shown as 已中断.
    gone.Runner = "gone-boot:1:1";
    history.Append(gone);
    EXPECT_TRUE(RunEventLoopUntil([&] { return Window->Model->rowCount() == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(Column(THistoryColumn::Outcome).front(), Q("已中断"));
}

TEST_F(HistoryWindowTest, ChartOfTheChosenTasksNightsWithFailedNightsMarked) {
    TRunHistory history(Path);
    // 80 nights of one task: size grows by 1 MB a night, duration by a minute;
    // every tenth night failed. The other task's nights must not show.
    for (int n = 80; n >= 1; --n) {
        const bool failed = n % 10 == 0;
        history.Append(Cycle("夜间备份", Now - hours(24) * n, failed ? TCycleOutcome::Failed : TCycleOutcome::Sent,
                             seconds(60 * n), static_cast<std::uint64_t>(n) * 1024 * 1024));
        history.Append(Cycle("财务系统", Now - hours(24) * n + hours(1), TCycleOutcome::Sent));
    }
    Open();
    Choose(Window->cbTask, Q("夜间备份"));
    EXPECT_EQ(Window->ChartTask(), Q("夜间备份"));
    ASSERT_EQ(Window->ChartDays(), 30);

    // Checks the last `nights` nights, oldest first. At 30 days these are nights 30 down to 1,
    // with nights 10, 20 and 30 marked failed.
    auto checkSeries = [&](int nights) {
        const QList<QPointF> sizes = Window->SizeSeries->points();
        const QList<QPointF> durations = Window->DurationSeries->points();
        ASSERT_EQ(sizes.size(), nights);
        ASSERT_EQ(durations.size(), nights);
        QList<QPointF> expectedFailed;
        for (int i = 0; i < nights; ++i) {
            const int n = nights - i; // oldest first
            // x is the start time in milliseconds since the epoch: the planned minute plus Cycle's
            // two seconds.
            const double x = static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    (std::chrono::floor<minutes>(Now - hours(24) * n) + seconds(2)).time_since_epoch())
                    .count());
            // Both y values equal n, meaning the size in MiB and the duration in minutes of night
            // n.
            EXPECT_EQ(sizes[i], QPointF(x, n)) << "night " << n;
            EXPECT_EQ(durations[i], QPointF(x, n)) << "night " << n;
            if (n % 10 == 0)
                expectedFailed << QPointF(x, n);
        }
        EXPECT_EQ(Window->FailedSeries->points(), expectedFailed);
    };
    // The night exactly 30 days back started two seconds after the period's start.
    checkSeries(30);
    // At 90 days all 80 nights show, and 8 of them (10, 20 … 80) are marked failed.
    Window->SetChartDays(90);
    checkSeries(80);

    // Without a task filter the chart follows the selected row.
    Choose(Window->cbTask, Q("全部任务"));
    // Row 0 is the newest cycle, 财务系统's, an hour after the last 夜间备份 night. The chart switches to
    // that task, which never failed.
    Window->tblHistory->setCurrentIndex(Window->Filter->index(0, 0));
    EXPECT_EQ(Window->ChartTask(), Q("财务系统"));
    EXPECT_EQ(Window->FailedSeries->count(), 0);
    EXPECT_EQ(Window->SizeSeries->count(), 80);

    // A night that failed before its archive was made is marked, but the
    // size line passes over it instead of dipping to zero.
    Choose(Window->cbTask, Q("夜间备份"));
    // Night 85 falls within the 90 days still set, and its 0 bytes mean no archive was made.
    history.Append(Cycle("夜间备份", Now - hours(24) * 85, TCycleOutcome::Failed, seconds(60), 0));
    // 9 marks: the 8 from before plus night 85. The size line keeps 80 points while the duration
    // line gains one.
    EXPECT_TRUE(RunEventLoopUntil([&] { return Window->FailedSeries->count() == 9; }, std::chrono::seconds(5)));
    EXPECT_EQ(Window->SizeSeries->count(), 80);
    EXPECT_EQ(Window->DurationSeries->count(), 81);
    // The oldest mark, night 85, sits at size 0, so failed marks take their height from the size
    // value.
    EXPECT_EQ(Window->FailedSeries->points().front().y(), 0);
}

} // namespace
