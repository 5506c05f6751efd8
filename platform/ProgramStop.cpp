/*
 * Keeps one process-wide registry, created on first use, that holds the stop flag and the
 * cancellers keyed by a rising id. Asking for a stop, clearing it, registering and unregistering
 * all go through the registry's one mutex.
 */
#include "platform/ProgramStop.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

struct TRegistry {
    // Held while cancellers run, so that a canceller never outlives its owner.
    std::mutex Lock;
    std::map<std::uint64_t, std::function<void()>> Cancellers;
    std::uint64_t LastId = 0;
    std::atomic<bool> Requested {false};
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

} // namespace

bool ProgramStopRequested() {
    return Registry().Requested.load(std::memory_order_acquire);
}

void RequestProgramStop() {
    TRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    // exchange returns the earlier value, so only the first request after a start or a reset runs
    // the cancellers; later calls return at once.
    if (registry.Requested.exchange(true, std::memory_order_acq_rel))
        return;
    // Cancellers run with the lock held, so a canceller must not call RequestProgramStop or create
    // or destroy a TStopCanceller: that would lock the same mutex again on this thread.
    for (auto& [id, cancel] : registry.Cancellers)
        cancel();
}

void ResetProgramStop() {
    TRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    registry.Requested.store(false, std::memory_order_release);
}

TStopCanceller::TStopCanceller(std::function<void()> cancel) {
    TRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    id_ = ++registry.LastId;
    // Checked under the same lock as RequestProgramStop, so a stop asked for at the same time is
    // either seen here or finds this canceller in the map, never neither.
    if (registry.Requested.load(std::memory_order_acquire))
        cancel();
    registry.Cancellers.emplace(id_, std::move(cancel));
}

TStopCanceller::~TStopCanceller() {
    TRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    registry.Cancellers.erase(id_);
}
