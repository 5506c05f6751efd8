/*
 * Signal handler, pipe and listener thread behind TTerminateSignals: the constructor opens the
 * pipe, starts the thread, then installs the handlers, and the destructor undoes them before
 * ending the thread.
 */
#include "app/TerminateSignals.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the pipe of the one object that listens.
std::atomic<int> signalWriteEnd {-1};

// Only async-signal-safe work happens here: one write of the signal number as a byte, with errno
// restored so the interrupted code sees its own value.
void OnSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<char>(signal);
    const int fd = signalWriteEnd.load();
    if (fd >= 0)
        (void)!::write(fd, &byte, 1);
    errno = saved;
}

// Wakes the listener to end it.
constexpr char EndListening = 0;

} // namespace

TTerminateSignals::TTerminateSignals(std::function<void()> onTerminate)
    : TTerminateSignals(TSignalHandlers {std::move(onTerminate), {}, {}}) {}

TTerminateSignals::TTerminateSignals(TSignalHandlers handlers) : handlers_(std::move(handlers)) {
    // If the pipe cannot be made, no handler is installed and the destructor does nothing, so the
    // signals keep their previous handling.
    if (::pipe2(pipe_, O_CLOEXEC) != 0)
        return;
    signalWriteEnd = pipe_[1];
    listener_ = std::thread([this] { Listen(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGINT, &action, &previousInt_);
    if (handlers_.Reload)
        sigaction(SIGHUP, &action, &previousHup_);
    installed_ = true;
}

TTerminateSignals::~TTerminateSignals() {
    if (!installed_)
        return;
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
    if (handlers_.Reload)
        sigaction(SIGHUP, &previousHup_, nullptr);
    signalWriteEnd = -1;
    // The handlers are restored and the write end is cleared first, so no signal byte can follow.
    // No signal has the number 0, so the listener ends on this byte.
    const char end = EndListening;
    (void)!::write(pipe_[1], &end, 1);
    listener_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TTerminateSignals::Listen() {
    for (;;) {
        char signal = EndListening;
        const ssize_t n = ::read(pipe_[0], &signal, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || signal == EndListening)
            return;
        if (signal == SIGHUP) {
            QMetaObject::invokeMethod(this, [this] { handlers_.Reload(); }, Qt::QueuedConnection);
            continue;
        }
        // This runs on the listener thread before Terminate is queued, once for each SIGTERM or
        // SIGINT.
        if (handlers_.TerminateAtOnce)
            handlers_.TerminateAtOnce();
        if (handlers_.Terminate)
            QMetaObject::invokeMethod(this, [this] { handlers_.Terminate(); }, Qt::QueuedConnection);
    }
}
