#pragma once
// A pool of worker threads that start on demand and end after an idle time-out;
// and the process's scheduler for parallel work. A forked child's pools
// start workers of their own: the parent's are not there. Tasks queued in
// the parent at the fork never run in the child, nor are they released
// there: they are the parent's work.

#include "pelk/executor.h"

#include <cstddef>
#include <cstdint>

namespace pelk {

class thread_pool {
public:
    // The last argument is accepted and not used.
    static thread_pool create(int32_t max_workers, int64_t idle_timeout_ms, int32_t unused = 0);
    thread_pool(const thread_pool& other) noexcept;
    thread_pool& operator=(const thread_pool& other) noexcept;
    ~thread_pool();

    void post(const task_callback& task);
    // context: the pool state.
    static void scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept;
    // Valid while a handle on this pool lives.
    scheduler get_scheduler() const { return {&scheduler_post, state_}; }

    struct state;
    struct counts {
        int32_t running;
        size_t idle;
        size_t queued;
    };
    counts get_counts() const;

private:
    explicit thread_pool(state* s) : state_(s) {}
    state* state_;
};

// The host's pool when it gave one, else the local pool (created on first use).
scheduler scheduler_pool();

namespace detail {
// The host's scheduler pool: fills the post function and context.
using scheduler_pool_hook = void (*)(scheduler* out);
void set_scheduler_pool_hook(scheduler_pool_hook hook);
} // namespace detail

} // namespace pelk
