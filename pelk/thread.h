#pragma once
// Detached threads that run one operation and can be waited for.

#include "pelk/semaphore.h"

#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

namespace pelk {

class thread {
public:
    // An empty name stays empty; otherwise the name is name + ":" + number.
    thread(bool delete_when_done, const std::string& name, int number);
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    // Blocks until a started run has returned. Subclasses whose run uses their
    // own members must call join() in their destructor, before those go.
    virtual ~thread();

    // Starts once; a second call throws error_in("detach").
    void start();
    // Returns once run has finished; may be called repeatedly.
    void join();
    const std::string& name() const { return name_; }

protected:
    virtual void run() = 0;

private:
    static void* entry(void* self) noexcept;

    std::string name_;
    semaphore done_{2147483647, 1};
    bool delete_when_done_;
    bool started_ = false;  // guarded by the global thread mutex
    pthread_t id_{};
};

// Start-up: creates the thread globals; error_in("init_thread") when the
// thread attributes cannot be set up. Otherwise they are made on first use.
void init_thread();
// Failed thread starts (the host's counter when it gave one).
int32_t thread_error_count();

namespace detail {
// The host's counter of failed thread starts; null restores the local one.
void set_thread_error_counter(int32_t* counter);
// Tests: replaces pthread_create; null restores it.
using thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_create(thread_create_fn fn);
// The thread pools' fork handlers. A fork runs before() and then takes the
// thread-start lock; after it, lets the lock go (the child makes it anew)
// and runs parent() or child() if that fork ran before(): hooks set while a
// fork runs its handlers take part from the next one. The hooks live until
// the process ends.
struct fork_hooks {
    void (*before)() noexcept;
    void (*parent)() noexcept;
    void (*child)() noexcept;
};
void set_pool_fork_hooks(fork_hooks* hooks);
// The lock of the pools' registry, which the pools' fork handlers take.
std::mutex& pool_registry_mutex();
} // namespace detail

} // namespace pelk
