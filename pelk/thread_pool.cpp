#include "pelk/thread_pool.h"

#include "pelk/exception.h"
#include "pelk/init.h"
#include "pelk/task_mutex.h"
#include "pelk/thread.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>

namespace pelk {

class thread_pool_thread;

struct thread_pool::state {
    std::atomic<int32_t> refs{1};
    rec_mutex mutex;
    std::deque<task_callback> queue;        // guarded by mutex
    std::set<thread_pool_thread*> idle;     // guarded by mutex; lowest address first
    int32_t running = 0;                    // guarded by mutex
    int32_t max_workers;
    int64_t idle_timeout_ms;
    int32_t unused;

    state(int32_t max, int64_t timeout, int32_t u)
        : max_workers(max), idle_timeout_ms(std::max<int64_t>(timeout, 0)), unused(u) {}
    // Tasks still queued when the last reference goes are discarded.
    ~state() {
        for (const task_callback& t : queue) t.discard();
    }

    void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    void post(const task_callback& task);
};

class thread_pool_thread final : public thread {
public:
    thread_pool_thread(thread_pool::state* pool, const task_callback& first)
        : thread(true, "pool", 0), pool_(pool), current_(first), has_task_(true) {
        pool_->add_ref();
    }
    ~thread_pool_thread() override { pool_->release(); }

    // Called under the pool's mutex with this worker taken out of the idle set.
    void hand_over(const task_callback& task) {
        current_ = task;
        has_task_.store(true, std::memory_order_release);
        wake_.post();
    }

protected:
    void run() override;

private:
    thread_pool::state* pool_;
    semaphore wake_{2147483647, 0};
    task_callback current_;         // written under the pool's mutex, or by this worker while busy
    std::atomic<bool> has_task_;    // set under the pool's mutex when a task is handed over
};

void thread_pool_thread::run() {
    thread_pool::state& pool = *pool_;
    for (;;) {
        current_.run_and_release();
        {
            scoped_lock lock(pool.mutex);
            if (!pool.queue.empty()) {
                current_ = pool.queue.front();
                pool.queue.pop_front();
                continue;
            }
            has_task_.store(false, std::memory_order_relaxed);
            current_ = {};
            pool.idle.insert(this);
        }
        for (;;) {
            bool woken = false;
            try {
                woken = wake_.wait_ms(pool.idle_timeout_ms);
            } catch (...) {
            }
            // A hand-over completes before its post: no need for the pool's
            // mutex, so the worker does not wait for the poster to leave it.
            if (woken) {
                if (has_task_.load(std::memory_order_acquire)) break;
                continue;  // a unit left over from an earlier hand-over
            }
            scoped_lock lock(pool.mutex);
            if (has_task_.load(std::memory_order_relaxed)) break;
            pool.idle.erase(this);
            --pool.running;
            return;
        }
    }
}

void thread_pool::state::post(const task_callback& task) {
    scoped_lock lock(mutex);
    if (!idle.empty()) {
        thread_pool_thread* w = *idle.begin();
        idle.erase(idle.begin());
        w->hand_over(task);
        return;
    }
    if (running < max_workers) {
        auto* w = new thread_pool_thread(this, task);
        try {
            w->start();
            ++running;
            return;
        } catch (...) {
            // Logged and counted by the thread start; the task waits in the
            // queue for the next worker that does start.
            delete w;
        }
    }
    queue.push_back(task);
}

thread_pool thread_pool::create(int32_t max_workers, int64_t idle_timeout_ms, int32_t unused) {
    return thread_pool(new state(max_workers, idle_timeout_ms, unused));
}

thread_pool::thread_pool(const thread_pool& other) noexcept : state_(other.state_) { state_->add_ref(); }

thread_pool& thread_pool::operator=(const thread_pool& other) noexcept {
    other.state_->add_ref();
    state_->release();
    state_ = other.state_;
    return *this;
}

thread_pool::~thread_pool() { state_->release(); }

void thread_pool::post(const task_callback& task) { state_->post(task); }

void thread_pool::scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept {
    try {
        static_cast<state*>(context)->post({run, release, argument});
    } catch (...) {
    }
}

thread_pool::counts thread_pool::get_counts() const {
    scoped_lock lock(state_->mutex);
    return {state_->running, state_->idle.size(), state_->queue.size()};
}

namespace {
std::atomic<detail::scheduler_pool_hook> pool_hook{nullptr};
thread_pool* local_pool = nullptr;  // guarded by task_mutex; never freed
} // namespace

scheduler scheduler_pool() {
    if (detail::scheduler_pool_hook hook = pool_hook.load()) {
        scheduler s;
        hook(&s);
        return s;
    }
    if (detail::host_services_required()) throw error_in("scheduler_pool");
    scoped_lock lock(task_mutex());
    if (!local_pool) local_pool = new thread_pool(thread_pool::create(2147483647, 5000, 0));
    return local_pool->get_scheduler();
}

namespace detail {
void set_scheduler_pool_hook(scheduler_pool_hook hook) { pool_hook.store(hook); }
} // namespace detail

} // namespace pelk
