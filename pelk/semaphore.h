#pragma once
// Counting semaphore with timed waits, and the start-up of the sync globals.

#include "pelk/mutex.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace pelk {

class semaphore {
public:
    // The maximum is not enforced; callers pass 2147483647.
    semaphore(int64_t maximum, int64_t initial);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;
    virtual ~semaphore();

    virtual void wait();
    virtual void post();
    // True when a unit was taken before the time ran out.
    virtual bool wait_ms(int64_t ms);
    virtual bool wait_s(int64_t seconds) { return wait_ms(seconds * 1000); }

private:
    bool wait_monotonic(int64_t ms);
    bool wait_wall(int64_t ms);

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool monotonic_;  // cond_ waits on CLOCK_MONOTONIC
    int64_t count_;   // guarded by mutex_
    // Posts that released the mutex and have not finished signalling; the
    // destructor waits for them, as a woken waiter may destroy the semaphore.
    std::atomic<int32_t> signalling_{0};
};

// Start-up: condition variables wait on the monotonic clock when it is usable;
// with create_local_lock the local process-wide lock is created (the host gave none).
void init_sync(bool create_local_lock);
// The local process-wide lock; null until init_sync created it.
rec_mutex* local_process_lock();

namespace detail {
// Tests: semaphores created afterwards use wall-clock timed waits when false.
void set_monotonic_waits(bool on);
} // namespace detail

} // namespace pelk
