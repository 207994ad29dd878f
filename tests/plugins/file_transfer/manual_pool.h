#pragma once
// A scheduler pool whose tasks run only when drained, on the draining
// thread, so that posted work runs at known points.

#include "pelk/executor.h"
#include "pelk/thread_pool.h"

#include <cstddef>
#include <deque>
#include <mutex>

namespace ft_test {

// Tasks wait here until drain runs them on the test's thread.
class manual_pool {
public:
    static manual_pool& get() {
        static manual_pool pool;
        return pool;
    }
    static void install() {
        pelk::detail::set_scheduler_pool_hook([](pelk::scheduler* out) { *out = {&post, &get()}; });
    }
    static void uninstall() { pelk::detail::set_scheduler_pool_hook(nullptr); }
    // The number of tasks run, those posted meanwhile included.
    size_t drain() {
        for (size_t ran = 0;; ++ran) {
            pelk::task_callback task;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                task = queue_.front();
                queue_.pop_front();
            }
            task.run_and_release();
        }
    }

private:
    static void post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) {
        auto* self = static_cast<manual_pool*>(context);
        std::lock_guard lock(self->mutex_);
        self->queue_.push_back({run, release, argument});
    }
    std::mutex mutex_;
    std::deque<pelk::task_callback> queue_;  // guarded by mutex_
};

} // namespace ft_test
