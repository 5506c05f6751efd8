// The service mode of the real quorvel program: installing and removing the
// systemd unit with a recording systemctl stand-in first on PATH, and the
// program started exactly as the written unit says, with the test's own
// datagram socket as NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/KeldorService.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "tests/app/ProgramProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Any status from ReadWholeFile is dropped; Calls() is compared with "" where systemctl never ran,
// so those cases count on a file that is absent reading back as empty.
std::string ReadFile(const fs::path& path) {
    std::string content;
    ReadWholeFile(path.string(), content);
    return content;
}

// The next search starts after the inserted text, so a replacement is never rescanned. Example:
// "100%%%%" with "%%" to "%": a match at 3 gives "100%%%", the search resumes at 4, a match there
// gives "100%%", then nothing is left to match, so every %% pair became one %.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The value of `key=` in the unit's text, or "" when the line is missing.
std::string UnitValue(const std::string& unit, const std::string& key) {
    // Only the first matching line counts, so for a key written twice, such as SystemCallFilter,
    // the second value is never returned. The "=" in the prefix keeps ExecStart from matching a
    // line such as ExecStartPre=.
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

// The receiving end of sd_notify: a datagram socket bound to a path.
class TNotifySocket {
public:
    // SOCK_CLOEXEC keeps the descriptor out of the program the test starts, so the program reaches
    // it only through the path in NOTIFY_SOCKET. The address is zero-filled and strncpy copies at
    // most sizeof sun_path - 1 bytes, so the path always ends in a NUL; a longer path is cut
    // short.
    explicit TNotifySocket(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::unlink(path_.c_str());
        // A failure of either socket() or bind() throws, so a constructed object always holds a
        // bound descriptor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify socket " + path_);
    }
    // Unlinking the path lets the next socket with the same name bind.
    ~TNotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Copying is deleted: two copies would close the same descriptor and unlink the path twice.
    TNotifySocket(const TNotifySocket&) = delete;
    TNotifySocket& operator=(const TNotifySocket&) = delete;

    // The next message, or "" when none came within the limit.
    std::string Receive(std::chrono::milliseconds limit) {
        // poll returns 0 on timeout and -1 on error; both yield "", which the tests read as no
        // message. Each sd_notify message is one datagram, so one recv returns exactly one message
        // such as "READY=1"; a datagram over 4096 bytes would be cut short.
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Handed to the program as NOTIFY_SOCKET.
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Each test gets its own folder holding the installed program, a units folder the program writes
// its unit to through QUORVEL_UNIT_DIR, and an empty folder used as a PATH without systemctl.
class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        // The pid plus a per-process counter keeps folders and lock names apart across tests and
        // across processes running at once.
        static int serial = 0;
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++serial);
        Folder = fs::temp_directory_path() / ("qs-" + id);
        // Clears whatever an earlier process with the same pid may have left.
        fs::remove_all(Folder);
        fs::create_directories(Folder / "units");
        fs::create_directories(Folder / "empty");
        InstallProgram(Folder);
        // The empty entries are the ones the cases set one by one (QUORVEL_SERVICE, NOTIFY_SOCKET,
        // SYSTEMCTL_FAIL); the peers folder goes first on PATH so the recording systemctl, which
        // logs each call to SYSTEMCTL_CALLS, is found before any other, with the usual system
        // folders behind it when PATH is unset.
        const char* path = std::getenv("PATH");
        // Never the real unit folder, never the real systemctl.
        Env = {{"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""},
               {"QT_QPA_PLATFORM", ""},
               {"QUORVEL_SERVICE", ""},
               {"NOTIFY_SOCKET", ""},
               {"SYSTEMCTL_FAIL", ""},
               {"QUORVEL_UNIT_DIR", (Folder / "units").string()},
               {"SYSTEMCTL_CALLS", (Folder / "calls").string()},
               {"QUORVEL_SYSTEM_LOG", (Folder / "system.log").string()},
               {"QUORVEL_INSTANCE_LOCK", "quorvel-service-test-" + id},
               {"PATH", std::string(QUORVEL_PEERS_DIR) + ":" + (path ? path : "/usr/bin:/bin")}};
    }
    // The unwritable-folder test leaves units with owner read and execute only; write is given
    // back so remove_all can delete inside it. The error_code overloads keep a failing cleanup
    // from throwing out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(Folder / "units", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Folder, ec);
    }

    // Exit status and the whole standard error of one finished run.
    struct TRun {
        int Exit;
        std::string Err;
    };
    // Runs the program from Folder with the given switches and waits up to 60 s for it to end.
    TRun Run(const std::vector<std::string>& args) {
        TProgramProcess program(Folder, args, Env);
        const int exit = program.Wait(60s);
        return {exit, program.Err};
    }
    // The unit's name stays the same whatever folder the program runs from.
    fs::path UnitPath() const { return Folder / "units" / "SocketServer.service"; }
    // One line per systemctl call, ending in [unit] or [no unit] for whether the unit file existed
    // at that moment.
    std::string Calls() const { return ReadFile(Folder / "calls"); }
    // Where the program writes its system-log entries through QUORVEL_SYSTEM_LOG, one
    // "quorvel<tab>text" line each.
    std::string SystemLog() const { return ReadFile(Folder / "system.log"); }

    // Installs the unit and takes what it says: the program's path, its
    // folder and its environment.
    struct TUnit {
        // Both with the unit's quoting and %% escapes undone.
        std::string ExecStart, WorkingDirectory;
        // Name to value for each VAR=VALUE pair of Environment=, with %t already expanded.
        std::map<std::string, std::string> Environment;
    };
    TUnit InstallUnit() {
        // Silent, so a successful install writes nothing to standard error.
        const TRun install = Run({"/INSTALL", "/SILENT"});
        EXPECT_EQ(install.Exit, 0) << install.Err;
        const std::string text = ReadFile(UnitPath());
        TUnit unit;
        std::string command = UnitValue(text, "ExecStart");
        // ExecStart must be wrapped in double quotes; they are stripped and %% turned back into %,
        // so "\"/tmp/qs-7-1/quorvel\"" gives /tmp/qs-7-1/quorvel.
        EXPECT_TRUE(command.size() >= 2 && command.front() == '"' && command.back() == '"') << command;
        unit.ExecStart = ReplaceAll(command.substr(1, command.size() - 2), "%%", "%");
        unit.WorkingDirectory = ReplaceAll(UnitValue(text, "WorkingDirectory"), "%%", "%");
        // Environment= holds blank-separated pairs, read one at a time with >>.
        std::istringstream assignments(UnitValue(text, "Environment"));
        // "%t" is systemd's runtime folder, which RuntimeDirectory= fills.
        const fs::path runtime = Folder / "run";
        // systemd would create this folder with mode 0700 from RuntimeDirectory= and
        // RuntimeDirectoryMode=; the test builds the same under Folder/run.
        fs::create_directories(runtime / "quorvel");
        fs::permissions(runtime / "quorvel", fs::perms::owner_all);
        // Each pair is split at its first "=" and %t becomes Folder/run, so
        // XDG_RUNTIME_DIR=%t/quorvel turns into Folder/run/quorvel.
        for (std::string pair; assignments >> pair;)
            unit.Environment[pair.substr(0, pair.find('='))] =
                ReplaceAll(pair.substr(pair.find('=') + 1), "%t", runtime.string());
        return unit;
    }
    // The program as systemd starts it from `unit`, told to notify `notify`.
    std::unique_ptr<TProgramProcess> StartAsUnit(const TUnit& unit, const TNotifySocket& notify) {
        // The unit must point at the installed program and its folder before the program is
        // started there with no arguments.
        EXPECT_EQ(unit.ExecStart, (Folder / "quorvel").string());
        EXPECT_EQ(fs::path(unit.WorkingDirectory), Folder);
        // The fixture's environment, overlaid by the unit's Environment=
        // (QUORVEL_SERVICE=SocketServer, QT_QPA_PLATFORM=offscreen), then NOTIFY_SOCKET pointed at
        // the test's socket.
        std::map<std::string, std::string> env = Env;
        for (const auto& [name, value] : unit.Environment)
            env[name] = value;
        env["NOTIFY_SOCKET"] = notify.Path();
        return std::make_unique<TProgramProcess>(fs::path(unit.WorkingDirectory), std::vector<std::string> {}, env);
    }

    // Per-test folder, removed in TearDown.
    fs::path Folder;
    // Environment for every run; cases change entries before calling Run.
    std::map<std::string, std::string> Env;
};

// ---------------------------------------------------------------- switches, install, uninstall

const char* const PreviousUnit = "# a unit that was there before\n";

struct TServiceCase {
    const char* Name;
    std::vector<std::string> Args;
    bool Installed;          // a unit is there before the run
    const char* FailingVerb; // the verb the stand-in fails, or ""
    bool NoSystemctl;        // systemctl is not on PATH
    int Exit;
    const char* Err;       // the whole standard error; {unit} stands for the unit's path
    const char* Calls;     // systemctl's calls, each with whether the unit file was there
    const char* UnitAfter; // "new" (the program's), "old" (the one before) or "" (none)
};
// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const TServiceCase& c, std::ostream* os) {
    *os << c.Name;
}

// The program's failure text is this prefix followed by the cause in double quotes.
#define INSTALL_FAILED "quorvel: Service \"Quorvel Socket Server\" failed to install with error: "
#define UNINSTALL_FAILED "quorvel: Service \"Quorvel Socket Server\" failed to uninstall with error: "
// When SYSTEMCTL_FAIL names the verb it is given, the recording systemctl writes this line and
// then its failure line to standard error; the program's message then quotes that failure line.
#define STAND_IN_WARNING "Warning: the stand-in was asked to fail.\n"
// Install reloads systemd first and enables second, with the unit file present at both calls.
#define INSTALL_CALLS "daemon-reload [unit]\nenable SocketServer.service [unit]\n"
// Uninstall disables and stops the service while the file is there, removes the file, then
// reloads.
#define UNINSTALL_CALLS "disable --now SocketServer.service [unit]\ndaemon-reload [no unit]\n"

// Switches start with / or -, in any case, and when both are given install wins. A failing step
// after the unit is written removes it again: a failing enable ends with one more daemon-reload
// that sees no unit, a failing daemon-reload gets no second call. Install leaves a unit already
// there as it was; a failing disable or a missing systemctl keeps it too.
const TServiceCase ServiceCases[] = {
    {"Install", {"/INSTALL"}, false, "", false, 0, "quorvel: Service installed successfully\n", INSTALL_CALLS, "new"},
    {"InstallSilent", {"-install", "/SILENT"}, false, "", false, 0, "", INSTALL_CALLS, "new"},
    {"InstallWinsOverUninstall", {"/uninstall", "/install"}, false, "", false, 0,
     "quorvel: Service installed successfully\n", INSTALL_CALLS, "new"},
    {"BackslashIsNoServiceSwitch", {"\\INSTALL"}, false, "", false, 1, "SocketServer: not started by systemd\n", "",
     ""},
    {"Uninstall", {"/UNINSTALL"}, true, "", false, 0, "quorvel: Service uninstalled successfully\n",
     UNINSTALL_CALLS, ""},
    {"UninstallSilent", {"-Uninstall", "-silent"}, true, "", false, 0, "", UNINSTALL_CALLS, ""},
    {"InstallTwiceKeepsTheUnit", {"/INSTALL"}, true, "", false, 1, INSTALL_FAILED "\"{unit}: File exists\"\n", "",
     "old"},
    {"SilentStillShowsTheFailure", {"/INSTALL", "/SILENT"}, true, "", false, 1,
     INSTALL_FAILED "\"{unit}: File exists\"\n", "", "old"},
    {"InstallWithoutSystemctlRollsBack", {"/INSTALL"}, false, "", true, 1,
     INSTALL_FAILED "\"systemctl: No such file or directory\"\n", "", ""},
    {"FailingReloadRollsBack", {"/INSTALL"}, false, "daemon-reload", false, 1,
     STAND_IN_WARNING "Failed to daemon-reload: Access denied\n" INSTALL_FAILED
                      "\"Failed to daemon-reload: Access denied\"\n",
     "daemon-reload [unit]\n", ""},
    {"FailingEnableRollsBack", {"/INSTALL"}, false, "enable", false, 1,
     STAND_IN_WARNING "Failed to enable: Access denied\n" INSTALL_FAILED "\"Failed to enable: Access denied\"\n",
     INSTALL_CALLS "daemon-reload [no unit]\n", ""},
    {"UninstallWithoutUnit", {"/UNINSTALL"}, false, "", false, 1,
     UNINSTALL_FAILED "\"{unit}: No such file or directory\"\n", "", ""},
    {"FailingDisableKeepsTheUnit", {"/UNINSTALL"}, true, "disable", false, 1,
     STAND_IN_WARNING "Failed to disable: Access denied\n" UNINSTALL_FAILED "\"Failed to disable: Access denied\"\n",
     "disable --now SocketServer.service [unit]\n", "old"},
    {"UninstallWithoutSystemctlKeepsTheUnit", {"/UNINSTALL"}, true, "", true, 1,
     UNINSTALL_FAILED "\"systemctl: No such file or directory\"\n", "", "old"},
};

class ServiceSwitches : public ServiceTest, public testing::WithParamInterface<TServiceCase> {};

TEST_P(ServiceSwitches, ExitStatusBoxesCallsAndUnit) {
    const TServiceCase& c = GetParam();
    // The earlier unit is plain text that the "old" check compares byte for byte.
    if (c.Installed) {
        ASSERT_EQ(ReplaceFileContent(UnitPath().string(), PreviousUnit), 0);
    }
    // The recording systemctl fails only the verb named here.
    if (*c.FailingVerb)
        Env["SYSTEMCTL_FAIL"] = c.FailingVerb;
    // A PATH holding only the empty folder leaves no systemctl at all.
    if (c.NoSystemctl)
        Env["PATH"] = (Folder / "empty").string();
    // Even where it runs as the unit would, a switch decides.
    Env["QUORVEL_SERVICE"] = std::string(c.Name) == "BackslashIsNoServiceSwitch" ? "" : "SocketServer";

    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, c.Exit);
    // {unit} becomes the absolute unit path, as the program names it in its error.
    EXPECT_EQ(run.Err, ReplaceAll(c.Err, "{unit}", UnitPath().string()));
    EXPECT_EQ(Calls(), c.Calls);
    const std::string unit = ReadFile(UnitPath());
    // For "new" only ExecStart is checked, quoted around the installed program's path; the whole
    // text is compared in the written-unit test.
    if (std::string(c.UnitAfter) == "new")
        EXPECT_EQ(UnitValue(unit, "ExecStart"), "\"" + (Folder / "quorvel").string() + "\"") << unit;
    else if (std::string(c.UnitAfter) == "old")
        EXPECT_EQ(unit, PreviousUnit);
    else
        EXPECT_FALSE(fs::exists(UnitPath()));
    // Nothing half-written is left beside it.
    for (const fs::directory_entry& entry : fs::directory_iterator(Folder / "units"))
        EXPECT_EQ(entry.path().filename(), "SocketServer.service");
}

// Each case is named by its Name field, which gtest requires to hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Service, ServiceSwitches, testing::ValuesIn(ServiceCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// A backslash is no switch and the fixture leaves QUORVEL_SERVICE empty, so the run ends with
// status 1; its text lands in the system log with the program name and a tab in front.
TEST_F(ServiceTest, NotStartedBySystemdAlsoGoesToTheSystemLog) {
    const TRun run = Run({"\\install"});
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(SystemLog(), "quorvel\tSocketServer: not started by systemd\n");
}

// Compares the unit byte for byte: ExecStart and ReadWritePaths quote the program's folder,
// WorkingDirectory does not, and Environment= carries the three variables the service needs
// without a desktop.
TEST_F(ServiceTest, TheWrittenUnitIsTheSystemUnitOfTheProgram) {
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).Exit, 0);
    const std::string folder = Folder.string();
    EXPECT_EQ(ReadFile(UnitPath()), "[Unit]\n"
                                    "Description=Quorvel Socket Server\n"
                                    "Wants=network-online.target\n"
                                    "After=network-online.target\n"
                                    "[Service]\n"
                                    "Type=notify\n"
                                    "ExecStart=\"" + folder + "/quorvel\"\n"
                                    "ExecReload=/bin/kill -HUP $MAINPID\n"
                                    "WorkingDirectory=" + folder + "\n"
                                    "RuntimeDirectory=quorvel\n"
                                    "RuntimeDirectoryMode=0700\n"
                                    "Environment=QUORVEL_SERVICE=SocketServer QT_QPA_PLATFORM=offscreen "
                                    "XDG_RUNTIME_DIR=%t/quorvel\n"
                                    "Restart=on-failure\n"
                                    "RestartPreventExitStatus=3\n"
                                    "KillMode=mixed\n"
                                    "TimeoutStopSec=30\n"
                                    "CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n"
                                    "NoNewPrivileges=yes\n"
                                    "ProtectSystem=strict\n"
                                    "ReadWritePaths=\"" + folder + "\"\n"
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
                                    "WantedBy=multi-user.target\n");
    // Only the owner may write the unit; everyone may read it.
    EXPECT_EQ(fs::status(UnitPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ServiceTest, AnUnwritableUnitFolderIsReportedWithTheSystemsText) {
    // Root writes anywhere: the program then runs as nobody, through a
    // wrapper in the program's place.
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "setpriv is needed to run the program without root";
        // The real program moves aside as quorvel.bin; the script in its place re-runs it as
        // nobody with no supplementary groups, naming it as the script's own path plus .bin and
        // passing every argument on.
        fs::rename(Folder / "quorvel", Folder / "quorvel.bin");
        std::ofstream(Folder / "quorvel") << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                             "--clear-groups \"$0.bin\" \"$@\"\n";
        fs::permissions(Folder / "quorvel", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                                fs::perms::group_read | fs::perms::others_read);
    } else {
        // As an ordinary user, taking write away from units is enough: its mode becomes 0500.
        fs::permissions(Folder / "units", fs::perms::owner_read | fs::perms::owner_exec);
    }
    const TRun run = Run({"/INSTALL"});
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Err, INSTALL_FAILED "\"" + UnitPath().string() + ": Permission denied\"\n");
    // The refusal comes before any systemctl call, and no file is left in units.
    EXPECT_EQ(Calls(), "");
    EXPECT_TRUE(fs::is_empty(Folder / "units"));
}

// ---------------------------------------------------------------- the program's path in ExecStart

struct TPathCase {
    const char* Name;
    const char* Folder;           // the program's folder below the test's
    const char* ExecStartFolder;  // as it appears in ExecStart, or nullptr when refused
    const char* WorkingDirectory; // as it appears in WorkingDirectory
    // Quoted like ExecStart, so a trailing blank stays without a slash.
    const char* ReadWritePaths;   // as it appears in ReadWritePaths, between the quotes
    const char* Refusal;          // part of the failure's text
};
void PrintTo(const TPathCase& c, std::ostream* os) {
    *os << c.Name;
}

// Characters systemd reads specially are escaped (% as %%) or kept inside quotes, and a blank
// stays as is; in the unquoted WorkingDirectory a trailing blank is followed by a slash. Quotes,
// backslashes, tabs, line breaks and names that are not UTF-8 are refused: no unit remains and
// systemctl is not called.
const TPathCase PathCases[] = {
    {"Blank", "my tools", "my tools", "my tools", "my tools", nullptr},
    {"Percent", "100%", "100%%", "100%%", "100%%", nullptr},
    {"Dollar", "$HOME", "$HOME", "$HOME", "$HOME", nullptr},
    {"Chinese", "备份 工具", "备份 工具", "备份 工具", "备份 工具", nullptr},
    {"TrailingBlank", "tools ", "tools ", "tools /", "tools ", nullptr},
    {"DoubleQuote", "a\"b", nullptr, nullptr, nullptr, "a quote, a backslash or a control character"},
    {"Backslash", "a\\b", nullptr, nullptr, nullptr, "a quote, a backslash or a control character"},
    {"Apostrophe", "it's", nullptr, nullptr, nullptr, "a quote, a backslash or a control character"},
    {"Tab", "a\tb", nullptr, nullptr, nullptr, "a quote, a backslash or a control character"},
    {"LineBreak", "a\nb", nullptr, nullptr, nullptr, "line break"},
    {"CarriageReturn", "a\rb", nullptr, nullptr, nullptr, "line break"},
    {"NotUtf8", "l\xE9t", nullptr, nullptr, nullptr, "not UTF-8"},
};

class ServicePaths : public ServiceTest, public testing::WithParamInterface<TPathCase> {};

TEST_P(ServicePaths, ExecStartQuotesWhatSystemdTakesAndRefusesTheRest) {
    const TPathCase& c = GetParam();
    const fs::path folder = Folder / c.Folder;
    fs::create_directories(folder);
    // A hard link puts the same program file at the case's path without copying it, so ExecStart
    // names that path.
    fs::create_hard_link(Folder / "quorvel", folder / "quorvel");
    TProgramProcess program(folder, {"/INSTALL", "/SILENT"}, Env);
    const int exit = program.Wait(60s);
    const std::string unit = ReadFile(UnitPath());
    // A refused folder must fail with the refusal text and leave neither a unit nor a systemctl
    // call.
    if (!c.ExecStartFolder) {
        EXPECT_EQ(exit, 1);
        EXPECT_NE(program.Err.find(c.Refusal), std::string::npos) << program.Err;
        EXPECT_FALSE(fs::exists(UnitPath()));
        EXPECT_EQ(Calls(), "");
        return;
    }
    ASSERT_EQ(exit, 0) << program.Err;
    // Expected values are written as the unit holds them, with %% escapes left in.
    EXPECT_EQ(UnitValue(unit, "ExecStart"), "\"" + Folder.string() + "/" + c.ExecStartFolder + "/quorvel\"");
    EXPECT_EQ(UnitValue(unit, "WorkingDirectory"), Folder.string() + "/" + c.WorkingDirectory);
    EXPECT_EQ(UnitValue(unit, "ReadWritePaths"), "\"" + Folder.string() + "/" + c.ReadWritePaths + "\"");
    // systemd's own parser: the program named by ExecStart must exist.
    if (!fs::exists("/usr/bin/systemd-analyze"))
        return;
    // Only the unit path goes into the single-quoted shell word; it lies under Folder/units, so
    // the case folder's apostrophe never reaches the shell. 2>&1 puts verify's complaints into the
    // output shown on failure.
    const std::string command = "/usr/bin/systemd-analyze verify '" + UnitPath().string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // pclose gives the wait status, which is 0 only when verify exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0) << output << unit;
}

INSTANTIATE_TEST_SUITE_P(Service, ServicePaths, testing::ValuesIn(PathCases),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------- as the unit starts it

TEST_F(ServiceTest, AsTheUnitItIsReadyAfterStandbyAndStopsOnSigterm) {
    // Installs the unit, then starts the program with the unit's folder and environment as systemd
    // would.
    const TUnit unit = InstallUnit();
    TNotifySocket notify(Folder / "notify");
    const auto program = StartAsUnit(unit, notify);
    // READY=1 must be the first message on the socket and come within 60 s.
    ASSERT_EQ(notify.Receive(60s), "READY=1") << program->Err;
    EXPECT_TRUE(program->WaitForOutput("待命", 10s)) << "the log line goes to standard output, so to the journal";

    // SIGTERM is what systemd sends on stop; the program must report STOPPING=1 before it ends
    // with status 0.
    program->Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(30s), "STOPPING=1");
    EXPECT_EQ(program->Wait(30s), 0) << program->Err;
    EXPECT_FALSE(fs::exists(Folder / "config.ini")) << "the desktop's close steps do not run";
    // A clean run writes nothing to the system log.
    EXPECT_EQ(SystemLog(), "");
}

TEST_F(ServiceTest, AsTheUnitADamagedTaskFileIsAJournalEntryAndItKeepsRunning) {
    // The task file is damaged before the start; the program must report it once, keep running and
    // leave the file as it was.
    ASSERT_EQ(ReplaceFileContent((Folder / "task.ini").string(), "not a task file"), 0);
    const TUnit unit = InstallUnit();
    TNotifySocket notify(Folder / "notify");
    const auto program = StartAsUnit(unit, notify);
    ASSERT_EQ(notify.Receive(60s), "READY=1") << program->Err;
    const std::string log = SystemLog();
    // The entry begins with the program name and a tab; the newline count shows it is the only
    // one.
    EXPECT_EQ(log.rfind("quorvel\tInvalid data packet", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(program->Running());
    EXPECT_EQ(ReadFile(Folder / "task.ini"), "not a task file");
    // SIGINT must lead to the same STOPPING=1 and status 0 as SIGTERM.
    program->Signal(SIGINT);
    EXPECT_EQ(notify.Receive(30s), "STOPPING=1");
    EXPECT_EQ(program->Wait(30s), 0);
}

TEST_F(ServiceTest, AsTheUnitItEndsWithStatus3WhileAnotherInstanceHoldsTheLock) {
    const TUnit unit = InstallUnit();
    TNotifySocket notify(Folder / "notify");
    const auto first = StartAsUnit(unit, notify);
    ASSERT_EQ(notify.Receive(60s), "READY=1") << first->Err;

    // Both instances share the folder, the lock name and the notify socket.
    const auto second = StartAsUnit(unit, notify);
    EXPECT_EQ(second->Wait(60s), 3) << "systemd's RestartPreventExitStatus keeps it from restarting";
    EXPECT_EQ(SystemLog(), "quorvel\t副本已经在运行\n");
    // The first one's READY=1 was already taken, so any datagram now would be the second one's.
    EXPECT_EQ(notify.Receive(1s), "") << "the second one never reports ready";
    EXPECT_TRUE(first->Running());
}

// Never without the lock: a lock file that cannot be opened ends the unit
// with the reason in the journal and a status that systemd restarts after.
TEST_F(ServiceTest, AsTheUnitALockFileItCannotOpenEndsItWithStatus1) {
    const TUnit unit = InstallUnit();
    // A folder where the lock file should be: no account can open it as one.
    const fs::path lock = Folder / (Env["QUORVEL_INSTANCE_LOCK"] + ".lock");
    // Opening a directory as a file fails with EISDIR, whose text "Is a directory" the log must
    // carry.
    fs::create_directories(lock);
    TNotifySocket notify(Folder / "notify");
    const auto program = StartAsUnit(unit, notify);
    // Status 1 is not in RestartPreventExitStatus, so Restart=on-failure would start the unit
    // again.
    EXPECT_EQ(program->Wait(60s), 1) << program->Err;
    EXPECT_EQ(SystemLog(), "quorvel\tcannot open the single-instance lock " + lock.string() + ": Is a directory\n");
    EXPECT_EQ(notify.Receive(1s), "") << "it never reports ready";
}

} // namespace
