#pragma once
// SIGTERM, SIGINT and SIGHUP turned into calls on the main thread's event
// loop. The handler only writes the signal's number into a pipe; a thread of
// our own reads it, runs what must happen at once (cutting short what blocks
// the main thread), and queues the rest for the main thread. The signals'
// previous handling comes back when the object goes.
#include <QObject>
#include <csignal>
#include <functional>
#include <thread>

struct TSignalHandlers {
    // SIGTERM and SIGINT, on the main thread.
    std::function<void()> Terminate;
    // SIGTERM and SIGINT, first, on the signal thread: for what cannot wait
    // until the main thread is back in its loop.
    std::function<void()> TerminateAtOnce;
    // SIGHUP, on the main thread; empty: SIGHUP keeps its handling.
    std::function<void()> Reload;
};

class TTerminateSignals : public QObject {
public:
    explicit TTerminateSignals(std::function<void()> onTerminate);
    explicit TTerminateSignals(TSignalHandlers handlers);
    ~TTerminateSignals() override;
    TTerminateSignals(const TTerminateSignals&) = delete;
    TTerminateSignals& operator=(const TTerminateSignals&) = delete;

private:
    void Listen();

    TSignalHandlers handlers_;
    int pipe_[2] = {-1, -1};
    std::thread listener_;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    struct sigaction previousHup_ {};
    bool installed_ = false;
};
