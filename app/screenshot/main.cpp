// quorvel_screenshot: shows the main window as the program builds it, with a
// few tasks and a filled activity log, on the X server of DISPLAY (Xvfb in
// scripts/screenshot), and saves PNGs of the screen: the window, its grid
// menu, the tray menu and the paused state; then the upgrade windows in
// Chinese: the question, both wizard pages and the password window; then the
// history window with sample nights, its chart and the tray icon's three looks.
// Usage: quorvel_screenshot OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QChartView>
#include <QComboBox>
#include <QPainter>
#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/AppIcon.h"
#include "app/DesktopFont.h"
#include "app/HistoryForm.h"
#include "app/KeldorForm.h"
#include "platform/Files.h"
#include "platform/qt/QtMessageLoop.h"
#include "tasks/TaskFile.h"
#include "tasks/TaskRecord.h"
#include "platform/Exception.h"
#include "upgrade/AutoUpgrader.h"
#include "upgrade/forms/PasswordForm.h"
#include "upgrade/forms/QtUpgradeWindows.h"
#include "upgrade/forms/UpgradeMessageForm.h"
#include "upgrade/forms/WizardForm.h"

namespace {

// Builds a throwaway program folder with sample tasks, then shows the real main window, its menus,
// the upgrade windows and the history window on the screen, saving PNGs of them into the output
// folder. Settle runs a short local event loop after each show or popup, so Qt has painted before
// Save grabs that part of the screen. Each shot whose PNG cannot be saved adds one to a failure
// count, and the program exits with 1 if any failed, or 2 on a wrong argument count. The temporary
// folder becomes the executable folder and the current directory before QApplication is made, and
// it is removed at the end.
void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Grabs the rectangle from the whole screen rather than from one widget, so frames and popups
// within it are included. It prints saved or FAILED for each file.
bool Save(const QString& folder, const QString& name, const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = folder + "/" + name;
    const bool ok = shot.save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// One sample task; Bak2 together with Hour2 and Minute2 gives the second daily run time.
struct TSample {
    const char* Name;
    int Hour, Minute;
    bool Bak2;
    int Hour2, Minute2;
    const char* Databases;
    const char* Folder;
    const char* To;
    const char* Server;
};

// Writes three tasks, numbered from 1 in order, all with the same mail delays, subject, login and
// copy address. The names and subject are converted from UTF-8 to the local encoding before they
// are stored.
void WriteSampleTasks(const std::string& path) {
    const TSample samples[] = {
        {"夜间备份", 20, 30, true, 2, 0, "pubs,northwind", "D:\\bak\\night", "ops@example.com", "db1.example.com"},
        {"财务系统", 8, 5, false, 0, 0, "finance", "E:\\backup", "cfo@example.com", "10.0.0.12,1433"},
        {"仓库管理", 12, 45, true, 23, 59, "wms", "D:\\wms", "wms@example.com", "wms-sql"},
    };
    TTaskTable table;
    int num = 0;
    for (const TSample& s : samples) {
        // Each record is begun, filled through WriteTaskRecord and stored before the next one is
        // started.
        table.BeginNewRecord();
        TTaskRecord task;
        task.Num = ++num;
        task.TaskName = Utf8ToAnsi(s.Name);
        task.RunHour = s.Hour;
        task.RunMinute = s.Minute;
        task.Bak2Enabled = s.Bak2;
        task.RunHour2 = s.Hour2;
        task.RunMinute2 = s.Minute2;
        task.BakDBName = s.Databases;
        task.BakFilePath = s.Folder;
        task.ToMailAddr = s.To;
        task.RarTimeAfter = 30;
        task.SendTimeAfter = 60;
        task.MailTopic = Utf8ToAnsi("数据库备份<file> <date>");
        task.ServerName = s.Server;
        task.DBName = "master";
        task.UserName = "sa";
        task.Password = "secret";
        task.CcMailAddr = "boss@example.com";
        WriteTaskRecord(table, task);
        table.StoreRecord();
    }
    SaveToFile(table, path);
}

// Shows `window` on the screen and saves it with its frame.
bool SaveWindow(const QString& folder, const QString& name, QWidget& window) {
    // Every window is placed at 60,60 so the shots match, and the grab takes two pixels beyond the
    // frame on each side.
    window.move(60, 60);
    window.show();
    window.raise();
    Settle(500);
    return Save(folder, name, window.frameGeometry().adjusted(-2, -2, 2, 2));
}

// Shows the upgrade question, the wizard on its download and finish pages, and the password window
// in simplified Chinese, and returns how many of these four shots failed.
int UpgradeWindowShots(const QString& output, TMessageLoop& loop) {
    int failures = 0;
    TauAutoUpgrader upgrader(loop);
    upgrader.SetLanguage(wlChineseSimplified);
    upgrader.ApplicationTitle = "quorvel";
    upgrader.URL = "https://updates.example.com/upsoft/quorvel";
    upgrader.HTTPUsername = "registered";
    TauQtUpgradeWindows windows;
    upgrader.Windows = &windows;
    {
        // Each window in its own block is destroyed right after its shot, so it cannot appear in a
        // later one.
        TauAutoUpgraderUpgradeMessageForm question(
            UpgradeQuestionText("quorvel", Utf8ToAnsi("备份更快，邮件附件可以分卷发送。")));
        failures += !SaveWindow(output, "upgrade-question.png", question);
    }
    windows.ShowWizard(upgrader);
    // ShowWizard creates the wizard, which is reached through Instance. The Set calls then fill it
    // with example file, size and progress texts before the shot.
    TauAutoUpgraderWizardForm* wizard = TauAutoUpgraderWizardForm::Instance();
    windows.SetWizardFile(upgrader.URL, Format(auMessage(9).c_str(), 1, 2));
    windows.SetWizardFileSize(Format(auMessage(6).c_str(), 2345.6));
    windows.SetWizardProgress(40, 20, Format(auMessage(7).c_str(), 512.3), Format(auMessage(8).c_str(), 0, 1, 5));
    failures += !SaveWindow(output, "upgrade-wizard-downloading.png", *wizard);
    windows.ShowFinishPage();
    failures += !SaveWindow(output, "upgrade-wizard-finished.png", *wizard);
    // The wizard is closed before the password window is shown.
    wizard->CloseQuietly();
    {
        TauAutoUpgraderPasswordForm password(upgrader);
        failures += !SaveWindow(output, "upgrade-password.png", password);
    }
    return failures;
}

// Sixty nights of the sample tasks: growing archives, a few failed nights.
void WriteSampleHistory(const std::string& path) {
    // Night 60 is sixty days back and night 0 is today. Each task gets one record per night, at
    // its planned hour and minute.
    const TTimePoint now = std::chrono::system_clock::now();
    const struct {
        const char* Name;
        int Hour, Minute;
        double MiB;
    } tasks[] = {{"夜间备份", 20, 30, 420}, {"财务系统", 8, 5, 96}, {"仓库管理", 12, 45, 230}};
    std::ofstream out(path, std::ios::binary);
    for (int night = 60; night >= 0; --night) {
        for (const auto& task : tasks) {
            TLocalDateTime local = ToLocal(now - std::chrono::hours(24) * night);
            local.Hour = task.Hour;
            local.Minute = task.Minute;
            local.Second = local.Millisecond = 0;
            const TTimePoint planned = FromLocal(local);
            // Today's runs that are still in the future are left out.
            if (planned > now)
                continue;
            TRunRecord r;
            r.TaskName = task.Name;
            r.Cycle = std::string(task.Name) + std::to_string(night);
            r.Planned = planned;
            r.Started = planned + std::chrono::seconds(1);
            // For example, the task at hour 20 fails on night 6, since 26 % 13 is 0; the task at
            // hour 8 fails on night 5, and the one at hour 12 on night 1.
            const bool failed = (night + task.Hour) % 13 == 0;
            // Run time grows with the task's size: for the 420 MiB task on night 0 it is 378 + 0 +
            // 60, which is 438 seconds.
            r.Ended = r.Started + std::chrono::seconds(static_cast<int>(task.MiB * 0.9) + 7 * (night % 5) + 60);
            r.Databases = {"pubs", "northwind"};
            r.Recipients = {"ops@example.com", "boss@example.com"};
            // Archives grow by 0.4% per night toward today, plus up to 8 MiB; the 420 MiB task
            // reaches 520.8 MiB on night 0.
            const double mib = task.MiB * (1.0 + (60 - night) * 0.004) + (night % 3) * 4;
            if (failed) {
                r.Outcome = TCycleOutcome::Failed;
                // Odd nights fail at the mail step, which still leaves an archive. Even nights
                // fail while connecting, have no archive and last ten minutes.
                r.Step = night % 2 ? TCycleStep::Mail : TCycleStep::Connect;
                r.Errors = {night % 2 ? "Connection timed out: smtp.example.com:587"
                                      : "无法连接数据库服务器 db1.example.com"};
                if (r.Step == TCycleStep::Mail) {
                    r.Archive = "20261201203001.zip";
                    r.ArchiveBytes = static_cast<std::uint64_t>(mib * 1048576);
                } else {
                    r.Ended = r.Started + std::chrono::seconds(600);
                }
            } else {
                r.Outcome = TCycleOutcome::Sent;
                r.Archive = "20261201203001.zip";
                r.ArchiveBytes = static_cast<std::uint64_t>(mib * 1048576);
                // Archives over 300 MiB are sent in two parts, so only the 420 MiB task shows
                // split mails.
                r.Parts = mib > 300 ? 2 : 1;
            }
            // Each formatted record is written on one line of history.jsonl.
            out << FormatRunRecord(r) << "\n";
        }
    }
}

// Shows the history window over the sample records and saves it and its chart for one task. It
// then draws the tray icon's three looks and returns the count of failed saves.
int HistoryShots(const QString& output, const std::string& folder) {
    int failures = 0;
    WriteSampleHistory(folder + "history.jsonl");
    THistoryForm window(folder + "history.jsonl");
    window.resize(940, 680);
    // The task filter is set to one task to select row 2 of the filtered table, then set back to
    // its first entry before the window shot.
    window.cbTask->setCurrentIndex(window.cbTask->findText(QString::fromUtf8("夜间备份")));
    window.tblHistory->setCurrentIndex(window.Filter->index(2, 0));
    window.cbTask->setCurrentIndex(0);
    failures += !SaveWindow(output, "history-window.png", window);
    window.cbTask->setCurrentIndex(window.cbTask->findText(QString::fromUtf8("夜间备份")));
    // The chart is then shown for the same task over 90 days and saved from its own widget's
    // rectangle on the screen.
    window.SetChartDays(90);
    Settle(500);
    failures += !Save(output, "history-chart.png",
                      QRect(window.chvNights->mapToGlobal(QPoint(0, 0)), window.chvNights->size()));
    // The three looks of the tray icon at the sizes a tray uses, on a light and a dark bar.
    QPixmap icons(3 * 120, 2 * 80);
    // The sheet is 360 by 160 pixels: a light bar in the top 80 rows, a dark bar in the bottom 80,
    // and one 120-pixel column for each look.
    icons.fill(QColor(236, 236, 236));
    QPainter p(&icons);
    p.fillRect(QRect(0, 80, icons.width(), 80), QColor(40, 44, 52));
    const TTrayLook looks[] = {TTrayLook::Normal, TTrayLook::Warning, TTrayLook::Failed};
    for (int i = 0; i < 3; ++i)
        for (int bar = 0; bar < 2; ++bar) {
            const QIcon icon = ApplicationIcon(looks[i]);
            // The 16, 22 and 48 pixel icons start at y 24, 21 and 8, so each one is centred on row
            // 32 of its bar.
            p.drawPixmap(i * 120 + 8, bar * 80 + 24, icon.pixmap(16, 16));
            p.drawPixmap(i * 120 + 30, bar * 80 + 21, icon.pixmap(22, 22));
            p.drawPixmap(i * 120 + 58, bar * 80 + 8, icon.pixmap(48, 48));
        }
    p.end();
    const char* const names[] = {"tray-icon-normal.png", "tray-icon-warning.png", "tray-icon-failed.png"};
    for (int i = 0; i < 3; ++i) {
        const QString path = output + "/" + names[i];
        // Each look is also saved on its own at 64 pixels.
        const bool ok = ApplicationIcon(looks[i]).pixmap(64, 64).save(path, "PNG");
        std::printf("%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
        failures += !ok;
    }
    const bool ok = icons.save(output + "/tray-icons.png", "PNG");
    std::printf("%s %s/tray-icons.png\n", ok ? "saved" : "FAILED", output.toLocal8Bit().constData());
    return failures + !ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel_screenshot OUTPUT_FOLDER\n");
        return 2;
    }
    // The folder name is read from argv in the local 8-bit encoding.
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    // A program folder of its own, with sample tasks and the offline page.
    const std::string folder = TempFolder() + "quorvel-screenshot-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(folder);
    // The offline page is copied beside the sample tasks, replacing any earlier copy.
    std::filesystem::copy_file(ExeFolder() + "noa.htm", folder + "noa.htm",
                               std::filesystem::copy_options::overwrite_existing);
    // From here on the temporary folder is the executable folder, and the sample task.ini is
    // written there before the form is built.
    OverrideExeFolder(folder);
    WriteSampleTasks(folder + "task.ini");
    // The old directory is kept so it can be restored before the folder is removed.
    const std::filesystem::path oldDir = std::filesystem::current_path();
    std::filesystem::current_path(folder);

    QApplication app(argc, argv);
    // Hiding or closing windows between shots must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    ApplyDesktopFont();
    TQtMessageLoop loop;
    // Log echo, online mode, the update check and the tray are all turned off for the shots.
    TKeldorFormOptions options;
    options.EchoLogToStdout = false;
    options.Online = false;
    options.UpdateCheck = false;
    options.TrayAvailable = false;
    int failures = 0;
    {
        TKeldorForm form(loop, options);
        form.StartRunMode(false);
        const char* lines[] = {"开始执行[夜间备份]任务...", "正在连接数据库[master]...", "数据库连接成功",
                               "正在备份[pubs]数据库...", "数据库[pubs]备份完毕！", "正在备份[northwind]数据库...",
                               "数据库[northwind]备份完毕！", "压缩文件...", "文件压缩完毕",
                               "发送邮件20261209203131.rar...", "邮件成功发送给ops@example.com",
                               "------------------------------------------------------------"};
        for (const char* line : lines)
            form.AddLog(Utf8ToAnsi(line));
        form.move(20, 20);
        form.show();
        form.AppHint(QString::fromUtf8("双击进行编辑"));
        Settle(800);
        // The window rectangle is kept and reused for the paused shot.
        const QRect window = form.frameGeometry().adjusted(-2, -2, 2, 2);
        failures += !Save(output, "main-window.png", window);

        // The grid menu opens at 60,30 inside the task grid. Its shot also takes in the area 40
        // pixels up and left of that point, so the grid under the click shows.
        const QPoint gridPoint = form.dbgTask->viewport()->mapToGlobal(QPoint(60, 30));
        form.PopupMenu_Data->popup(gridPoint);
        Settle(500);
        failures += !Save(output, "grid-menu.png",
                          form.PopupMenu_Data->geometry().united(QRect(gridPoint - QPoint(40, 40), QSize(1, 1))).adjusted(-4, -4, 4, 4));
        form.PopupMenu_Data->hide();

        form.PopupMenu->popup(QPoint(600, 500));
        Settle(500);
        failures += !Save(output, "tray-menu.png", form.PopupMenu->geometry().adjusted(-4, -4, 4, 4));
        form.PopupMenu->hide();

        // The paused state is shown by triggering actStop, putting its status tip in the hint and
        // opening the grid menu over the window.
        form.Action("actStop")->trigger();
        form.AppHint(form.Action("actStop")->statusTip());
        form.PopupMenu_Data->popup(gridPoint);
        Settle(500);
        failures += !Save(output, "paused.png", window.united(form.PopupMenu_Data->geometry()));
        form.PopupMenu_Data->hide();
        // The main window is hidden, not closed, while the upgrade and history windows are shot.
        // miCloseClick ends it inside the block, so the form is gone before the folder is removed.
        form.hide();
        failures += UpgradeWindowShots(output, loop);
        failures += HistoryShots(output, folder);
        form.miCloseClick();
    }
    std::filesystem::current_path(oldDir);
    std::error_code ec;
    // Errors while removing the folder are ignored and do not change the exit status.
    std::filesystem::remove_all(folder, ec);
    return failures == 0 ? 0 : 1;
}
