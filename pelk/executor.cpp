/*
 * Implements tasks and schedulers, where each scheduler is a post function plus a context. The
 * inline scheduler runs a task on the spot, and the global one stores it in a process-wide deque
 * under a recursive mutex. The manual executor keeps a vector that its owner's loop drains in
 * batches.
 */
#include "pelk/executor.h"

#include "pelk/task_mutex.h"

#include <deque>
#include <utility>

namespace pelk {

void task_callback::run_and_release() const noexcept {
    try {
        // release runs even when run throws, because run's exceptions are caught first.
        if (run) run(argument);
    } catch (...) {
    }
    discard();
}

void task_callback::discard() const noexcept {
    try {
        if (release) release(argument);
    } catch (...) {
    }
}

rec_mutex& task_mutex() {
    // Allocated and never freed, so it stays usable while other statics are destroyed at exit.
    static rec_mutex* m = new rec_mutex;
    return *m;
}

namespace {

void inline_post(void*, task_fn run, task_fn release, void* argument) {
    task_callback{run, release, argument}.run_and_release();
}

struct global_queue {
    rec_mutex mutex;
    std::deque<task_callback> tasks;  // guarded by mutex
};

// Created once and kept reachable for the life of the process.
global_queue& queue() {
    static global_queue* q = new global_queue;
    return *q;
}

void global_post(bool at_back, task_fn run, task_fn release, void* argument) {
    global_queue& q = queue();
    scoped_lock lock(q.mutex);
    if (at_back)
        q.tasks.push_back({run, release, argument});
    else
        q.tasks.push_front({run, release, argument});
}

void global_post_back(void*, task_fn run, task_fn release, void* argument) {
    try {
        global_post(true, run, release, argument);
    } catch (...) {
    }
}

void global_post_front(void*, task_fn run, task_fn release, void* argument) {
    try {
        global_post(false, run, release, argument);
    } catch (...) {
    }
}

} // namespace

scheduler inline_scheduler() { return {&inline_post, nullptr}; }

scheduler global_queue_scheduler(bool at_back) {
    return {at_back ? &global_post_back : &global_post_front, nullptr};
}

manual_executor::manual_executor() = default;

manual_executor::~manual_executor() {
    std::vector<task_callback> left;
    {
        scoped_lock lock(mutex_);
        // Tasks are taken out under the lock, and their release callbacks run after the lock is
        // let go.
        left.swap(queue_);
    }
    for (const task_callback& t : left) t.discard();
}

void manual_executor::post(const task_callback& task) {
    bool wake;
    {
        scoped_lock lock(mutex_);
        queue_.push_back(task);
        // Only the post that makes the queue non-empty wakes the loop; later posts join the batch
        // that run_one takes next.
        wake = queue_.size() == 1;
    }
    if (wake) wake_.post();
}

void manual_executor::stop() {
    {
        scoped_lock lock(mutex_);
        running_ = false;
    }
    wake_.post();
}

bool manual_executor::run_one(bool* idle) {
    wake_.wait();
    std::vector<task_callback> batch;
    {
        scoped_lock lock(mutex_);
        // Once stopped, the queue is left intact, so the destructor releases its tasks unrun.
        if (!running_) return false;
        batch.swap(queue_);
    }
    // Tasks run outside the lock, so they may post to this executor; those tasks land in the next
    // batch.
    for (const task_callback& t : batch) t.run_and_release();
    // *idle is only ever set to true and never cleared, so the caller must reset it.
    if (idle && batch.empty()) *idle = true;
    return true;
}

void manual_executor::scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept {
    try {
        static_cast<manual_executor*>(context)->post({run, release, argument});
    } catch (...) {
    }
}

namespace detail {
size_t global_queue_size() {
    global_queue& q = queue();
    scoped_lock lock(q.mutex);
    return q.tasks.size();
}
} // namespace detail

} // namespace pelk
