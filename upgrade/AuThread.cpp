/*
 * Runs each job on its own std::thread and hands calls back to the main thread through the loop's
 * Post, gated by one id and a Destroying flag under a single shared mutex. Start retires the
 * previous worker by giving Current a fresh id and moving that worker to discarded_, then builds a
 * TauEventThread that carries the new id; the thread holds its own shared_ptr. TauWorker checks
 * Current == id and !Destroying both when posting and again on the main thread before a routine
 * runs. The destructor sets Destroying, waits up to DestroyWait for discarded workers, then joins
 * the finished ones and detaches the rest.
 */
#include "upgrade/AuThread.h"

#include <sys/resource.h>
#include <unistd.h>

#include "platform/ExceptionReport.h"

// Only the three lowest steps get a positive nice value; every other step gives 0, which Body
// leaves alone.
int NiceValueOf(TThreadPriority priority) {
    switch (priority) {
    case tpIdle: return 19;
    case tpLowest: return 10;
    case tpLower: return 5;
    default: return 0;
    }
}

// ---------------------------------------------------------------- TauWorker

bool TauWorker::CallOnMainThread(std::function<void()> routine) {
    // Guarded by the shared lock. Once the main thread has started the
    // routine, the worker waits for its end even if it is discarded meanwhile:
    // the routine may refer to the worker's own variables.
    struct TSlot {
        bool Started = false;
        bool Done = false;
        bool Ran = false;
    };
    // Shared ownership keeps the slot alive when the posted lambda runs after the worker has
    // stopped waiting for it.
    auto slot = std::make_shared<TSlot>();
    if (!PostIfAlive([shared = shared_, id = id_, slot, routine = std::move(routine)] {
        bool current;
        {
            std::lock_guard lock(shared->Lock);
            // Started is decided and recorded under the lock, so the worker knows whether it must
            // wait for the end.
            current = shared->Current == id && !shared->Destroying;
            slot->Started = current;
        }
        bool ran = false;
        if (current) {
            try {
                routine();
                ran = true;
            } catch (...) {
                HandleCurrentException();
            }
        }
        std::lock_guard lock(shared->Lock);
        slot->Done = true;
        slot->Ran = ran;
        // Done is set under the lock and everyone is woken, so the waiting worker sees it.
        shared->Signal.notify_all();
    }))
        return false;
    std::unique_lock lock(shared_->Lock);
    // The wait ends when the routine has finished, or when it has not started and the worker is no
    // longer current or the component is going; the lambda then finds current false later and
    // skips the routine.
    shared_->Signal.wait(lock, [&] { return slot->Done || (!slot->Started && (shared_->Current != id_ || shared_->Destroying));
    });
    // False when the routine never started or raised an error.
    return slot->Done && slot->Ran;
}

void TauWorker::PostToMainThread(std::function<void()> routine) {
    PostIfAlive([shared = shared_, id = id_, routine = std::move(routine)] {
        {
            std::lock_guard lock(shared->Lock);
            // Checked when the routine is about to run, not when it was posted: a worker discarded
            // in between delivers nothing.
            if (shared->Current != id || shared->Destroying) return;
        }
        RunReportingErrors(routine);
    });
}

bool TauWorker::PostIfAlive(std::function<void()> work) {
    // Under the lock the component's destructor takes first: once it has
    // begun, the loop may be gone (a detached worker outlives the program's
    // main loop), so nothing more is posted to it.
    std::lock_guard lock(shared_->Lock);
    // Once the destructor has set Destroying, Loop may already be freed, so it is not used.
    if (shared_->Destroying) return false;
    shared_->Loop->Post(std::move(work));
    return true;
}

bool TauWorker::IsCurrent() const {
    std::lock_guard lock(shared_->Lock);
    return shared_->Current == id_ && !shared_->Destroying;
}

// ---------------------------------------------------------------- TauEventThread

TauEventThread::TauEventThread(std::shared_ptr<TauThreadShared> shared, std::uint64_t id, TauThreadRoutines routines,
                               TThreadPriority priority)
    : shared_(std::move(shared)), id_(id), routines_(std::move(routines)), priority_(priority) {}

TauEventThread::~TauEventThread() {
    // A still-joinable thread is detached, because destroying a joinable std::thread would
    // terminate the program.
    if (thread_.joinable()) thread_.detach();
}

void TauEventThread::Resume(const std::shared_ptr<TauEventThread>& self) {
    busy_ = true; // from the start on, so a second start at once sees it running
    // The thread holds its own object: a discarded worker outlives its component.
    thread_ = std::thread([self] { self->Body(); });
}

void TauEventThread::Release() {
    if (!thread_.joinable()) return;
    bool finished;
    {
        std::lock_guard lock(shared_->Lock);
        // Joined only when finished, so Release never blocks on a thread that is still running.
        finished = finished_;
    }
    if (finished)
        thread_.join();
    else
        thread_.detach();
}

void TauEventThread::Body() {
    const int nice = NiceValueOf(priority_);
    if (nice > 0) {
        const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        // Only raises the nice value, that is, only lowers priority; a thread already running
        // lower is left alone.
        if (nice > now) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    }
    TauWorker worker(shared_, id_);
    // Execute is skipped when the worker was discarded before its thread got going.
    if (routines_.Execute && worker.IsCurrent()) {
        try {
            routines_.Execute(worker);
        } catch (const std::exception& e) {
            if (routines_.Error) {
                const std::string message = ExceptionMessage(e);
                // Capturing this is fine because the thread's own shared_ptr keeps the object
                // alive until Body returns.
                worker.CallOnMainThread([this, message] { routines_.Error(message); });
            }
        } catch (...) {
            if (routines_.Error) worker.CallOnMainThread([this] { routines_.Error("Unknown error"); });
        }
    }
    // Cleared before the completion call, so a new Start from inside Completion finds Busy false.
    busy_ = false;
    if (routines_.Completion) {
        const bool ran = worker.CallOnMainThread([this] { routines_.Completion(); });
        // CallFailed runs only when Completion did not run while the worker was still current,
        // that is, when it raised.
        if (!ran && routines_.CallFailed && worker.IsCurrent())
            worker.CallOnMainThread([this] { routines_.CallFailed(); });
    }
    std::lock_guard lock(shared_->Lock);
    // Set under the lock and signalled, which wakes the destructor's bounded wait.
    finished_ = true;
    shared_->Signal.notify_all();
}

// ---------------------------------------------------------------- TauCustomThread

TauCustomThread::TauCustomThread(TMessageLoop& loop) : shared_(std::make_shared<TauThreadShared>(loop)) {}

TauCustomThread::~TauCustomThread() {
    {
        std::lock_guard lock(shared_->Lock);
        shared_->Destroying = true;
        // Id 0 matches no worker, so every pending delivery is dropped.
        shared_->Current = 0;
        shared_->Signal.notify_all();
    }
    if (current_) discarded_.push_back(std::move(current_));
    const auto deadline = std::chrono::steady_clock::now() + DestroyWait;
    {
        std::unique_lock lock(shared_->Lock);
        // The predicate runs with the lock held, as Finished requires.
        shared_->Signal.wait_until(lock, deadline, [this] {
            for (const auto& worker : discarded_)
                if (!worker->Finished()) return false;
            return true;
        });
    }
    // Workers that finished are joined; those still stuck are detached.
    for (const auto& worker : discarded_) worker->Release();
}

void TauCustomThread::Retire() {
    {
        std::lock_guard lock(shared_->Lock);
        // The new id is published before the old worker is moved aside, so the old worker fails
        // every check from here on.
        shared_->Current = ++lastId_; // no worker carries this id yet
        shared_->Signal.notify_all();
    }
    if (current_) discarded_.push_back(std::move(current_));
    // Threads that have ended are joined now, so they do not pile up.
    std::erase_if(discarded_, [this](const std::shared_ptr<TauEventThread>& worker) {
        bool finished;
        {
            std::lock_guard lock(shared_->Lock);
            finished = worker->Finished();
        }
        if (finished) worker->Release();
        return finished;
    });
}

bool TauCustomThread::Start() {
    Retire();
    // The new worker takes the id Retire just published, along with copies of the routines and
    // priority.
    current_ = std::make_shared<TauEventThread>(shared_, lastId_, Routines, Priority);
    current_->Resume(current_);
    return true;
}

void TauCustomThread::Discard() {
    // Current now holds an id that no worker carries, so nothing delivers until the next Start.
    Retire();
}

bool TauCustomThread::Busy() const {
    return current_ && current_->Busy();
}
