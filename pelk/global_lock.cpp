/*
 * Takes the process-wide lock through the host's functions when both have been installed, and
 * otherwise through the local recursive process lock. That local lock is created on first use if
 * start-up has not made it yet.
 */
#include "pelk/global_lock.h"

#include "pelk/semaphore.h"

#include <atomic>

namespace pelk {

namespace {

std::atomic<detail::global_lock_fn> host_lock{nullptr};
std::atomic<detail::global_lock_fn> host_unlock{nullptr};

// init_sync(true) is asked for the local lock, so the lock exists afterwards even when start-up
// bound a host lock.
rec_mutex& local_lock() {
    rec_mutex* m = local_process_lock();
    if (!m) {
        // Used before start-up: make the local lock now (init_sync is idempotent).
        init_sync(true);
        m = local_process_lock();
    }
    return *m;
}

} // namespace

void global_lock() {
    if (auto fn = host_lock.load(std::memory_order_acquire)) {
        fn();
        return;
    }
    local_lock().lock();
}

void global_unlock() {
    if (auto fn = host_unlock.load(std::memory_order_acquire)) {
        fn();
        return;
    }
    local_lock().unlock();
}

namespace detail {
// Unlock is stored before lock. A thread that sees the host lock through its acquire load is then
// sure to see the matching unlock, so it never releases a host-taken lock locally.
void set_global_lock_hooks(global_lock_fn lock, global_lock_fn unlock) {
    const bool both = lock && unlock;
    host_unlock.store(both ? unlock : nullptr, std::memory_order_release);
    host_lock.store(both ? lock : nullptr, std::memory_order_release);
}
} // namespace detail

} // namespace pelk
