#pragma once
// Recursive mutex with scoped locking.

#include <pthread.h>

namespace pelk {

class rec_mutex {
public:
    rec_mutex();
    rec_mutex(const rec_mutex&) = delete;
    rec_mutex& operator=(const rec_mutex&) = delete;
    ~rec_mutex();

    void lock();
    void unlock();
    // For std::lock_guard and friends.
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    // In a forked child whose forking thread held it once at the fork: the
    // mutex free again. A recursive mutex names its owner by a thread id the
    // child's thread does not have, so it cannot be unlocked: it is made anew.
    void reset_in_child() noexcept;

private:
    pthread_mutex_t m_;
};

class scoped_lock {
public:
    explicit scoped_lock(rec_mutex& m) : m_(&m) { m.lock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;
    ~scoped_lock();
    // Releases early.
    void unlock();

private:
    friend class scoped_unlock;
    rec_mutex* m_;
};

// Releases a scoped_lock's mutex for its own lifetime.
class scoped_unlock {
public:
    explicit scoped_unlock(scoped_lock& lock);
    scoped_unlock(const scoped_unlock&) = delete;
    scoped_unlock& operator=(const scoped_unlock&) = delete;
    ~scoped_unlock();

private:
    rec_mutex* m_;
};

} // namespace pelk
