#pragma once
// A stop asked of the whole program (the service's SIGTERM), seen from every
// thread. Work that can keep the main thread for long (a backup statement, an
// SMTP dialogue, a transfer, a sleep) registers how to cut it short while it
// runs; the thread that asks for the stop runs those cancellers, so the main
// thread is back in its loop within seconds and can end the cycle properly.
#include <cstdint>
#include <functional>

bool ProgramStopRequested();
// Sets the flag and runs every registered canceller once, on the calling
// thread. Any thread may call it, but not a signal handler (it takes a lock).
void RequestProgramStop();
// Clears the flag: a test that stopped the program goes on with its next case.
void ResetProgramStop();

// Registers `cancel` for its lifetime. It runs when the stop is asked for
// while the object lives (at once when the stop was asked for already). Once
// the destructor has returned it never runs, so it may refer to resources the
// owner frees right after (a statement handle, a socket).
class TStopCanceller {
public:
    explicit TStopCanceller(std::function<void()> cancel);
    ~TStopCanceller();
    TStopCanceller(const TStopCanceller&) = delete;
    TStopCanceller& operator=(const TStopCanceller&) = delete;

private:
    std::uint64_t id_;
};
