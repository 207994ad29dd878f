/*
 * Implements the semaphore as a count guarded by a pthread mutex and condition variable, with
 * timed waits either against the monotonic clock or through repeated wall-clock deadlines. The
 * clock is fixed per semaphore at construction, from a shared never-freed condition attribute and
 * the test switch. init_sync also creates the optional process-wide recursive lock, racing threads
 * settling on a single instance.
 */
#include "pelk/semaphore.h"

#include "pelk/clock.h"
#include "pelk/exception.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sched.h>

namespace pelk {

namespace {

struct cond_config {
    pthread_condattr_t attr;
    bool monotonic = false;
    cond_config() {
        pthread_condattr_init(&attr);
        if (monotonic_clock_usable() && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0)
            monotonic = true;
    }
};

cond_config& config() {
    static cond_config* c = new cond_config;
    return *c;
}

std::atomic<bool> allow_monotonic{true};
std::atomic<rec_mutex*> process_lock{nullptr};

timespec deadline_after(clockid_t clock, int64_t ms) {
    timespec ts;
    clock_gettime(clock, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // ms % 1000 adds less than a second of nanoseconds, so one carry suffices: 5 s + 900,000,000
    // ns plus 250 ms gives 6 s + 150,000,000 ns.
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

// Unlocks a plain mutex on scope exit.
struct plain_lock {
    pthread_mutex_t* m;
    explicit plain_lock(pthread_mutex_t* mu) : m(mu) {
        if (pthread_mutex_lock(m) != 0) throw error_in("slock");
    }
    ~plain_lock() { pthread_mutex_unlock(m); }
};

} // namespace

semaphore::semaphore(int64_t /*maximum*/, int64_t initial) : count_(initial) {
    const cond_config& c = config();
    monotonic_ = c.monotonic && allow_monotonic.load(std::memory_order_relaxed);
    if (pthread_mutex_init(&mutex_, nullptr) != 0) throw error_in("semaphore");
    // The mutex is destroyed here because a constructor that throws never runs the destructor.
    if (pthread_cond_init(&cond_, monotonic_ ? &c.attr : nullptr) != 0) {
        pthread_mutex_destroy(&mutex_);
        throw error_in("semaphore");
    }
}

semaphore::~semaphore() {
    while (signalling_.load(std::memory_order_acquire) != 0) sched_yield();
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void semaphore::wait() {
    plain_lock lock(&mutex_);
    // Looping rechecks the count after a spurious wake-up or after another waiter took the unit
    // first.
    while (count_ <= 0) {
        if (pthread_cond_wait(&cond_, &mutex_) != 0) throw error_in("wait");
    }
    --count_;
}

void semaphore::post() {
    {
        plain_lock lock(&mutex_);
        ++count_;
        // Counted while still locked, so a waiter that takes this unit and then destroys the
        // semaphore waits for this signal to finish.
        signalling_.fetch_add(1, std::memory_order_relaxed);
    }
    // Signalled after unlocking so the woken thread does not block on the mutex.
    const int rc = pthread_cond_signal(&cond_);
    signalling_.fetch_sub(1, std::memory_order_release);
    if (rc != 0) throw error_in("post");
}

bool semaphore::wait_ms(int64_t ms) {
    return monotonic_ ? wait_monotonic(ms) : wait_wall(ms);
}

bool semaphore::wait_monotonic(int64_t ms) {
    // The deadline is absolute and taken once, so spurious wake-ups do not stretch the wait; a
    // negative ms becomes 0, which still takes a unit already present.
    const timespec deadline = deadline_after(CLOCK_MONOTONIC, ms < 0 ? 0 : ms);
    plain_lock lock(&mutex_);
    while (count_ <= 0) {
        const int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        if (rc == ETIMEDOUT) break;
        if (rc != 0) throw error_in("condm_");
    }
    // A unit that arrived together with the time-out is taken rather than left
    // behind for a waiter the signal may not have reached.
    if (count_ <= 0) return false;
    --count_;
    return true;
}

bool semaphore::wait_wall(int64_t ms) {
    const int64_t deadline = tick_ms() + ms;
    plain_lock lock(&mutex_);
    for (;;) {
        if (count_ > 0) {
            --count_;
            return true;
        }
        // Recomputed from tick_ms on every pass and turned into a fresh wall-clock deadline, so a
        // clock jump affects one wait at most: after 400 ms of a 1000 ms wait, the next deadline
        // lies 600 ms ahead.
        const int64_t remaining = deadline - tick_ms();
        if (remaining <= 0) return false;
        const timespec until = deadline_after(CLOCK_REALTIME, remaining);
        const int rc = pthread_cond_timedwait(&cond_, &mutex_, &until);
        if (rc != 0 && rc != ETIMEDOUT) throw error_in("cond_");
    }
}

void init_sync(bool create_local_lock) {
    config();
    if (create_local_lock && !process_lock.load()) {
        // Never freed: the host-side users may run until the process ends.
        rec_mutex* expected = nullptr;
        auto* m = new rec_mutex;
        if (!process_lock.compare_exchange_strong(expected, m)) delete m;
    }
}

rec_mutex* local_process_lock() { return process_lock.load(); }

namespace detail {
void set_monotonic_waits(bool on) { allow_monotonic.store(on); }
} // namespace detail

} // namespace pelk
