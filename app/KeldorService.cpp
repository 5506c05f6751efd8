#include "app/KeldorService.h"

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/CommandLine.h"
#include "app/KeldorForm.h"
#include "app/TerminateSignals.h"
#include "platform/Exception.h"
#include "platform/ExceptionReport.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramStop.h"
#include "platform/ServiceManager.h"
#include "platform/SystemLog.h"
#include "platform/qt/QtMessageLoop.h"
#include "tasks/TaskFile.h"

namespace {

const char* const ApplicationTitle = "quorvel";

// Paths are bytes on Linux; messages are code page 936.
AnsiString PathText(const std::string& path) {
    return Utf8ToAnsiLenient(path);
}

[[noreturn]] void RaisePathError(const std::string& path, int error) {
    throw Exception(PathText(path) + ": " + ErrnoText(error));
}

bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        unsigned code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Specifiers ("%n", "%h", ...) are expanded in both lines that carry a path.
std::string EscapeSpecifiers(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

void ShowServiceError(const AnsiString& text) {
    StandardErrorMessageBox(text, ApplicationTitle, MB_OK | MB_ICONERROR);
}

void ShowServiceInformation(const AnsiString& text) {
    StandardErrorMessageBox(text, ApplicationTitle, MB_OK | MB_ICONINFORMATION);
}

// The unit goes in under its name only when complete, and never over another
// one: written beside it under a hidden name (which systemd ignores), then
// linked into place.
void CreateUnitFile(const std::string& path, const std::string& text) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        RaisePathError(path, EEXIST);
    const std::size_t slash = path.rfind('/');
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        RaisePathError(path, errno);
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fchmod(fd, 0644) != 0)
        error = errno;
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0)
        error = errno;
    ::unlink(temp.c_str());
    if (error != 0)
        RaisePathError(path, error);
}

// An activity log line without its date and time, which the journal keeps itself.
AnsiString LogLineText(const AnsiString& line) {
    constexpr std::size_t stamp = sizeof("YYYY-MM-DD hh:nn:ss ") - 1;
    return line.size() >= stamp ? line.substr(stamp) : line;
}

// One entry per cycle that names its task and outcome as fields of their own,
// for `journalctl QUORVEL_OUTCOME=failed`; a failed cycle's at priority err.
void LogCycleOutcome(const std::string& identifier, const TRunRecord& record) {
    const bool failed = record.Outcome == TCycleOutcome::Failed;
    std::string text = "任务[" + record.TaskName + "]结束：" + OutcomeName(record.Outcome);
    if (failed && record.Step != TCycleStep::None)
        text += std::string(" (") + StepName(record.Step) + ")";
    WriteSystemLog(identifier, Utf8ToAnsiLenient(text), failed ? TSystemLogPriority::Error : TSystemLogPriority::Info,
                   {{"QUORVEL_TASK", record.TaskName}, {"QUORVEL_OUTCOME", OutcomeName(record.Outcome)}});
}

// SIGHUP reads task.ini again: at once when no cycle runs, else right after
// the running cycle has ended (its steps find their task by number). A file
// that cannot be read leaves the list in memory as it was.
class TServiceReload {
public:
    explicit TServiceReload(TKeldorForm& form) : form_(form) {}

    void Request() {
        if (form_.Pipeline->CycleRunning()) {
            pending_ = true;
            return;
        }
        Reload();
    }
    void CycleEnded() {
        if (!pending_)
            return;
        pending_ = false;
        Reload();
    }

private:
    void Reload() {
        NotifyServiceManager("RELOADING=1");
        RunReportingErrors([this] {
            TTaskTable fresh;
            LoadFromFile(fresh, TaskFilePath());
            form_.cdsTask.LoadFromPacket(fresh.Snapshot());
            form_.AddLog(Format(Utf8ToAnsi("任务列表已重新载入(%d 个任务)").c_str(), form_.cdsTask.CountRecords()));
        });
        NotifyServiceManager("READY=1");
    }

    TKeldorForm& form_;
    bool pending_ = false;
};

} // namespace

bool RunsAsServiceAccount() {
    const char* marker = std::getenv("QUORVEL_SERVICE");
    return marker && std::string_view(marker) == TKeldorService::Name;
}

TKeldorService::TKeldorService(std::vector<std::string> params)
    : params_(std::move(params)), silent_(ServiceSwitch(params_, "SILENT")) {}

bool TKeldorService::ServiceSwitch(const std::vector<std::string>& params, std::string_view name) {
    for (const std::string& param : params)
        if (!param.empty() && (param[0] == '-' || param[0] == '/') && SameText(std::string_view(param).substr(1), name))
            return true;
    return false;
}

std::string TKeldorService::UnitFolder() {
    const char* folder = std::getenv("QUORVEL_UNIT_DIR");
    return folder && *folder ? folder : "/etc/systemd/system";
}

std::string TKeldorService::UnitPath() {
    std::string folder = UnitFolder();
    if (folder.back() != '/')
        folder += '/';
    return folder + UnitName;
}

std::string TKeldorService::ExecStartCommand(const std::string& exePath) {
    const AnsiString shown = PathText(exePath);
    if (exePath.find_first_of("\r\n") != std::string::npos)
        throw Exception("The program's path holds a line break: " + shown);
    if (!IsUtf8(exePath))
        throw Exception("The program's path is not UTF-8, which a systemd unit needs: " + shown);
    // systemd refuses these in the name of the program to start, quoted and
    // escaped or not.
    for (char c : exePath)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\')
            throw Exception("systemd cannot start a program whose path holds a quote, a backslash or a control "
                            "character: " +
                            shown);
    // Blanks are kept by the quotes. "$" stays single: systemd substitutes
    // variables in arguments only, never in the program's path.
    return "\"" + EscapeSpecifiers(exePath) + "\"";
}

std::string TKeldorService::UnitText(const std::string& exePath) {
    const std::string command = ExecStartCommand(exePath);
    std::string folder = exePath.substr(0, exePath.rfind('/'));
    if (folder.empty())
        folder = "/";
    // In a list the folder goes in double quotes, which keep its blanks;
    // ExecStartCommand has refused quotes and backslashes already.
    const std::string quotedFolder = "\"" + EscapeSpecifiers(folder) + "\"";
    // systemd strips trailing blanks from a value; a closing "/" keeps them
    // part of the folder.
    if (folder.back() == ' ' || folder.back() == '\t')
        folder += '/';
    return "[Unit]\n"
           "Description=" +
           std::string(DisplayName) +
           "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           command +
           "\n"
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "WorkingDirectory=" +
           EscapeSpecifiers(folder) +
           "\n"
           // Qt wants a private runtime folder of its own user, or it says so
           // on standard error, which is the journal.
           "RuntimeDirectory=quorvel\n"
           "RuntimeDirectoryMode=0700\n"
           "Environment=QUORVEL_SERVICE=" +
           Name +
           " QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=%t/quorvel\n"
           "Restart=on-failure\n"
           "RestartPreventExitStatus=3\n"
           // SIGTERM to the program alone: it ends its archiver and cleans up
           // after it; whatever is left at the end is killed.
           "KillMode=mixed\n"
           "TimeoutStopSec=30\n"
           // The sandbox. The program reads each task's backup folder wherever
           // it is (written by the database server's account: reading it as
           // root takes CAP_DAC_READ_SEARCH, and nothing more), writes only
           // its own folder, /tmp (private) and its runtime folder, talks to
           // database and mail servers and to systemd, and runs the archiver.
           "CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" +
           quotedFolder +
           "\n"
           "ProtectHome=read-only\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictNamespaces=yes\n"
           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources\n"
           "SystemCallErrorNumber=EPERM\n"
           "UMask=0077\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int TKeldorService::Run(int argc, char** argv) {
    // INSTALL wins when both are given.
    if (ServiceSwitch(params_, "INSTALL"))
        return Install();
    if (ServiceSwitch(params_, "UNINSTALL"))
        return Uninstall();
    if (RunsAsServiceAccount())
        return RunAsService(argc, argv);
    // A switch only the program's own test takes ("\INSTALL"): there is no
    // service manager to serve.
    const AnsiString text = "SocketServer: not started by systemd";
    if (WriteSystemLogError(ExeName(), text) != TSystemLogTarget::StandardError) {
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    return 1;
}

int TKeldorService::Install() {
    const std::string unit = UnitPath();
    bool created = false;
    bool reloaded = false;
    try {
        CreateUnitFile(unit, UnitText(ExePath()));
        created = true;
        RunSystemctl({"daemon-reload"});
        reloaded = true;
        RunSystemctl({"enable", UnitName});
    } catch (const std::exception& e) {
        const AnsiString reason = ExceptionMessage(e);
        if (created) {
            ::unlink(unit.c_str());
            if (reloaded)
                RunReportingErrors([] { RunSystemctl({"daemon-reload"}); });
        }
        ShowServiceError(Format("Service \"%s\" failed to install with error: \"%s\"", DisplayName, reason.c_str()));
        return 1;
    }
    // The Debian package ships the same unit; the one written here (for a
    // copy of the program elsewhere) takes its place until "/UNINSTALL".
    const std::string packaged = std::string("/lib/systemd/system/") + UnitName;
    if (::access(packaged.c_str(), F_OK) == 0 && ResolveLinks(unit) != ResolveLinks(packaged))
        std::fprintf(stderr, "%s: the package's unit %s is installed; %s takes its place until \"/UNINSTALL\"\n",
                     Name, packaged.c_str(), unit.c_str());
    if (!silent_)
        ShowServiceInformation("Service installed successfully");
    return 0;
}

int TKeldorService::Uninstall() {
    const std::string unit = UnitPath();
    try {
        struct stat info {};
        if (::lstat(unit.c_str(), &info) != 0)
            RaisePathError(unit, errno);
        RunSystemctl({"disable", "--now", UnitName});
        if (::unlink(unit.c_str()) != 0)
            RaisePathError(unit, errno);
        RunSystemctl({"daemon-reload"});
    } catch (const std::exception& e) {
        ShowServiceError(Format("Service \"%s\" failed to uninstall with error: \"%s\"", DisplayName,
                                ExceptionMessage(e).c_str()));
        return 1;
    }
    if (!silent_)
        ShowServiceInformation("Service uninstalled successfully");
    return 0;
}

int TKeldorService::RunAsService(int argc, char** argv) {
    const std::string identifier = ExeName();
    const auto logError = [identifier](const AnsiString& message) { WriteSystemLogError(identifier, message); };
    // Held until the process ends, whichever way it ends.
    const TNamedMutex instanceLock(InstanceLockName());
    if (instanceLock.AlreadyExists()) {
        logError(Utf8ToAnsi("副本已经在运行"));
        return 3;
    }
    // Status 1, not 3: systemd restarts the unit, so a cause that passes (a
    // folder mounted late at boot) heals by itself; one that stays ends in
    // systemd's start limit, with this error in the journal.
    if (!instanceLock.Owned()) {
        logError(PathText(instanceLock.Error()));
        return 1;
    }
    // Headless whatever the environment says: a system service has no
    // business on anybody's display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("quorvel");
    QApplication::setQuitOnLastWindowClosed(false);
    const TScopedExceptionHandler errors(logError);

    TQtMessageLoop loop;
    TKeldorFormOptions options;
    options.Headless = true;
    options.TrayAvailable = false;
    options.ReportErrorsTo = logError;
    // The journal stamps its entries itself: each activity log line is one
    // entry of its text. Without a journal the lines go to standard output.
    const bool journal = SystemJournalListens();
    options.EchoLogToStdout = !journal;
    TKeldorForm form(loop, options);
    if (journal)
        form.ActivityLog.AddObserver([identifier](const AnsiString& line) {
            WriteSystemLog(identifier, LogLineText(line), TSystemLogPriority::Info);
        });
    TServiceReload reload(form);
    form.Pipeline->OnCycleEnded = [identifier, &reload](const TRunRecord& record) {
        LogCycleOutcome(identifier, record);
        reload.CycleEnded();
    };
    bool stopping = false;
    const TTerminateSignals serviceSignals(TSignalHandlers {
        // The stop skips the desktop's close steps: nothing is saved. The
        // running cycle ends as failed, its archiver with it.
        [&form, &stopping] {
            if (stopping)
                return;
            stopping = true;
            NotifyServiceManager("STOPPING=1");
            form.Pipeline->StopCycle();
            QCoreApplication::exit(0);
        },
        // What blocks the main thread (a backup statement, a mail) is cut
        // now, so the main thread gets to the stop within seconds.
        [] { RequestProgramStop(); },
        [&reload] { reload.Request(); },
    });
    int status = 0;
    loop.Post([&form, &status] {
        try {
            form.WMServiceStart(1);
        } catch (const std::exception& e) {
            WriteSystemLogError(Name, Format("Service failed on start: %s", ExceptionMessage(e).c_str()));
            status = 1;
            QCoreApplication::exit(1);
            return;
        }
        NotifyServiceManager("READY=1");
    });
    const int loopStatus = QApplication::exec();
    return status != 0 ? status : loopStatus;
}
