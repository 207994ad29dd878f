#include "pelk/mutex.h"

#include "pelk/exception.h"

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#define PELK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELK_TSAN 1
#endif
#endif

namespace pelk {

namespace {
// One attribute object shared by every recursive mutex.
const pthread_mutexattr_t& recursive_attr() {
    static pthread_mutexattr_t attr = [] {
        pthread_mutexattr_t a;
        if (pthread_mutexattr_init(&a) != 0 ||
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) != 0)
            std::abort();
        return a;
    }();
    return attr;
}
} // namespace

rec_mutex::rec_mutex() {
    if (pthread_mutex_init(&m_, &recursive_attr()) != 0) throw error_in("rec_mutex");
}

rec_mutex::~rec_mutex() { pthread_mutex_destroy(&m_); }

void rec_mutex::reset_in_child() noexcept {
#ifdef PELK_TSAN
    // In a child of a process of one thread the race detector still counts
    // the forking thread's hold; in a child of several it watches no call.
    // The call it watches fits both views, and the system refuses it (the
    // owner is the parent's thread). An annotation acted in both: false
    // reports.
    (void)pthread_mutex_unlock(&m_);
#endif
    pthread_mutex_init(&m_, &recursive_attr());
}

void rec_mutex::lock() {
    if (pthread_mutex_lock(&m_) != 0) throw error_in("lock");
}

void rec_mutex::unlock() {
    if (pthread_mutex_unlock(&m_) != 0) throw error_in("unlock");
}

scoped_lock::~scoped_lock() {
    if (m_) {
        try {
            m_->unlock();
        } catch (...) {
        }
    }
}

void scoped_lock::unlock() {
    if (rec_mutex* m = m_) {
        m_ = nullptr;
        m->unlock();
    }
}

scoped_unlock::scoped_unlock(scoped_lock& lock) : m_(lock.m_) {
    if (m_) m_->unlock();
}

scoped_unlock::~scoped_unlock() {
    if (m_) {
        try {
            m_->lock();
        } catch (...) {
        }
    }
}

} // namespace pelk
