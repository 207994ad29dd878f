#include "pelk/thread.h"

#include "pelk/exception.h"
#include "pelk/logger.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

namespace pelk {

namespace {

constexpr size_t max_stack = 2097152;

std::atomic<detail::fork_hooks*> pool_hooks{nullptr};

struct thread_globals {
    rec_mutex mutex;  // orders start() against the first step of the new thread
    // The pools' registry lock. A fork writes both locks after it, and each
    // page written then is copied: side by side they cost one copy, not two.
    std::mutex pools;
    pthread_attr_t attr;
    int32_t local_errors = 0;

    thread_globals() {
        size_t stack = 0;
        if (pthread_attr_init(&attr) != 0) throw error_in("init_thread");
        if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
            pthread_attr_getstacksize(&attr, &stack) != 0 ||
            (stack > max_stack && pthread_attr_setstacksize(&attr, max_stack) != 0)) {
            pthread_attr_destroy(&attr);
            throw error_in("init_thread");
        }
        // One registration for the pools' mutexes and this one, so that a
        // fork takes them in the order a post does: pool, then start.
        pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
    }

    static void before_fork() noexcept;
    static void after_fork_parent() noexcept;
    static void after_fork_child() noexcept;
};

// Never destroyed: detached threads may still start while statics go away.
thread_globals& globals() {
    static thread_globals* g = new thread_globals;
    return *g;
}

std::atomic<int32_t*> error_counter{nullptr};
std::atomic<detail::thread_create_fn> create_fn{&pthread_create};

int32_t* errors() {
    int32_t* c = error_counter.load(std::memory_order_acquire);
    return c ? c : &globals().local_errors;
}

const logger& startup_log() {
    static const logger lg("thread startup");
    return lg;
}

} // namespace

thread::thread(bool delete_when_done, const std::string& name, int number)
    : delete_when_done_(delete_when_done) {
    if (!name.empty()) name_ = name + ":" + std::to_string(number);
}

thread::~thread() {
    try {
        done_.wait();
    } catch (...) {
    }
}

void thread::start() {
    thread_globals& g = globals();
    int rc = 0;
    std::exception_ptr failure;
    {
        scoped_lock lock(g.mutex);
        if (started_) throw error_in("detach");
        try {
            rc = create_fn.load()(&id_, &g.attr, &thread::entry, this);
            if (rc != 0) throw error_in("detach");
            started_ = true;
            done_.wait();
            return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Reported with the lock let go: the report may start the log's writer,
    // whose thread begins by taking that lock.
    if (rc != 0) startup_log().log_str("pthread_create failed: %1%", strerror_text(rc));
    const int32_t n = std::atomic_ref<int32_t>(*errors()).fetch_add(1) + 1;
    startup_log().log_int("error count: %1%", n);
    std::rethrow_exception(failure);
}

void thread::join() {
    done_.wait();
    done_.post();
}

void* thread::entry(void* p) noexcept {
    auto* self = static_cast<thread*>(p);
    {
        scoped_lock lock(globals().mutex);
    }
    self->run();
    const bool del = self->delete_when_done_;
    self->done_.post();
    if (del) delete self;
    return nullptr;
}

// The hooks the current fork's prepare handler ran, read back by its parent
// and child handlers: the first pool may be made, and the hooks set, while
// a fork runs its handlers, and those that follow must let go of what was
// taken, nothing more. Guarded by the start lock, which the fork holds from
// the write to the reads.
namespace {
detail::fork_hooks* hooks_at_fork = nullptr;
} // namespace

// A thread starting at the fork would leave the child this lock held by a
// thread it does not have: the fork waits for it, after the pools.
void thread_globals::before_fork() noexcept {
    detail::fork_hooks* h = pool_hooks.load(std::memory_order_acquire);
    if (h) h->before();
    try {
        globals().mutex.lock();
    } catch (...) {
    }
    hooks_at_fork = h;
}

void thread_globals::after_fork_parent() noexcept {
    detail::fork_hooks* h = std::exchange(hooks_at_fork, nullptr);
    try {
        globals().mutex.unlock();
    } catch (...) {
    }
    if (h) h->parent();
}

void thread_globals::after_fork_child() noexcept {
    detail::fork_hooks* h = std::exchange(hooks_at_fork, nullptr);
    globals().mutex.reset_in_child();
    if (h) h->child();
}

void init_thread() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    globals();
}

int32_t thread_error_count() { return std::atomic_ref<int32_t>(*errors()).load(); }

namespace detail {
void set_thread_error_counter(int32_t* counter) { error_counter.store(counter, std::memory_order_release); }
void set_thread_create(thread_create_fn fn) { create_fn.store(fn ? fn : &pthread_create); }
std::mutex& pool_registry_mutex() { return globals().pools; }

void set_pool_fork_hooks(fork_hooks* hooks) {
    pool_hooks.store(hooks, std::memory_order_release);
    globals();  // registers the fork handlers
}
} // namespace detail

} // namespace pelk
