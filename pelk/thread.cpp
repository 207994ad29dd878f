#include "pelk/thread.h"

#include "pelk/exception.h"
#include "pelk/logger.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace pelk {

namespace {

constexpr size_t max_stack = 2097152;

struct thread_globals {
    rec_mutex mutex;  // orders start() against the first step of the new thread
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
    }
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
    scoped_lock lock(g.mutex);
    if (started_) throw error_in("detach");
    try {
        const int rc = create_fn.load()(&id_, &g.attr, &thread::entry, this);
        if (rc != 0) {
            startup_log().log_str("pthread_create failed: %1%", strerror_text(rc));
            throw error_in("detach");
        }
        started_ = true;
        done_.wait();
    } catch (...) {
        const int32_t n = std::atomic_ref<int32_t>(*errors()).fetch_add(1) + 1;
        startup_log().log_int("error count: %1%", n);
        throw;
    }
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

void init_thread() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    globals();
}

int32_t thread_error_count() { return std::atomic_ref<int32_t>(*errors()).load(); }

namespace detail {
void set_thread_error_counter(int32_t* counter) { error_counter.store(counter, std::memory_order_release); }
void set_thread_create(thread_create_fn fn) { create_fn.store(fn ? fn : &pthread_create); }
} // namespace detail

} // namespace pelk
