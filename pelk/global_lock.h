#pragma once
// The process-wide lock shared with the host: the host's lock functions when
// it gave them, else the local recursive process lock.

namespace pelk {

void global_lock();
void global_unlock();

// Holds the process-wide lock for its lifetime.
class global_lock_guard {
public:
    global_lock_guard() { global_lock(); }
    global_lock_guard(const global_lock_guard&) = delete;
    global_lock_guard& operator=(const global_lock_guard&) = delete;
    ~global_lock_guard() { global_unlock(); }
};

namespace detail {
// The host's lock and unlock functions; used only as a pair, null restores
// the local lock. The runtime binding sets them before any user runs.
using global_lock_fn = void (*)();
void set_global_lock_hooks(global_lock_fn lock, global_lock_fn unlock);
} // namespace detail

} // namespace pelk
