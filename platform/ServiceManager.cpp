/*
 * Runs systemctl with the given arguments as a child process, with standard input from /dev/null
 * and standard error read back through a pipe. The captured text is echoed to this process's
 * standard error, and a failing exit becomes an Exception. It also passes a state string to the
 * service manager through sd_notify.
 */
#include "platform/ServiceManager.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/ShellExecute.h"

extern char** environ;

namespace {

// Owns one descriptor and closes it on destruction; Close leaves -1 behind, so closing twice does
// nothing.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

} // namespace

void RunSystemctl(const std::vector<std::string>& args) {
    // An empty result from FindOnPath is reported with the text of ENOENT.
    const std::string program = FindOnPath({"systemctl"});
    if (program.empty())
        throw Exception("systemctl: " + ErrnoText(ENOENT));
    std::vector<std::string> strings {program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Both ends are close-on-exec; dup2 gives the child a standard error without that flag, so the
    // pipe stays open in the child only as its standard error.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw Exception("systemctl: " + ErrnoText(errno));
    TFd readEnd(pipeFds[0]);
    TFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closed before reading, whether or not the spawn worked: while this process still held a
    // write end, read would never see end of file.
    writeEnd.Close();
    if (rc != 0)
        throw Exception("systemctl: " + ErrnoText(rc));

    std::string errors;
    char buffer[4096];
    // Reads until end of file, which comes once the child has exited, or until an error other than
    // EINTR; only then is the child reaped.
    for (;;) {
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n > 0) {
            errors.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::fputs(errors.c_str(), stderr);
    std::fflush(stderr);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    // The message is the last non-blank line of the child's error output. Without one it is the
    // command and its ending, e.g. "systemctl restart x: exit status 5".
    const std::string line = LastNonBlankLine(errors);
    if (!line.empty())
        throw Exception(Utf8ToAnsiLenient(line));
    std::string command = "systemctl";
    for (const std::string& a : args)
        command += " " + a;
    if (WIFSIGNALED(status))
        throw Exception(Utf8ToAnsiLenient(command + ": killed by signal " + std::to_string(WTERMSIG(status))));
    throw Exception(Utf8ToAnsiLenient(command + ": exit status " + std::to_string(WEXITSTATUS(status))));
}

void NotifyServiceManager(const char* state) {
    // Clearing NOTIFY_SOCKET would keep a later STOPPING=1 from reaching it.
    sd_notify(0, state);
}
