#include "KAVU/thread_executor.h"

#include "pelk/sys_helpers.h"

#include "pelk/logger.h"
#include "pelk/thread_pool.h"

#include <exception>
#include <unistd.h>
#include <utility>

namespace kavu {

namespace {
const pelk::logger executor_log("kavu_executor");
} // namespace

thread_executor::thread_executor() : pelk::thread(false, "", 0) {}

std::unique_ptr<thread_executor> thread_executor::create() {
    std::unique_ptr<thread_executor> e(new thread_executor());
    e->start();
    return e;
}

thread_executor::~thread_executor() {
    stop();
    join();
}

void thread_executor::post(const pelk::task_callback& task) {
    bool accepted;
    pelk::semaphore* wake = nullptr;
    {
        pelk::scoped_lock lock(mutex_);
        accepted = running_;
        if (accepted) {
            queue_.push_back(task);
            wake = std::exchange(waiter_, nullptr);
        }
    }
    if (wake) wake->post();
    if (accepted) return;
    PELK_LOG(executor_log, "not running any more");
    // Every task holds something (usually a counted reference) that only its
    // release gives back.
    task.discard();
}

void thread_executor::stop() {
    pelk::semaphore* wake = nullptr;
    {
        pelk::scoped_lock lock(mutex_);
        running_ = false;
        wake = std::exchange(waiter_, nullptr);
    }
    if (wake) wake->post();
}

void thread_executor::scheduler_post(void* context, pelk::task_fn run, pelk::task_fn release,
                                     void* argument) noexcept {
    const pelk::task_callback task{run, release, argument};
    try {
        static_cast<thread_executor*>(context)->post(task);
    } catch (...) {
        // Out of memory growing the queue: the task cannot be kept.
        task.discard();
    }
}

void thread_executor::run() {
    std::vector<pelk::task_callback> batch;
    for (;;) {
        bool running;
        {
            pelk::scoped_lock lock(mutex_);
            batch.clear();
            batch.swap(queue_);
            running = running_;
            if (batch.empty()) {
                if (!running) break;
                waiter_ = &wake_;
            }
        }
        if (batch.empty()) {
            wake_.wait();
            continue;
        }
        for (const pelk::task_callback& t : batch) {
            try {
                if (t.run) t.run(t.argument);
            } catch (const std::exception& e) {
                PELK_LOG_ARG(executor_log, cstr, "exc: %1%", e.what());
            } catch (...) {
                PELK_LOG(executor_log, "exc: na");
            }
            t.discard();
        }
    }
    PELK_LOG(executor_log, "exiting");
}

pelk::scheduler create_thread_executor() { return thread_executor::create().release()->get_scheduler(); }

void stop_thread_executor(const pelk::scheduler& s) {
    if (s.post_function != &thread_executor::scheduler_post) return;
    static_cast<thread_executor*>(s.context)->stop();
}

void destroy_thread_executor(const pelk::scheduler& s) {
    if (s.post_function != &thread_executor::scheduler_post) return;
    delete static_cast<thread_executor*>(s.context);
}

pelk::scheduler codec_pool() {
    // Shared by every decoder for the life of the process.
    static pelk::thread_pool* const pool =
        new pelk::thread_pool(pelk::thread_pool::create(pelk::cpu_count(), 3000, 0));
    return pool->get_scheduler();
}

} // namespace kavu
