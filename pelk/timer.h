#pragma once
// Timers: a task run at a tick, after a delay or repeatedly, on a scheduler or
// on the timer thread, cancellable by id. The host's timer functions are used
// when it gives them.

#include "pelk/executor.h"
#include "pelk/fut.h"

#include <cstddef>
#include <cstdint>

namespace pelk {

// Timer kinds.
constexpr int32_t timer_once = 0;        // at the tick given as the time
constexpr int32_t timer_after = 1;       // after the time, then that long after each run ends
constexpr int32_t timer_now_then = 2;    // at once, then the time after each run ends

// out_id (may be null) receives the id (from 1 upward). A null scheduler runs
// the task on the timer thread.
void schedule_task_on(int64_t* out_id, int64_t time, int32_t kind, scheduler s, const task_callback& task);
// With use_pool the task runs on scheduler_pool(), else on the timer thread.
// A copy requiring the host's services hands everything to the host's
// scheduling hook (0xac) and has no timer thread: without that hook it
// throws error_in("schedule_task").
void schedule_task(int64_t* out_id, int64_t time, int32_t kind, bool use_pool, const task_callback& task);
inline void schedule_task_noid(int64_t time, int32_t kind, bool use_pool, const task_callback& task) {
    schedule_task(nullptr, time, kind, use_pool, task);
}
inline void schedule_task_on_noid(int64_t time, int32_t kind, scheduler s, const task_callback& task) {
    schedule_task_on(nullptr, time, kind, s, task);
}
// A running timer is marked and released after its run. The host's result
// when it cancels; locally 1 when the id had a timer, else 0.
int cancel_task(int64_t id);

// A future set to 1 at the due tick; cancelling the timer fails it (":").
// In a copy requiring the host's services it goes through schedule_task.
void make_timer_fut(fut<int>* out, int64_t due_tick, int64_t* out_id);

namespace detail {
// The host's timer functions; null ones are not used. The runtime binding sets
// only those its table's version offers.
struct timer_hooks {
    int64_t (*add)(int64_t time, int32_t kind, bool use_pool, task_fn run, task_fn release, void* argument) = nullptr;
    int (*cancel)(int64_t id) = nullptr;
    int64_t (*add_on)(int64_t time, int32_t kind, post_fn post, void* context, task_fn run, task_fn release,
                      void* argument) = nullptr;
    void (*add_out)(int64_t* out, int64_t time, int32_t kind, bool use_pool, task_fn run, task_fn release,
                    void* argument) = nullptr;
    void (*add_on_out)(int64_t* out, int64_t time, int32_t kind, post_fn post, void* context, task_fn run,
                       task_fn release, void* argument) = nullptr;
};
void set_timer_hooks(const timer_hooks& hooks);

// Tests: local timers still held, and whether the timer thread runs.
size_t local_timer_count();
// The due tick of a local timer waiting to fire; -1 while it runs or when gone.
int64_t timer_due(int64_t id);
bool timer_thread_running();
// Tests with a stand-in tick: makes the timer thread look at the clock again.
void wake_timers();
} // namespace detail

} // namespace pelk
