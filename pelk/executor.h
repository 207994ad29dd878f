#pragma once
// Tasks and the scheduler interface every executor presents; the inline
// scheduler, the manual executor and the global queue.

#include "pelk/mutex.h"
#include "pelk/semaphore.h"

#include <cstddef>
#include <vector>

namespace pelk {

using task_fn = void (*)(void* argument);

// Whoever accepts a task calls run once and then release once; a task that
// is discarded unrun gets release only.
struct task_callback {
    task_fn run = nullptr;
    task_fn release = nullptr;
    void* argument = nullptr;

    // run, then release, each with its exceptions dropped.
    void run_and_release() const noexcept;
    // release only, exceptions dropped.
    void discard() const noexcept;
};

using post_fn = void (*)(void* context, task_fn run, task_fn release, void* argument);

struct scheduler {
    post_fn post_function = nullptr;
    void* context = nullptr;

    void post(const task_callback& task) const { post_function(context, task.run, task.release, task.argument); }
    explicit operator bool() const { return post_function != nullptr; }
};

// Runs each task at once on the posting thread.
scheduler inline_scheduler();

// Appends (at_back) or prepends tasks to the process-wide global queue.
// Nothing in the library runs or empties that queue.
scheduler global_queue_scheduler(bool at_back);

// Run by its owner's loop.
class manual_executor {
public:
    manual_executor();
    manual_executor(const manual_executor&) = delete;
    manual_executor& operator=(const manual_executor&) = delete;
    // Tasks still queued are discarded (released unrun).
    ~manual_executor();

    void post(const task_callback& task);
    void stop();
    // Waits for work and runs everything queued. False once stopped (queued
    // tasks stay unrun); idle is set to true when nothing was taken.
    bool run_one(bool* idle = nullptr);

    static void scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept;
    scheduler get_scheduler() { return {&scheduler_post, this}; }

private:
    rec_mutex mutex_;
    std::vector<task_callback> queue_;  // guarded by mutex_
    semaphore wake_{2147483647, 0};
    bool running_ = true;  // guarded by mutex_
};

namespace detail {
// Tests: the number of tasks waiting in the global queue.
size_t global_queue_size();
} // namespace detail

} // namespace pelk
