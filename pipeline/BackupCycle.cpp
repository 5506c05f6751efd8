#include "pipeline/BackupCycle.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "mail/IdMessage.h"
#include "pipeline/ArchiveMessage.h"
#include "pipeline/ArchiveUpload.h"
#include "pipeline/ArchiveVolumes.h"
#include "pipeline/MailDelivery.h"
#include "pipeline/UnsentArchives.h"
#include "platform/BatchRunner.h"
#include "platform/Files.h"
#include "platform/ProgramStop.h"
#include "settings/OAuthSettings.h"
#include "settings/SmtpSetup.h"
#include "settings/StringCipher.h"
#include "tasks/TaskChecks.h"

namespace fs = std::filesystem;

namespace {

struct TTexts {
    AnsiString Packing = Utf8ToAnsi("压缩文件...");
    AnsiString Packed = Utf8ToAnsi("文件压缩完毕");
    AnsiString Sending = Utf8ToAnsi("发送邮件");
    AnsiString SendingEnd = "...";
    AnsiString Sent = Utf8ToAnsi("邮件成功发送给");
    AnsiString Separator = "<-----------------------------";
    AnsiString BodyDatabases = Utf8ToAnsi("自动备份数据库：");
    AnsiString BodyTime = Utf8ToAnsi("备份时间：");
    AnsiString Waiting = Utf8ToAnsi("等待压缩完成...");
    const char* Failed = "压缩失败(退出代码 %d)";
    const char* Warning = "压缩完成，但有警告(退出代码 %d)";
    AnsiString Overdue = Utf8ToAnsi("压缩超过 6 小时仍未完成，不再等待(压缩程序仍在运行)");
    AnsiString ArchiverSaid = Utf8ToAnsi("压缩程序输出：");
    AnsiString Resending = Utf8ToAnsi("补发上次未发送的备份：");
    AnsiString ResendFailed = Utf8ToAnsi("补发失败，下次再试：");
};

const TTexts& Texts() {
    static const TTexts texts;
    return texts;
}

// The last line of a file that holds more than blanks (looked for in its last 4 KiB).
std::string LastOutputLine(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const std::streamoff size = file.tellg();
    const std::streamoff from = size > 4096 ? size - 4096 : 0;
    file.seekg(from);
    std::string text(static_cast<std::size_t>(size - from), '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return LastNonBlankLine(text);
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && SameText(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Positions where a character starts (never the trail byte of a double-byte one).
std::vector<bool> CharacterStarts(const AnsiString& text) {
    std::vector<bool> starts(text.size() + 1, false);
    for (std::size_t i = 0; i < text.size(); ++i) {
        starts[i] = true;
        if (IsLeadByte(text[i]) && i + 1 < text.size()) ++i;
    }
    starts[text.size()] = true;
    return starts;
}

} // namespace

// ---------------------------------------------------------------- pure pieces

bool ReplaceMacro(AnsiString& text, const AnsiString& macro, const AnsiString& value, bool caseSensitive) {
    if (macro.empty()) return false;
    const AnsiString haystack = caseSensitive ? text : AnsiUpperCase(text);
    const AnsiString needle = caseSensitive ? macro : AnsiUpperCase(macro);
    const std::vector<bool> starts = CharacterStarts(text);
    AnsiString result;
    bool found = false;
    std::size_t from = 0, copied = 0;
    for (;;) {
        std::size_t at = haystack.find(needle, from);
        while (at != AnsiString::npos && !starts[at]) at = haystack.find(needle, at + 1);
        if (at == AnsiString::npos) break;
        found = true;
        result.append(text, copied, at - copied);
        result += value;
        from = copied = at + needle.size();
    }
    if (found) text = result + text.substr(copied);
    return found;
}

std::optional<TLocalDateTime> FileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    TLocalDateTime local = ToLocal(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    if (local.Year < 1980 || local.Year > 2107) return std::nullopt;
    // The FAT form keeps seconds halved: an odd second drops to the even one before.
    local.Second -= local.Second % 2;
    local.Millisecond = 0;
    return local;
}

AnsiString TBackupCycle::BatchFileText(const std::string& exeFolder, const AnsiString& backupFolder, TArchiverKind kind,
                                       const std::string& zipProgram) {
    try {
        return ArchiverBatchText(kind, exeFolder, backupFolder, zipProgram);
    } catch (const EBatchOperandError& e) {
        throw EInOutError(e.Message); // the archive step ends its cycle on this error
    }
}

TArchiverKind TBackupCycle::ArchiverInUse(const AnsiString& setting, bool rarFound) {
    TArchiverSetting choice = asAuto;
    if (!ArchiverSettingFromText(setting, choice))
        throw ESettingsError("Archiver \"" + setting + "\" in section Option is not one of auto, rar, zip");
    return ChooseArchiver(choice, rarFound);
}

std::uint64_t TBackupCycle::MailSizeLimit(std::uint64_t serverSize, std::uint64_t maxMailSize) {
    if (serverSize == 0) return maxMailSize;
    if (maxMailSize == 0) return serverSize;
    return std::min(serverSize, maxMailSize);
}

void TBackupCycle::PassArchivePassword(TBatchRunner& runner, TArchiverKind kind, const AnsiString& password) {
    if (password.empty()) return;
    // The archivers take passwords as the desktop types them: UTF-8.
    const std::string utf8 = AnsiToUtf8(password);
    if (kind == akRar) {
        // rar reads its default switches from RAR, split at blanks: a blank
        // would cut the password short and leave the rest as switches.
        if (utf8.find_first_of(" \t\"") != std::string::npos || HasControlCharacter(utf8))
            throw ESettingsError("The archive password cannot hold blanks, double quotes or control characters "
                                 "when rar is the archiver (Archiver=zip takes any password)");
        runner.Environment.push_back("RAR=-hp" + utf8);
    } else {
        runner.Environment.push_back("QUORVEL_ARCHIVE_PASSWORD_FD=" + std::to_string(TBatchRunner::SecretDescriptor));
        runner.SecretInput = utf8;
    }
}

std::int64_t TBackupCycle::SendDelay(std::int64_t sendTimeAfterSeconds) {
    const std::int64_t delay = sendTimeAfterSeconds * 1000;
    return delay != 0 && delay < MinimumSendDelay ? MinimumSendDelay : delay;
}

bool TBackupCycle::IsFreshArchive(const TLocalDateTime& stamp, TTimePoint now) {
    auto age = now - FromLocal(stamp);
    if (age < TTimePoint::duration::zero()) age = -age;
    return age < FreshArchiveAge;
}

std::string TBackupCycle::ArchiveDatePrefix(const TLocalDateTime& day) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", day.Year % 10000, day.Month % 100, day.Day % 100);
    return buffer;
}

std::vector<std::string> TBackupCycle::ArchiveDatePrefixes(TTimePoint now) {
    std::vector<std::string> prefixes{ArchiveDatePrefix(ToLocal(now))};
    const std::string before = ArchiveDatePrefix(ToLocal(now - FreshArchiveAge));
    if (before != prefixes.front()) prefixes.push_back(before);
    return prefixes;
}

AnsiString TBackupCycle::ShortDate(const TLocalDateTime& t) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.Year % 10000, t.Month % 100, t.Day % 100);
    return buffer;
}

AnsiString TBackupCycle::DateTimeToStr(const TLocalDateTime& t) {
    if (t.Hour == 0 && t.Minute == 0 && t.Second == 0 && t.Millisecond == 0) return ShortDate(t);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.Hour % 100, t.Minute % 100, t.Second % 100);
    return ShortDate(t) + " " + buffer;
}

std::vector<AnsiString> TBackupCycle::MailBody(const AnsiString& databases, const TLocalDateTime& now) {
    return {Texts().BodyDatabases + databases, Texts().BodyTime + DateTimeToStr(now)};
}

std::string TBackupCycle::ArchiveFolder() { return ExeFolder() + "bak/"; }

std::string TBackupCycle::BatchFilePath() { return ExeFolder() + "Keldor.bat"; }

std::string TBackupCycle::ArchiverOutputPath() { return ExeFolder() + "Keldor.log"; }

// ---------------------------------------------------------------- the steps

TBackupCycle::TBackupCycle(TMessageLoop& loop, TTaskTable& tasks, TActivityLog& log, TExceptionHandler reportError,
                           std::string configPath)
    : TBackupPipeline(loop, tasks, log, std::move(reportError), configPath), MailSettings(rzrgnfl1) {
    rzrgnfl1.Path = configPath.empty() ? ExeFolder() + "config.ini" : configPath;
    Mail.Port = TMailSettings::DefaultPort;
    Mail.SetReadTimeoutMs(MailReadTimeoutMs);
    InstallStep(rarTimer, [this] { rarTimerTimer(); });
    InstallStep(sendmailTimer, [this] { sendmailTimerTimer(); });
}

TBackupCycle::~TBackupCycle() = default;

void TBackupCycle::rarTimerTimer() {
    if (!bakDone) return;
    EnterStep(TCycleStep::Archive);
    ActivityLog.AddLog(Texts().Packing);
    const TTaskRecord task = LoadCycleTask(rarTimer);

    const std::string archiveFolder = ArchiveFolder();
    // A folder that cannot be made shows as no archive to mail.
    if (!DirectoryExists(archiveFolder)) CreateOwnFolder(archiveFolder);

    // What will not change by the next tick ends the cycle here.
    auto endCycle = [this] {
        rarTimer.SetEnabled(false);
        ResumeSchedulerAfterStop();
    };
    AnsiString text, password;
    TArchiverKind kind = akRar;
    TBatchRunner runner;
    try {
        const char* path = std::getenv("PATH");
        const bool rarFound = !FindRar(path ? path : "").empty();
        kind = ArchiverInUse(MailSettings.Archiver(), rarFound);
        if (kind == akRar && !rarFound)
            throw EInOutError("Archiver=rar in section Option, but rar is neither in /opt/rar, /usr/local/rar "
                              "nor on the PATH");
        text = BatchFileText(ExeFolder(), task.BakFilePath, kind, kind == akZip ? FindZipArchiver() : std::string());
        // A password that cannot be read must not give an archive in clear.
        password = MailSettings.ArchivePassword();
        PassArchivePassword(runner, kind, password);
    } catch (const Exception&) {
        endCycle();
        throw;
    }
    // Raised before the timers change: the step is tried again at the next tick.
    // Owner only, like every file the program writes beside its settings.
    const std::string batchPath = BatchFilePath();
    if (int error = ReplaceFileContent(batchPath, text, NewFileMode(batchPath)))
        throw EInOutError(Utf8ToAnsiLenient("Cannot write " + batchPath + ": " + ErrnoText(error)));

    // Started like WinExec: no waiting; the watch learns when it has ended.
    // What the runner cannot run is logged; what the archiver prints goes to
    // its own file, read back only when it fails.
    std::string problems;
    runner.ErrorSink = [this, &problems](const std::string& line) {
        ActivityLog.AddLog(Utf8ToAnsiLenient("Keldor.bat: " + line));
        problems += (problems.empty() ? "" : "; ") + line;
    };
    const std::string outputPath = ArchiverOutputPath();
    if (ReplaceFileContent(outputPath, "", NewFileMode(outputPath)) == 0)
        runner.OutputPath = outputPath;
    ArchiverWatch.Begin(archiveFolder, ArchiveExtension(kind), Loop().Clock().Now());
    try {
        runner.Start(batchPath);
    } catch (const EBatchError& e) {
        problems = AnsiToUtf8Lenient(e.Message);
    }
    if (runner.Started().empty()) {
        ArchiverWatch.Clear();
        endCycle();
        throw Exception(Utf8ToAnsiLenient("The archiver was not started: " + problems));
    }
    ArchiverWatch.Watch(runner.Started());
    archiveEncrypted_ = !password.empty();
    // If this process dies now, the archiver goes on: the record tells the
    // next start which archive is this cycle's, once the archiver has ended.
    if (TRunRecord* record = CurrentCycle()) {
        record->ArchiverStarted = ArchiverWatch.Start();
        for (const TStartedCommand& command : ArchiverWatch.Started())
            if (std::string runnerId = RunnerOf(command.Pid); !runnerId.empty())
                record->Archivers.push_back(std::move(runnerId));
        NoteCycleProgress();
    }

    rarTimer.SetEnabled(false);
    ArmStep(sendmailTimer, SendDelay(task.SendTimeAfter));
    Loop().Sleep(ArchiverGrace);
    ActivityLog.AddLog(Texts().Packed);
}

void TBackupCycle::sendmailTimerTimer() {
    sendmailTimer.SetEnabled(false);
    // Until the archiver has ended the cycle is still in its archive step.
    switch (ArchiverWatch.State(Loop().Clock().Now())) {
    case TArchiverWatch::wsRunning:
        // Mailing now would send a truncated archive: look again shortly,
        // the minute scan staying off as during the other steps.
        if (!ArchiverWatch.WaitLogged) {
            ActivityLog.AddLog(Texts().Waiting);
            ArchiverWatch.WaitLogged = true;
        }
        ArmStep(sendmailTimer, TArchiverWatch::RecheckInterval);
        return;
    case TArchiverWatch::wsOverdue:
        // Left running: it may still finish, and its archive waits in the folder.
        ArchiverWatch.Clear();
        EndMailStep(Texts().Overdue);
    case TArchiverWatch::wsFailed: {
        const AnsiString failed = Format(Utf8ToAnsi(Texts().Failed).c_str(), ArchiverWatch.ExitCode());
        if (const std::string said = LastOutputLine(ArchiverOutputPath()); !said.empty())
            ActivityLog.AddLog(Texts().ArchiverSaid + Utf8ToAnsiLenient(said));
        // A partial archive is of no use to anyone.
        ArchiverWatch.RemoveLeftovers();
        ArchiverWatch.Clear();
        EndMailStep(failed);
    }
    case TArchiverWatch::wsWarning:
        ActivityLog.AddLog(Format(Utf8ToAnsi(Texts().Warning).c_str(), ArchiverWatch.ExitCode()));
        break;
    case TArchiverWatch::wsSucceeded:
    case TArchiverWatch::wsNone:
        break;
    }
    EnterStep(TCycleStep::Mail);
    uploadErrors_.clear();
    try {
        MailArchives();
    } catch (...) {
        EndCycle(TCycleOutcome::Failed);
        throw;
    }
    if (!mailSent)
        if (TRunRecord* record = CurrentCycle()) record->Errors.push_back("No fresh archive to mail in " + ArchiveFolder());
    // Sent means every destination has the archive: a bucket that lacks it
    // fails the cycle at its upload, though the mail went.
    if (mailSent && !uploadErrors_.empty()) {
        EnterStep(TCycleStep::Upload);
        const AnsiString reason = Utf8ToAnsiLenient(uploadErrors_.front());
        uploadErrors_.clear();
        EndCycle(TCycleOutcome::Failed);
        throw Exception(Utf8ToAnsi("对象存储上传失败：") + reason);
    }
    EndCycle(mailSent ? TCycleOutcome::Sent : TCycleOutcome::Failed);
}

void TBackupCycle::StopCycle() {
    if (ArchiverWatch.Watching() && ArchiverWatch.State(Loop().Clock().Now()) == TArchiverWatch::wsRunning) {
        // Its half-written archive must not pass for a finished one later.
        ArchiverWatch.Terminate(ArchiverStopGrace);
        ArchiverWatch.RemoveLeftovers();
        ArchiverWatch.Clear();
    }
    TBackupPipeline::StopCycle();
}

void TBackupCycle::EndMailStep(const AnsiString& message) {
    ActivityLog.AddLog(message);
    ResumeSchedulerAfterStop();
    throw Exception(message);
}

void TBackupCycle::MailArchives() {
    const std::string folder = ArchiveFolder();
    const std::string extension = ArchiverWatch.Extension().empty() ? ".rar" : ArchiverWatch.Extension();
    // This cycle's archiver made these, whatever day their names carry.
    const bool watched = ArchiverWatch.Watching();
    const std::vector<std::string> ours = ArchiverWatch.NewArchives();
    ArchiverWatch.Clear();
    const std::set<std::string> ourSet(ours.begin(), ours.end());
    // Named before anything is sent: should the mail fail or the process die,
    // the next cycle knows it is this one's.
    if (TRunRecord* record = CurrentCycle(); record && !ours.empty() && record->Archive.empty()) {
        record->Archive = ours.front();
        NoteCycleProgress();
    }
    std::vector<TRunRecord> history;
    try {
        history = TRunHistory(HistoryPath).Read().Records;
    } catch (const std::exception&) {
        // Unreadable: nothing is known to be another cycle's.
    }

    // Archives of earlier cycles still fresh (a failed send) go too. The
    // listing is taken first: sending deletes entries, and messages that run
    // in between may add some.
    const std::vector<std::string> prefixes = ArchiveDatePrefixes(Loop().Clock().Now());
    std::vector<std::string> earlier;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool ofTheseDays = std::any_of(prefixes.begin(), prefixes.end(),
                                             [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
        // An archive a record names is its cycle's: offered by that task's next cycle.
        if (ofTheseDays && EndsWithNoCase(name, extension) && !ourSet.count(name) && !ArchiveNamed(history, name))
            earlier.push_back(name);
    }
    std::sort(earlier.begin(), earlier.end());

    auto send = [this](const std::string& name, const std::string& path, bool encrypted) {
        ActivityLog.AddLog(Texts().Sending + Utf8ToAnsiLenient(name) + Texts().SendingEnd);
        SendArchive(path, encrypted);
    };
    for (const std::string& name : ours) {
        if (FileExists(folder + name)) send(name, folder + name, archiveEncrypted_);
        Loop().ProcessMessages();
    }
    ResendUnsentArchives(folder, ourSet);
    for (const std::string& name : earlier) {
        const std::string path = folder + name;
        const std::optional<TLocalDateTime> stamp = FileStamp(path);
        if (stamp && IsFreshArchive(*stamp, Loop().Clock().Now()) && FileExists(path)) {
            send(name, path, false);
            if (TRunRecord* record = CurrentCycle(); record && !FileExists(path) && record->Archive != name)
                record->Resent.push_back(name);
        }
        Loop().ProcessMessages();
    }

    if (watched && ours.empty())
        throw Exception(Utf8ToAnsiLenient("The archiver ended without leaving an archive (" + extension + ") in " +
                                          folder));
}

void TBackupCycle::ResendUnsentArchives(const std::string& folder, const std::set<std::string>& ours) {
    TRunRecord* record = CurrentCycle();
    if (!record)
        return;
    std::vector<TRunRecord> records = TRunHistory(HistoryPath).Read().Records;
    ClaimInterruptedArchives(records, folder);
    std::erase_if(records, [&](const TRunRecord& r) { return r.Cycle == record->Cycle; });
    for (const TUnsentArchive& unsent : UnsentArchives(records, record->TaskName, folder)) {
        if (ours.count(unsent.Name))
            continue;
        const std::string path = folder + unsent.Name;
        ActivityLog.AddLog(Texts().Resending + Utf8ToAnsiLenient(unsent.Name));
        const std::size_t uploadErrors = uploadErrors_.size();
        resending_ = true;
        try {
            ActivityLog.AddLog(Texts().Sending + Utf8ToAnsiLenient(unsent.Name) + Texts().SendingEnd);
            SendArchive(path, false);
        } catch (const std::exception& e) {
            resending_ = false;
            if (ProgramStopRequested())
                throw;
            // It stays unsent: this cycle's own archive went, so the cycle did not fail.
            ActivityLog.AddLog(Texts().ResendFailed + ExceptionMessage(e));
            record = CurrentCycle();
            if (record)
                record->Errors.push_back(AnsiToUtf8Lenient(Texts().ResendFailed + ExceptionMessage(e)));
        }
        resending_ = false;
        // What the bucket still lacks stays for the next cycle too.
        if (uploadErrors_.size() > uploadErrors) {
            if (TRunRecord* current = CurrentCycle())
                current->Errors.push_back(uploadErrors_.back());
            uploadErrors_.resize(uploadErrors);
        }
        record = CurrentCycle();
        if (record && !FileExists(path))
            record->Resent.push_back(unsent.Name);
        Loop().ProcessMessages();
    }
}

bool TBackupCycle::SendArchive(const std::string& path, bool encrypted) {
    const TLocalDateTime now = ToLocal(Loop().Clock().Now());
    const TTaskRecord task = LoadCycleTask(sendmailTimer);
    // The envelope gets the address, the From field the display name too.
    const TIdEMailAddressItem sender = ParseSender(MailSettings.SmtpName());
    const std::uint64_t maxMailSize = MailSettings.MaxMailSize();

    TDeliveredArchive archive;
    archive.Path = path;
    archive.Name = fs::path(path).filename().string();
    archive.Encrypted = encrypted;
    std::error_code sizeError;
    archive.Size = fs::file_size(path, sizeError);
    if (sizeError) throw EVolumeError(Utf8ToAnsiLenient("Cannot read archive " + path + ": " + sizeError.message()));

    // The bucket first: the mail then says where the archive is.
    TMailArchive mode = TMailArchive::Always;
    try {
        const TStorageOptions storage = TStorageSettings(rzrgnfl1).Load();
        mode = storage.MailArchive;
        if (storage.Enabled()) UploadArchive(archive, storage, task.TaskName, ActivityLog);
    } catch (const ESettingsError& e) {
        // Settings the upload cannot use fail it, not the mail.
        archive.UploadTried = true;
        archive.UploadError = AnsiToUtf8Lenient(e.Message);
        ActivityLog.AddLog(Utf8ToAnsi("上传失败：") + e.Message);
    }
    if (!archive.UploadError.empty()) uploadErrors_.push_back(archive.UploadError);
    if (archive.UploadTried && ProgramStopRequested()) {
        EnterStep(TCycleStep::Upload);
        throw Exception(StoppedText());
    }
    if (TRunRecord* record = CurrentCycle(); record && archive.UploadTried) {
        if (record->Upload != "failed") record->Upload = archive.Stored() ? "uploaded" : "failed";
        if (archive.Stored()) {
            record->UploadUri = archive.StoredUri;
            record->UploadBytes += archive.Size;
            record->Sha256 = archive.Sha256;
        }
    }

    Loop().ProcessMessages();
    ConnectMail();
    // The server learns nothing of a limit it did not state; ours comes on top.
    const std::uint64_t limit = MailSizeLimit(Mail.SizeOffered ? Mail.MaxMessageSize : 0, maxMailSize);
    const TMailDelivery::TResult sent = TMailDelivery(Mail, ActivityLog, limit).Send(archive, task, sender, mode, now);
    if (TRunRecord* record = CurrentCycle()) {
        if (record->Archive.empty() && !resending_) record->Archive = archive.Name;
        record->ArchiveBytes += archive.Size;
        record->Parts += static_cast<int>(sent.Parts);
    }
    // Deleted only once every destination has it: after a failure it waits in the folder.
    if (archive.StoredWhereverAsked()) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }

    ActivityLog.AddLog(Texts().Sent + task.ToMailAddr);
    ActivityLog.AddLog(Texts().Separator);
    mailSent = true;
    return true;
}

void TBackupCycle::ConnectMail() {
    // A connection left from the last send may have died since (servers drop
    // idle clients); its end must not fail this send.
    try {
        Mail.Disconnect();
    } catch (const std::exception&) {
    }
    TMailServerSettings settings;
    MailSettings.Load(settings);
    ApplyMailServerSettings(Mail, settings);
    ApplyOAuthSettings(Mail, rzrgnfl1);
    Mail.Connect();
    if (Mail.PlainTextByChoice()) ActivityLog.AddLog(Utf8ToAnsi(PlainTextWarning));
}

void TBackupCycle::SendFailureNotice(const TFailureNotice& notice, const TTaskRecord& task) {
    const TIdEMailAddressItem sender = ParseSender(MailSettings.SmtpName());
    ConnectMail();
    TIdMessage message;
    FillFailureMessage(message, notice, sender, task.ToMailAddr, task.CcMailAddr);
    Mail.Send(message);
}
