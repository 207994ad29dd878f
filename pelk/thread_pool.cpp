#include "pelk/thread_pool.h"

#include "pelk/exception.h"
#include "pelk/init.h"
#include "pelk/task_mutex.h"
#include "pelk/thread.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>

namespace pelk {

class thread_pool_thread;

struct thread_pool::state {
    std::atomic<int32_t> refs{1};
    // Plain, not recursive: the forking thread that took it can free it in
    // the child, where its thread id is another.
    std::mutex mutex;
    std::deque<task_callback> queue;        // guarded by mutex
    std::set<thread_pool_thread*> idle;     // guarded by mutex; lowest address first
    int32_t running = 0;                    // guarded by mutex
    // In a forked child, what only the parent can serve: its idle workers
    // and the tasks it had queued. Kept, never used, run or released. The
    // queue is made in a child that needs it: an empty set allocates
    // nothing, an empty deque does, and a fork copies every page written.
    std::set<thread_pool_thread*> forgotten;
    std::unique_ptr<std::deque<task_callback>> set_aside;
    int32_t max_workers;
    int64_t idle_timeout_ms;
    int32_t unused;

    state(int32_t max, int64_t timeout, int32_t u);
    // Tasks still queued when the last reference goes are discarded.
    ~state();

    void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    void post(const task_callback& task);
    // Under the mutex: hands the task to an idle worker, if there is one.
    bool hand_to_idle(const task_callback& task);
};

namespace {

// The pool whose task the calling thread runs, if any.
thread_local thread_pool::state* worker_of = nullptr;

// Every live pool, so that a fork finds each one free and the child's
// pools forget the workers only the parent has.
struct pool_registry {
    std::mutex& mutex = detail::pool_registry_mutex();
    std::set<thread_pool::state*> pools;  // guarded by mutex

    pool_registry() {
        static detail::fork_hooks hooks{&before_fork, &after_fork_parent, &after_fork_child};
        detail::set_pool_fork_hooks(&hooks);
    }

    static pool_registry& get() {
        // Never destroyed: detached workers may outlive statics.
        static pool_registry* r = new pool_registry;
        return *r;
    }
    static void before_fork() noexcept;
    static void after_fork_parent() noexcept;
    static void after_fork_child() noexcept;
};

} // namespace

thread_pool::state::state(int32_t max, int64_t timeout, int32_t u)
    : max_workers(max), idle_timeout_ms(std::max<int64_t>(timeout, 0)), unused(u) {
    pool_registry& r = pool_registry::get();
    std::lock_guard lock(r.mutex);
    r.pools.insert(this);
}

thread_pool::state::~state() {
    {
        pool_registry& r = pool_registry::get();
        std::lock_guard lock(r.mutex);
        r.pools.erase(this);
    }
    for (const task_callback& t : queue) t.discard();
}

// A post or a worker holding a pool's mutex at the fork would hold it in
// the child for good, and leave its lists half changed: the fork waits.
void pool_registry::before_fork() noexcept {
    pool_registry& r = get();
    r.mutex.lock();
    for (thread_pool::state* s : r.pools) s->mutex.lock();
}

void pool_registry::after_fork_parent() noexcept {
    pool_registry& r = get();
    for (thread_pool::state* s : r.pools) s->mutex.unlock();
    r.mutex.unlock();
}

namespace {
// Moves the parent's queued tasks out of the child's queue.
void set_aside_queued(thread_pool::state& s) noexcept {
    if (s.queue.empty()) return;
    try {
        if (!s.set_aside) s.set_aside = std::make_unique<std::deque<task_callback>>();
        if (s.set_aside->empty()) {
            s.set_aside->swap(s.queue);
        } else {
            s.set_aside->insert(s.set_aside->end(), s.queue.begin(), s.queue.end());
            s.queue.clear();
        }
    } catch (...) {
        // No memory to keep them: dropped unreleased, as the parent's work
        // must be; the child must not run them either way.
        s.queue.clear();
    }
}
} // namespace

// The child has the forking thread only: a task handed to an idle worker
// of the parent would wait for good, and a full count would queue every
// task. The parent's queued tasks are the parent's work: they stay there.
void pool_registry::after_fork_child() noexcept {
    pool_registry& r = get();
    for (thread_pool::state* s : r.pools) {
        s->forgotten.merge(s->idle);
        set_aside_queued(*s);
        s->running = worker_of == s ? 1 : 0;
        s->mutex.unlock();
    }
    r.mutex.unlock();
}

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
    worker_of = pool_;
    for (;;) {
        current_.run_and_release();
        {
            std::lock_guard lock(pool.mutex);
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
            std::lock_guard lock(pool.mutex);
            if (has_task_.load(std::memory_order_relaxed)) break;
            pool.idle.erase(this);
            --pool.running;
            return;
        }
    }
}

bool thread_pool::state::hand_to_idle(const task_callback& task) {
    if (idle.empty()) return false;
    thread_pool_thread* w = *idle.begin();
    idle.erase(idle.begin());
    w->hand_over(task);
    return true;
}

void thread_pool::state::post(const task_callback& task) {
    {
        std::lock_guard lock(mutex);
        if (hand_to_idle(task)) return;
        if (running >= max_workers) {
            queue.push_back(task);
            return;
        }
        ++running;  // for the worker started below
    }
    // Started with the pool let go: a failed start is reported, and the
    // report may wait for a thread of its own to start.
    try {
        std::unique_ptr<thread_pool_thread> w(new thread_pool_thread(this, task));
        w->start();
        (void)w.release();  // deletes itself when done
        return;
    } catch (...) {
    }
    // Logged and counted by the thread start; the task goes to a worker
    // that went idle meanwhile, or waits for the next worker that starts.
    std::lock_guard lock(mutex);
    --running;
    if (!hand_to_idle(task)) queue.push_back(task);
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
    std::lock_guard lock(state_->mutex);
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
