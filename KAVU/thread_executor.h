#pragma once
// The threads the codec runs on: one task thread per encoder, and one
// process-wide pool shared by every decoder.

#include "pelk/executor.h"
#include "pelk/mutex.h"
#include "pelk/semaphore.h"
#include "pelk/thread.h"
#include "pelk/thread_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kavu {

// Runs posted tasks one at a time, in posting order, on its own thread. After
// stop it still runs what was queued before, then its thread ends; a task
// posted after stop is released without running.
class thread_executor : public pelk::thread {
public:
    // Starts the thread; throws when it cannot be started.
    static std::unique_ptr<thread_executor> create();
    // Stops, lets the thread finish the queued tasks and waits for it. Must
    // not run on the executor's own thread.
    ~thread_executor() override;

    void post(const pelk::task_callback& task);
    void stop();

    // context: the executor.
    static void scheduler_post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) noexcept;
    pelk::scheduler get_scheduler() { return {&scheduler_post, this}; }

protected:
    void run() override;

private:
    thread_executor();

    pelk::rec_mutex mutex_;
    std::vector<pelk::task_callback> queue_;  // guarded by mutex_
    // Starts at 1, so the thread's first wait returns at once and it looks at
    // the queue once more before sleeping; a post is never missed.
    pelk::semaphore wake_{2147483647, 1};
    pelk::semaphore* waiter_ = nullptr;  // guarded by mutex_; set while the thread sleeps
    bool running_ = true;                // guarded by mutex_
};

// The executor behind the returned scheduler lives until
// destroy_thread_executor; each encoder runs its work on one.
pelk::scheduler create_thread_executor();
// Later posts are released unrun; queued tasks still run.
void stop_thread_executor(const pelk::scheduler& s);
// Stops the executor, waits for its thread and frees it. No post may follow.
// Schedulers not made by create_thread_executor are left alone.
void destroy_thread_executor(const pelk::scheduler& s);

// The process-wide pool every decoder's serial executor runs on: at most one
// thread per online processor, idle threads end after 3 s.
pelk::scheduler codec_pool();

// Runs work(i) for every i in [0, count) on the calling thread and up to
// helpers codec pool threads, each index once, and returns when all have
// run. The first exception thrown by work is rethrown here after the rest
// have run.
void run_on_codec_pool(int32_t count, int32_t helpers, const std::function<void(int32_t)>& work);

namespace detail {
// The codec pool's threads, idle threads and queued tasks: for tests that
// must know when the pool is at rest.
pelk::thread_pool::counts codec_pool_counts();
} // namespace detail

} // namespace kavu
