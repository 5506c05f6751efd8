/*
 * Runs the backup cycle from schedule to archive step. UpdateTimer checks the task table every
 * minute and starts a cycle for the first task that is due. backupTimer then connects, backs up
 * each database, optionally verifies and restore-tests it, and arms rarTimer. Each cycle lives in
 * `cycle_`, a run record that is appended to the history file at each step and again at its end.
 * Handlers run through RunReporting: EndCycle only stores the outcome in `endAfterHandler_` while
 * `handlerDepth_` is nonzero, so FinishCycle runs after the failing step's error is in the record.
 * FinishCycle then prunes unsent archives, sends any failure notice, and either catches up a
 * missed run or turns the scheduler back on.
 */
#include "pipeline/BackupPipeline.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>

#include "pipeline/RestoreTest.h"
#include "pipeline/SqlText.h"
#include "pipeline/UnsentArchives.h"
#include "pipeline/UserDatabases.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/ProgramStop.h"
#include "tasks/DatabaseList.h"
#include "tasks/TaskChecks.h"

namespace {

// The program's own texts, converted once.
struct TTexts {
    // Texts() converts each text with Utf8ToAnsi once, when it first builds the struct. Pairs such
    // as StartTask/StartTaskEnd bracket a value that callers splice in between.
    AnsiString StartTask = Utf8ToAnsi("开始执行[");
    AnsiString StartTaskEnd = Utf8ToAnsi("]任务...");
    AnsiString Connecting = Utf8ToAnsi("正在连接数据库[");
    AnsiString ConnectingEnd = Utf8ToAnsi("]...");
    AnsiString Connected = Utf8ToAnsi("数据库连接成功");
    AnsiString NotConnected = Utf8ToAnsi("数据库连接失败");
    AnsiString BackingUp = Utf8ToAnsi("正在备份[");
    AnsiString BackingUpEnd = Utf8ToAnsi("]数据库...");
    AnsiString BackedUp = Utf8ToAnsi("数据库[");
    AnsiString BackedUpEnd = Utf8ToAnsi("]备份完毕！");
    AnsiString BackupNameSuffix = Utf8ToAnsi(" 备份");
    AnsiString CatchUp = Utf8ToAnsi("补执行[");
    AnsiString CatchUpPlanned = Utf8ToAnsi("]任务(计划时间 ");
    AnsiString NoticeNotSent = Utf8ToAnsi("失败通知无法发送：");
    AnsiString Verifying = Utf8ToAnsi("正在校验[");
    AnsiString VerifyingEnd = Utf8ToAnsi("]备份...");
    AnsiString Verified = Utf8ToAnsi("[");
    AnsiString VerifiedEnd = Utf8ToAnsi("]备份校验通过");
    AnsiString Stopped = Utf8ToAnsi("已被服务停止");
    AnsiString AllUserDatabases = Utf8ToAnsi("全部用户数据库：");
    AnsiString NoDatabase = Utf8ToAnsi("(无)");
    AnsiString Unnamable = Utf8ToAnsi("无法备份数据库[");
    AnsiString UnnamableEnd = Utf8ToAnsi("]：名称含有GBK编码以外的字符");
    AnsiString RestoreTesting = Utf8ToAnsi("正在恢复测试[");
    AnsiString RestoreTestingEnd = Utf8ToAnsi("]...");
    AnsiString RestoreTested = Utf8ToAnsi("[");
    AnsiString RestoreTestedEnd = Utf8ToAnsi("]恢复测试通过");
    AnsiString NoSuchDatabase = Utf8ToAnsi("数据库[");
    AnsiString NoSuchDatabaseEnd = Utf8ToAnsi("]不存在，未做恢复测试");
    AnsiString LeftoverDropped = Utf8ToAnsi("删除上次留下的恢复测试数据库[");
    AnsiString ScratchTaken = Utf8ToAnsi("恢复测试用的数据库名[");
    AnsiString ScratchTakenEnd =
        Utf8ToAnsi("]已被另一个数据库使用(不是本程序建立的，不会改动它)，请将其改名或删除后再试");
    AnsiString NotDropped = Utf8ToAnsi("恢复测试数据库[");
    AnsiString NotDroppedEnd = Utf8ToAnsi("]无法删除：");
    AnsiString BracketEnd = Utf8ToAnsi("]");
    AnsiString Interrupted = Utf8ToAnsi("上次未结束的备份[");
    AnsiString InterruptedStarted = Utf8ToAnsi("](开始于 ");
    AnsiString InterruptedEnd = Utf8ToAnsi(")已中断");
    AnsiString InterruptedArchive = Utf8ToAnsi("，其压缩文件");
    AnsiString InterruptedArchiveEnd = Utf8ToAnsi("将补发");
    AnsiString LeftoverRemoved = Utf8ToAnsi("删除中断的压缩留下的临时文件：");
    AnsiString UnsentRemoved = Utf8ToAnsi("未发送的备份超过 KeepUnsent(");
    AnsiString UnsentRemovedEnd = Utf8ToAnsi(")个，删除最早的：");
    AnsiString HistoryFailed = Utf8ToAnsi("无法写入运行记录：");
    AnsiString Paused = Utf8ToAnsi("暂停执行备份任务");
};

// A function-local static: it is built on the first call and shared after that, and C++ makes that
// first construction thread-safe.
const TTexts& Texts() {
    static const TTexts texts;
    return texts;
}

// A cycle's record keeps this many error texts at most (a refused login is
// reported at every attempt, for up to ten minutes).
constexpr std::size_t MaxRecordErrors = 20;

// A cycle id no other cycle has: start instant, process and a count.
std::string NewCycleId(TTimePoint started) {
    // The atomic counter keeps two ids from the same millisecond and process apart. They take the
    // form "ms-pid-count", for example "5000-42-1" and "5000-42-2".
    static std::atomic<unsigned> serial {0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    return std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// The comma-separated addresses of a task's To or Cc box, trimmed.
void AddAddresses(std::vector<std::string>& out, const AnsiString& list) {
    // Addresses are split by the same routine as database names, and empty pieces are skipped. For
    // example, "a@x, ,b@y" yields two recipients.
    for (const AnsiString& address : TBackupPipeline::SplitDatabaseNames(list))
        if (!address.empty()) out.push_back(AnsiToUtf8Lenient(address));
}

} // namespace

const TStopCommandState& TBackupPipeline::RunningState() {
    // actStopExecute tells which state the stop command is in by comparing its ImageIndex with
    // this state's.
    static const TStopCommandState state {Utf8ToAnsi("暂停"), Utf8ToAnsi("暂停执行备份任务"), 7, {0, 202, 0}};
    return state;
}

const TStopCommandState& TBackupPipeline::PausedState() {
    static const TStopCommandState state {Utf8ToAnsi("开始"), Utf8ToAnsi("开始执行备份任务"), 8, {255, 0, 0}};
    return state;
}

// Only UpdateTimer starts enabled. The backup, archive and mail timers wait until a cycle arms
// them. Only the scheduler and backup steps are installed here.
TBackupPipeline::TBackupPipeline(TMessageLoop& loop, TTaskTable& tasks, TActivityLog& log,
                                 TExceptionHandler reportError, std::string configPath)
    : cdsTask(tasks),
      ActivityLog(log),
      UpdateTimer(loop, MinuteInterval, true),
      backupTimer(loop, BackupInterval, false),
      rarTimer(loop, RarDesignInterval, false),
      sendmailTimer(loop, SendmailDesignInterval, false),
      Ado_Cnt(configPath),
      loop_(loop),
      reportError_(std::move(reportError)),
      configPath_(std::move(configPath)) {
    InstallStep(UpdateTimer, [this] { UpdateTimerTimer(); });
    InstallStep(backupTimer, [this] { backupTimerTimer(); });
}

TBackupPipeline::~TBackupPipeline() = default;

// Must be called inside a catch block: the bare `throw` rethrows the active exception to read its
// message. Anything not derived from std::exception keeps "Unknown error".
void TBackupPipeline::ReportCurrentError() {
    AnsiString message = "Unknown error";
    try {
        throw;
    } catch (const std::exception& e) {
        message = ExceptionMessage(e);
    } catch (...) {
    }
    // What the stop cut short (a cancelled statement, a shut connection) failed
    // because of the stop, and says so.
    if (ProgramStopRequested() && cycle_) {
        message = Texts().Stopped;
        const std::string text = AnsiToUtf8Lenient(message);
        if (std::find(cycle_->Errors.begin(), cycle_->Errors.end(), text) != cycle_->Errors.end())
            return; // said once already
    }
    // The record keeps at most MaxRecordErrors texts and skips a text equal to the last one. A
    // login refused at every tick therefore adds one entry, not dozens.
    if (cycle_ && cycle_->Errors.size() < MaxRecordErrors) {
        const std::string text = AnsiToUtf8Lenient(message);
        if (cycle_->Errors.empty() || cycle_->Errors.back() != text) cycle_->Errors.push_back(text);
    }
    if (!reportError_) {
        // Still inside the caller's catch block, so the exception is still active for the default
        // handler.
        HandleCurrentException();
        return;
    }
    reportError_(message);
}

// No exception from a step escapes to the message loop. The depth is lowered before FinishCycle,
// so EndCycle calls made during the step were deferred until the error was recorded.
void TBackupPipeline::RunReporting(const std::function<void()>& step) {
    ++handlerDepth_;
    try {
        step();
    } catch (...) {
        ReportCurrentError();
    }
    --handlerDepth_;
    // After the error that ended the cycle is in its record.
    if (endAfterHandler_)
        FinishCycle();
}

void TBackupPipeline::InstallStep(TTimer& timer, std::function<void()> step) {
    // The step is moved into the lambda, so each tick runs it through RunReporting.
    timer.OnTimer = [this, step = std::move(step)] { RunReporting(step); };
}

// Only hour and minute are compared. The second run time counts only when Bak2Enabled is set. The
// first due task in table order starts the cycle and ends the scan.
void TBackupPipeline::UpdateTimerTimer() {
    const TLocalDateTime now = ToLocal(loop_.Clock().Now());
    cdsTask.GoFirst();
    while (!cdsTask.IsPastEnd()) {
        const TTaskRecord task = ReadTaskRecord(cdsTask);
        const bool due = (task.RunHour == now.Hour && task.RunMinute == now.Minute) ||
                         (task.Bak2Enabled && task.RunHour2 == now.Hour && task.RunMinute2 == now.Minute);
        if (due) {
            const TTimePoint minute = WholeMinute(loop_.Clock().Now());
            // Set only by the first due run after scanning stopped. StartMissedRun looks for runs
            // that fell due since then and clears it once none are left.
            if (!scanOffSince_)
                scanOffSince_ = minute;
            // Marks this task's run in this minute as served, so the catch-up search does not
            // start it again.
            servedRuns_[cdsTask.CurrentNumber()] = minute;
            StartCycle(TCycleOrigin::Schedule, minute);
            return;
        }
        cdsTask.GoNext();
    }
}

// Reads the task under the table cursor, so the cursor must already be on it. Turning backupTimer
// on and UpdateTimer off keeps the scheduler from starting a second cycle while this one runs.
void TBackupPipeline::StartCycle(TCycleOrigin origin, std::optional<TTimePoint> planned) {
    mailSent = false;
    bakDone = false;
    connectFailingSince_.reset();
    backupTimer.SetEnabled(true);
    UpdateTimer.SetEnabled(false);
    curRecNo = cdsTask.CurrentNumber();
    const TTaskRecord task = ReadTaskRecord(cdsTask);

    TRunRecord record;
    record.TaskName = AnsiToUtf8Lenient(task.TaskName);
    record.RecNo = curRecNo;
    record.Origin = origin;
    record.Planned = planned;
    record.Started = loop_.Clock().Now();
    for (const AnsiString& name : SplitDatabaseNames(task.BakDBName))
        record.Databases.push_back(AnsiToUtf8Lenient(name));
    AddAddresses(record.Recipients, task.ToMailAddr);
    AddAddresses(record.Recipients, task.CcMailAddr);
    record.Cycle = NewCycleId(record.Started);
    record.Runner = RunnerOf(::getpid());
    // Runs before `cycle_` is set and before the first progress write, so this cycle's own running
    // record cannot be taken for an interrupted one.
    SettleEarlierCycles();
    cycle_ = std::move(record);
    step_ = TCycleStep::Connect;
    endAfterHandler_.reset();

    if (origin == TCycleOrigin::CatchUp && planned) {
        const TLocalDateTime at = ToLocal(*planned);
        ActivityLog.AddLog(Texts().CatchUp + task.TaskName + Texts().CatchUpPlanned +
                           Format("%.2d:%.2d", at.Hour, at.Minute) + ")");
    } else {
        ActivityLog.AddLog(Texts().StartTask + task.TaskName + Texts().StartTaskEnd);
    }
    // The log's last line now marks where this cycle's lines begin; RecordFailureNotice searches
    // for it later. It is empty when the log is empty.
    cycleFirstLine_ = ActivityLog.Lines().empty() ? AnsiString() : ActivityLog.Lines().back();
    // Written now, so that a cycle that never ends still shows.
    NoteCycleProgress();
}

void TBackupPipeline::EnterStep(TCycleStep step) {
    // The history is written only when the step really changes.
    if (step == step_)
        return;
    step_ = step;
    NoteCycleProgress();
}

void TBackupPipeline::NoteCycleProgress() {
    if (!cycle_)
        return;
    // A copy is written: the live record keeps its outcome unset, while the file shows Running,
    // the current step and the time last seen in Ended.
    TRunRecord progress = *cycle_;
    progress.Outcome = TCycleOutcome::Running;
    progress.Step = step_;
    progress.Ended = loop_.Clock().Now();
    try {
        TRunHistory(HistoryPath).Append(progress);
    } catch (const std::exception& e) {
        // The cycle goes on: its end tries the file again, and says so there.
        ActivityLog.AddLog(Texts().HistoryFailed + ExceptionMessage(e));
    }
}

// Records that the history reader reports as interrupted, plus those whose archives
// ClaimInterruptedArchives takes over, are appended again with the runner cleared. Each one is
// logged, naming its archive when it has one. Any failure here is only logged, and the new cycle
// starts anyway.
void TBackupPipeline::SettleEarlierCycles() {
    try {
        const TRunHistory history(HistoryPath);
        TRunHistory::TReadResult read = history.Read();
        std::set<std::size_t> settled(read.Interrupted.begin(), read.Interrupted.end());
        const std::string folder = CycleArchiveFolder();
        if (!folder.empty()) {
            for (std::size_t i : ClaimInterruptedArchives(read.Records, folder))
                settled.insert(i);
            // Only while nothing else writes there: another cycle's archiver
            // has its own temporary file open.
            if (!OtherCycleBusy(read.Records))
                for (const std::string& name : ArchiverLeftovers(folder)) {
                    ActivityLog.AddLog(Texts().LeftoverRemoved + Utf8ToAnsiLenient(name));
                    // A file that cannot be removed is skipped silently.
                    std::error_code ignored;
                    std::filesystem::remove(folder + name, ignored);
                }
        }
        for (std::size_t i : settled) {
            TRunRecord record = read.Records[i];
            record.Runner.clear();
            history.Append(record);
            AnsiString line = Texts().Interrupted + Utf8ToAnsiLenient(record.TaskName) + Texts().InterruptedStarted +
                              FormatDateTime(ToLocal(record.Started)) + Texts().InterruptedEnd;
            if (!record.Archive.empty())
                line += Texts().InterruptedArchive + Utf8ToAnsiLenient(record.Archive) + Texts().InterruptedArchiveEnd;
            ActivityLog.AddLog(line);
        }
    } catch (const std::exception& e) {
        ActivityLog.AddLog(Texts().HistoryFailed + ExceptionMessage(e));
    }
}

// Trims this task's unsent archives to KeepUnsent. For example, with KeepUnsent 3 and five unsent
// archives, the list is cut to its first two entries (in the order UnsentArchives gives), and
// those two are deleted and listed in RemovedUnsent.
void TBackupPipeline::KeepUnsentArchives(TRunRecord& record) {
    const std::string folder = CycleArchiveFolder();
    if (folder.empty())
        return;
    try {
        const TCycleOptions options = CycleOptions();
        std::vector<TRunRecord> records = TRunHistory(HistoryPath).Read().Records;
        ClaimInterruptedArchives(records, folder);
        // This cycle as its record will say.
        std::erase_if(records, [&](const TRunRecord& r) { return r.Cycle == record.Cycle; });
        records.push_back(record);
        std::vector<TRunRecord> ofTask;
        std::copy_if(records.begin(), records.end(), std::back_inserter(ofTask),
                     [&](const TRunRecord& r) { return r.TaskName == record.TaskName; });
        // Another cycle of the task may be sending one of them right now.
        if (OtherCycleBusy(ofTask, record.Cycle))
            return;
        std::vector<TUnsentArchive> unsent = UnsentArchives(records, record.TaskName, folder);
        if (static_cast<std::size_t>(options.KeepUnsent) >= unsent.size())
            return;
        if (!options.KeepUnsentFault.empty())
            ActivityLog.AddLog(options.KeepUnsentFault);
        unsent.resize(unsent.size() - static_cast<std::size_t>(options.KeepUnsent));
        for (const TUnsentArchive& archive : unsent) {
            RemoveArchiveFiles(folder, archive.Name);
            ActivityLog.AddLog(Texts().UnsentRemoved + std::to_string(options.KeepUnsent) + Texts().UnsentRemovedEnd +
                               Utf8ToAnsiLenient(archive.Name));
            record.RemovedUnsent.push_back(archive.Name);
        }
    } catch (const std::exception& e) {
        ActivityLog.AddLog(Texts().HistoryFailed + ExceptionMessage(e));
    }
}

// A database error here means the task's record can no longer be loaded. Without disabling the
// step timer, every tick would fail the same way. The cycle is ended as Failed and the error
// rethrown, so RunReporting records it before FinishCycle runs.
TTaskRecord TBackupPipeline::LoadCycleTask(TTimer& stepTimer) {
    try {
        return LoadTaskRecord(cdsTask, curRecNo);
    } catch (const EDatabaseError&) {
        // Looking again would find it gone again, at every tick, for ever.
        stepTimer.SetEnabled(false);
        ResumeSchedulerAfterStop();
        throw;
    }
}

TCycleOptions TBackupPipeline::CycleOptions() const {
    // The settings file is read again at every call, so edits to it take effect at the next cycle
    // step.
    TSettingsAccessor settings;
    settings.Path = configPath_.empty() ? ExeFolder() + "config.ini" : configPath_;
    return TCycleSettings(settings).Load();
}

AnsiString TBackupPipeline::StoppedText() {
    return Texts().Stopped;
}

// `stopped_` stays set, so later EndCycle calls without a cycle do nothing and FinishCycle starts
// no further run.
void TBackupPipeline::StopCycle() {
    stopped_ = true;
    for (TTimer* timer : {&UpdateTimer, &backupTimer, &rarTimer, &sendmailTimer})
        timer->SetEnabled(false);
    scanOffSince_.reset();
    servedRuns_.clear();
    if (!cycle_)
        return;
    const std::string text = AnsiToUtf8Lenient(Texts().Stopped);
    if (std::find(cycle_->Errors.begin(), cycle_->Errors.end(), text) == cycle_->Errors.end()) {
        // Thrown and caught here so that ReportCurrentError has an active exception to rethrow. It
        // is skipped when the stop text is already in the record.
        try {
            throw Exception(Texts().Stopped);
        } catch (...) {
            ReportCurrentError();
        }
    }
    EndCycle(TCycleOutcome::Failed);
}

// The first outcome given wins: a later EndCycle in the same handler does not overwrite it.
// Outside any handler (depth 0) the cycle finishes at once.
void TBackupPipeline::EndCycle(TCycleOutcome outcome) {
    if (stopped_ && !cycle_)
        return;
    if (!cycle_) {
        // With no cycle running, only the scheduler comes back, and only when not paused.
        if (!bakPaused)
            UpdateTimer.SetEnabled(true);
        return;
    }
    if (!endAfterHandler_)
        endAfterHandler_ = outcome;
    if (handlerDepth_ == 0)
        FinishCycle();
}

void TBackupPipeline::SendFailureNotice(const TFailureNotice&, const TTaskRecord&) {}

void TBackupPipeline::RecordFailureNotice(TRunRecord& record) {
    std::vector<AnsiString> errors;
    for (const std::string& e : record.Errors)
        errors.push_back(Utf8ToAnsiLenient(e));
    // The cycle's own lines: from its first one on (all, when the log has
    // dropped it meanwhile).
    const std::deque<AnsiString>& lines = ActivityLog.Lines();
    // Searches from the end, so the latest copy of the first line counts.
    // `std::prev(first.base())` turns the reverse iterator into a forward one at that same line.
    auto first = std::find(lines.rbegin(), lines.rend(), cycleFirstLine_);
    std::vector<AnsiString> cycleLines(first == lines.rend() ? lines.begin() : std::prev(first.base()), lines.end());
    try {
        const TTaskRecord task = LoadTaskRecord(cdsTask, record.RecNo);
        SendFailureNotice(
            MakeFailureNotice(Utf8ToAnsiLenient(record.TaskName), ToLocal(record.Started), record.Step, errors,
                              cycleLines),
            task);
    } catch (const std::exception& e) {
        record.NoticeError = AnsiToUtf8Lenient(ExceptionMessage(e));
        ActivityLog.AddLog(Texts().NoticeNotSent + ExceptionMessage(e));
    }
}

void TBackupPipeline::FinishCycle() {
    // An outcome missing from `endAfterHandler_` counts as Failed. The step is kept only for a
    // failure, to show where it stopped.
    const TCycleOutcome outcome = endAfterHandler_.value_or(TCycleOutcome::Failed);
    endAfterHandler_.reset();
    if (!cycle_)
        return;
    TRunRecord record = std::move(*cycle_);
    cycle_.reset();
    record.Outcome = outcome;
    record.Step = outcome == TCycleOutcome::Failed ? step_ : TCycleStep::None;
    record.Ended = loop_.Clock().Now();
    record.Runner.clear();
    step_ = TCycleStep::None;

    // `finishing_` is set for the pruning, notice and history writing below, and cleared before
    // OnCycleEnded runs.
    finishing_ = true;
    KeepUnsentArchives(record);
    // Whoever stopped the program knows why the cycle ended: no notice.
    const bool stopping = stopped_ || ProgramStopRequested();
    if (outcome == TCycleOutcome::Failed && !stopping && CycleOptions().NotifyOnFailure)
        RecordFailureNotice(record);
    try {
        // If this append fails, the error is only reported: `cycle_` is already reset, so it goes
        // into no record.
        TRunHistory(HistoryPath).Append(record);
    } catch (...) {
        ReportCurrentError();
    }
    finishing_ = false;
    if (OnCycleEnded)
        RunReporting([&] { OnCycleEnded(record); });

    if (bakPaused || stopping)
        return;
    // A catch-up cycle takes the scheduler's place; the scheduler resumes only when nothing was
    // missed.
    if (!StartMissedRun())
        UpdateTimer.SetEnabled(true);
}

// Collects every task's run times, including the second one when enabled, and asks FindMissedRuns
// which of them fell due since scanning stopped. The first missed run starts a catch-up cycle.
bool TBackupPipeline::StartMissedRun() {
    if (!scanOffSince_)
        return false;
    std::vector<TScheduledRun> runs;
    for (cdsTask.GoFirst(); !cdsTask.IsPastEnd(); cdsTask.GoNext()) {
        const TTaskRecord task = ReadTaskRecord(cdsTask);
        runs.push_back({cdsTask.CurrentNumber(), task.RunHour, task.RunMinute});
        if (task.Bak2Enabled)
            runs.push_back({cdsTask.CurrentNumber(), task.RunHour2, task.RunMinute2});
    }
    const TTimePoint now = loop_.Clock().Now();
    const std::vector<TMissedRun> missed = FindMissedRuns(runs, *scanOffSince_, now, servedRuns_);
    if (missed.empty()) {
        scanOffSince_.reset();
        servedRuns_.clear();
        return false;
    }
    // One late cycle serves every run time of the task it was late for.
    servedRuns_[missed.front().RecNo] = WholeMinute(now);
    // StartCycle reads the task under the cursor, so the cursor moves to the missed task first.
    cdsTask.GoToNumber(missed.front().RecNo);
    StartCycle(TCycleOrigin::CatchUp, missed.front().Planned);
    return true;
}

void TBackupPipeline::backupTimerTimer() {
    // A paused pipeline turns the backup timer off instead of backing up.
    if (bakPaused) {
        backupTimer.SetEnabled(false);
        return;
    }
    if (!bakDone)
        BackupTaskDBs();
}

// The clock starts at the first failed attempt. Once ConnectGiveUpAfter has passed since then,
// retries stop and the cycle ends as Failed.
void TBackupPipeline::NoteConnectFailure(TTimePoint attemptStart) {
    if (!connectFailingSince_)
        connectFailingSince_ = attemptStart;
    if (loop_.Clock().Now() - *connectFailingSince_ >= ConnectGiveUpAfter) {
        connectFailingSince_.reset();
        backupTimer.SetEnabled(false);
        ResumeSchedulerAfterStop();
    }
}

void TBackupPipeline::BackupTaskDBs() {
    if (bakDone)
        return;

    const TTimePoint attemptStart = loop_.Clock().Now();
    const TTaskRecord task = LoadCycleTask(backupTimer);
    // A task stored before its texts were checked: nothing of it may reach the
    // server, the archiver or the mail server.
    if (const AnsiString fault = TaskRecordFault(task); !fault.empty()) {
        backupTimer.SetEnabled(false);
        ResumeSchedulerAfterStop();
        throw Exception(fault);
    }
    // RarTimeAfter is in seconds; 60 gives a 60000 ms delay. A delay of 0 makes ArmStep end the
    // cycle as NotMailed, with no archive step.
    const std::int64_t rarDelay = static_cast<std::int64_t>(task.RarTimeAfter) * 1000;
    const TCycleOptions options = CycleOptions();
    const bool hasServer = !task.ServerName.empty();
    try {
        // A failed connection is rethrown, so this tick ends here and the next tick tries again
        // while bakDone is still false.
        ConnectTaskDB(task);
    } catch (...) {
        // Tried again at the next tick (bakDone stays false), for a while.
        NoteConnectFailure(attemptStart);
        throw;
    }
    connectFailingSince_.reset();
    EnterStep(TCycleStep::Backup);

    // Closes the connection and sets bakDone, so later ticks of this cycle do nothing, whether the
    // backup passed or failed.
    auto cleanUp = [this] {
        Ado_Cnt.Close();
        backupTimer.SetEnabled(false);
        bakDone = true;
    };
    try {
        // A task without a server backs up nothing: its statements must never
        // go to another task's server through a connection text left behind.
        const std::vector<AnsiString> databases = hasServer ? CycleDatabases(task) : std::vector<AnsiString> {};
        for (const AnsiString& name : databases) {
            // A database is backed up only while dbReady holds. It is cleared during each
            // statement and set again after the pause, on failure too.
            if (!dbReady)
                continue;
            dbReady = false;
            try {
                BackUpDatabase(name, task.BakFilePath, options);
            } catch (...) {
                loop_.Sleep(PauseAfterDatabase);
                dbReady = true;
                throw;
            }
            // The pause runs after each database, on success and on failure alike.
            loop_.Sleep(PauseAfterDatabase);
            dbReady = true;
        }
        // A restore test needs a server and runs only after every backup succeeded.
        if (hasServer && options.BackupRestoreTest)
            RestoreTestDatabases(databases, task.BakFilePath, options);
    } catch (...) {
        cleanUp();
        // A failed backup or restore test ends the cycle as Failed, so no archive step is armed.
        ResumeSchedulerAfterStop();
        throw;
    }
    cleanUp();
    // Armed only after cleanUp, so the archive step never finds the connection still open.
    ArmStep(rarTimer, rarDelay);
}

void TBackupPipeline::BackUpDatabase(const AnsiString& name, const AnsiString& folder,
                                     const TCycleOptions& options) {
    ActivityLog.AddLog(Texts().BackingUp + name + Texts().BackingUpEnd);
    // The statement's `if exists` guard means a database the server lacks writes no file.
    ExecuteSQL(BackupStatement(name, folder, options));
    ActivityLog.AddLog(Texts().BackedUp + name + Texts().BackedUpEnd);
    if (!options.BackupVerify)
        return;
    // A failed verification raises the server's error: the cycle ends here and
    // nothing of it is archived or mailed.
    ActivityLog.AddLog(Texts().Verifying + name + Texts().VerifyingEnd);
    ExecuteSQL(VerifyStatement(name, folder, options.BackupChecksum));
    ActivityLog.AddLog(Texts().Verified + name + Texts().VerifiedEnd);
}

// Without a "*" entry the names are taken as written. Otherwise the server's user databases are
// listed, the names that cannot be written are logged, and the expanded list replaces the names in
// the cycle's record.
std::vector<AnsiString> TBackupPipeline::CycleDatabases(const TTaskRecord& task) {
    const std::vector<TDatabaseEntry> entries = ParseDatabaseList(task.BakDBName);
    if (!ListsAllUserDatabases(entries))
        return SplitDatabaseNames(task.BakDBName);

    const TUserDatabases found = UserDatabases(QuerySQL(UserDatabasesQuery));
    for (const std::string& name : found.Unnamable)
        ActivityLog.AddLog(Texts().Unnamable + Utf8ToAnsiLenient(name) + Texts().UnnamableEnd);
    // What "*" stands for tonight, the exclusions taken off.
    std::vector<TDatabaseEntry> allOnly;
    // Only the "*" and exclusion entries, so the logged line shows what "*" stood for, without
    // names added explicitly.
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(allOnly),
                 [](const TDatabaseEntry& e) { return e.Kind != TDatabaseEntry::TKind::Name; });
    AnsiString line;
    for (const AnsiString& name : ExpandDatabaseList(allOnly, found.Names))
        line += (line.empty() ? "" : ", ") + name;
    ActivityLog.AddLog(Texts().AllUserDatabases + (line.empty() ? Texts().NoDatabase : line));

    std::vector<AnsiString> databases = ExpandDatabaseList(entries, found.Names);
    if (cycle_) {
        cycle_->Databases.clear();
        for (const AnsiString& name : databases)
            cycle_->Databases.push_back(AnsiToUtf8Lenient(name));
    }
    return databases;
}

// The first database that fails ends the test for the rest. The record says "failed" or "passed"
// for the whole list.
void TBackupPipeline::RestoreTestDatabases(const std::vector<AnsiString>& databases, const AnsiString& folder,
                                           const TCycleOptions& options) {
    EnterStep(TCycleStep::RestoreTest);
    try {
        for (const AnsiString& name : databases)
            RestoreTestDatabase(name, folder, options);
    } catch (...) {
        if (cycle_) cycle_->RestoreTest = "failed";
        throw;
    }
    if (cycle_) cycle_->RestoreTest = "passed";
}

void TBackupPipeline::RestoreTestDatabase(const AnsiString& name, const AnsiString& folder,
                                          const TCycleOptions& options) {
    // An empty name, or one the server does not have: the guard of its backup
    // statement wrote nothing, and a file of that name would be an old one.
    if (name.empty())
        return;
    // An empty result also comes back when QuerySQL cannot connect, and that case is logged as a
    // missing database too.
    if (QuerySQL(DatabaseFilesQuery(name)).Rows.empty()) {
        ActivityLog.AddLog(Texts().NoSuchDatabase + name + Texts().NoSuchDatabaseEnd);
        return;
    }
    ActivityLog.AddLog(Texts().RestoreTesting + name + Texts().RestoreTestingEnd);
    const AnsiString scratch = ScratchDatabaseName(name);
    // A scratch database owned by something else is never touched: the test fails instead. One
    // this program left behind is dropped first.
    switch (ScratchOwner(QuerySQL(DatabaseFilesQuery(scratch)), scratch, folder)) {
    case TScratchOwner::Foreign:
        throw Exception(Texts().ScratchTaken + scratch + Texts().ScratchTakenEnd);
    case TScratchOwner::Ours:
        // A test cut short (the program stopped mid-restore) left it behind.
        ActivityLog.AddLog(Texts().LeftoverDropped + scratch + Texts().BracketEnd);
        ExecuteSQL(DropStatement(scratch));
        break;
    case TScratchOwner::Absent:
        break;
    }

    std::exception_ptr failure;
    bool restored = false;
    try {
        const std::vector<TBackupFileEntry> files = BackupFileEntries(QuerySQL(FileListStatement(name, folder)));
        ExecuteSQL(RestoreStatement(scratch, name, folder, files, options.BackupChecksum));
        // Set before the consistency check, so a failed check still drops the restored database
        // directly.
        restored = true;
        ExecuteSQL(CheckDbStatement(scratch));
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped whatever happened; after a failed restore only when what is
    // there is ours (a restore that failed early made nothing).
    try {
        if (restored)
            ExecuteSQL(DropStatement(scratch));
        else
            DropScratchIfOurs(scratch, folder);
    } catch (const std::exception& e) {
        // A drop failure is raised only when the restore and check succeeded. Otherwise it is
        // logged and the earlier error is rethrown.
        if (!failure)
            throw;
        // The error of the restore or the check is the one that counts.
        ActivityLog.AddLog(Texts().NotDropped + scratch + Texts().NotDroppedEnd + ExceptionMessage(e));
    }
    if (failure)
        std::rethrow_exception(failure);
    ActivityLog.AddLog(Texts().RestoreTested + name + Texts().RestoreTestedEnd);
}

// Returns whether the scratch database was found to be ours and dropped.
bool TBackupPipeline::DropScratchIfOurs(const AnsiString& scratch, const AnsiString& folder) {
    if (ScratchOwner(QuerySQL(DatabaseFilesQuery(scratch)), scratch, folder) != TScratchOwner::Ours)
        return false;
    ExecuteSQL(DropStatement(scratch));
    return true;
}

// Loads the current cycle's task only when not yet connected.
void TBackupPipeline::ConnectTaskDB() {
    if (Ado_Cnt.Connected())
        return;
    ConnectTaskDB(LoadTaskRecord(cdsTask, curRecNo));
}

// A task with no server does nothing here. DBConnStr keeps the connection text that ExecuteSQL and
// QuerySQL use to open their own connections.
void TBackupPipeline::ConnectTaskDB(const TTaskRecord& task) {
    if (Ado_Cnt.Connected() || task.ServerName.empty())
        return;
    ActivityLog.AddLog(Texts().Connecting + task.DBName + Texts().ConnectingEnd);
    DBConnStr = BuildConnectionText(task.Password, task.UserName, task.DBName, task.ServerName);
    Ado_Cnt.ConnectionString = DBConnStr;
    Ado_Cnt.LoginPrompt = false;
    Ado_Cnt.Open();
    if (Ado_Cnt.Connected()) {
        ActivityLog.AddLog(Texts().Connected);
        // dbReady is set only by a successful connect, which lets the backup loop run.
        dbReady = true;
    } else {
        ActivityLog.AddLog(Texts().NotConnected);
    }
}

bool TBackupPipeline::ExecuteSQL(const AnsiString& statement) {
    // Each statement opens a new connection from DBConnStr. It returns false when that connection
    // cannot be opened, otherwise whether Execute reported a count above zero.
    TAdoConnection connection(configPath_);
    connection.ConnectionString = DBConnStr;
    connection.LoginPrompt = false;
    connection.Open();
    if (!connection.Connected())
        return false;
    return connection.Execute(statement) > 0;
}

TQueryResult TBackupPipeline::QuerySQL(const AnsiString& statement) {
    // Returns an empty result when no connection can be opened, rather than raising.
    TAdoConnection connection(configPath_);
    connection.ConnectionString = DBConnStr;
    connection.LoginPrompt = false;
    connection.Open();
    if (!connection.Connected())
        return {};
    return connection.Query(statement);
}

void TBackupPipeline::ArmStep(TTimer& timer, std::int64_t delayMs) {
    // The delay is clamped to the timer's range: a negative value becomes 0, and a value too large
    // becomes the maximum interval.
    const std::int64_t clamped =
        std::clamp<std::int64_t>(delayMs, 0, std::numeric_limits<TTimer::TInterval>::max());
    timer.SetInterval(static_cast<TTimer::TInterval>(clamped));
    timer.SetEnabled(true);
    if (clamped == 0)
        EndCycle(TCycleOutcome::NotMailed); // the task's own setting ends it here
}

void TBackupPipeline::ResumeSchedulerAfterStop() { EndCycle(TCycleOutcome::Failed); }

// Keeps a pointer to one of the two static states, which live as long as the program.
void TBackupPipeline::SetStopState(const TStopCommandState& state) {
    stopState_ = &state;
    if (OnStopCommandChanged)
        OnStopCommandChanged();
}

// Pausing turns every timer off and writes the running cycle as Interrupted with the pause text,
// without FinishCycle. So it sends no failure notice, prunes nothing, and starts no catch-up.
// Resuming only turns the scheduler back on.
void TBackupPipeline::actStopExecute() {
    if (actStop().ImageIndex == RunningState().ImageIndex) {
        bakPaused = true;
        UpdateTimer.SetEnabled(false);
        sendmailTimer.SetEnabled(false);
        rarTimer.SetEnabled(false);
        backupTimer.SetEnabled(false);
        // The cycle is abandoned, and nothing missed is caught up; its record
        // says so rather than running on for ever.
        if (cycle_) {
            TRunRecord record = std::move(*cycle_);
            record.Outcome = TCycleOutcome::Interrupted;
            record.Step = step_;
            record.Ended = loop_.Clock().Now();
            record.Runner.clear();
            record.Errors.push_back(AnsiToUtf8Lenient(Texts().Paused));
            try {
                TRunHistory(HistoryPath).Append(record);
            } catch (const std::exception& e) {
                ActivityLog.AddLog(Texts().HistoryFailed + ExceptionMessage(e));
            }
        }
        cycle_.reset();
        endAfterHandler_.reset();
        scanOffSince_.reset();
        servedRuns_.clear();
        SetStopState(PausedState());
    } else {
        bakPaused = false;
        UpdateTimer.SetEnabled(true);
        SetStopState(RunningState());
    }
}

std::vector<AnsiString> TBackupPipeline::SplitDatabaseNames(const AnsiString& names) {
    return ::SplitDatabaseNames(names);
}

// Only CHECKSUM follows the argument; every other option keeps TCycleOptions' default.
AnsiString TBackupPipeline::BackupStatement(const AnsiString& databaseName, const AnsiString& folder,
                                            bool checksum) {
    TCycleOptions options;
    options.BackupChecksum = checksum;
    return BackupStatement(databaseName, folder, options);
}

AnsiString TBackupPipeline::BackupStatement(const AnsiString& databaseName, const AnsiString& folder,
                                            const TCycleOptions& options) {
    // The name is prepared by DoubleQuoteChar twice: once with ' for the string literals, once
    // with ] for the bracketed identifier.
    const AnsiString inLiteral = DoubleQuoteChar(databaseName, '\'');
    AnsiString s;
    s += "if exists (select name From master.dbo.sysdatabases where name=";
    s += "'" + inLiteral + "'";
    s += ")";
    s += " BACKUP DATABASE [";
    s += DoubleQuoteChar(databaseName, ']');
    s += "] TO  DISK = ";
    s += BackupFileLiteral(databaseName, folder);
    s += " WITH  INIT ,  NOUNLOAD ,  NAME = N";
    s += "'";
    s += inLiteral;
    s += Texts().BackupNameSuffix;
    s += "',  NOSKIP ,  STATS = 10,  NOFORMAT";
    // The options are appended in a fixed order: CHECKSUM, COPY_ONLY, COMPRESSION.
    if (options.BackupChecksum)
        s += ", CHECKSUM";
    if (options.BackupCopyOnly)
        s += ", COPY_ONLY";
    if (options.BackupCompression)
        s += ", COMPRESSION";
    return s;
}

AnsiString TBackupPipeline::VerifyStatement(const AnsiString& databaseName, const AnsiString& folder,
                                            bool checksum) {
    // Uses the same file literal as BackupStatement, so it checks the file that the backup just
    // wrote.
    AnsiString s = "RESTORE VERIFYONLY FROM DISK = " + BackupFileLiteral(databaseName, folder);
    if (checksum)
        s += " WITH CHECKSUM";
    return s;
}
