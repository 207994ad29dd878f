/*
 * Implements the non-template parts of futures and the reference handling of ptask_void. A state
 * keeps its waiters sorted by task pointer under its mutex. Completion swaps them out under the
 * lock and calls them after the lock is released. wait_settled blocks its caller by registering a
 * semaphore as one more waiter. A ptask_void runs when its last reference is released: inline
 * without a scheduler, or posted to the scheduler.
 */
#include "pelk/fut.h"

#include "pelk/ptask.h"
#include "pelk/semaphore.h"

#include <algorithm>

namespace pelk {

const exception& fut_not_set() {
    // Allocated and never freed, so the exception stays usable during static destruction.
    static const exception* e = new exception("fut not set");
    return *e;
}

namespace detail {

namespace {
bool by_task(const fut_waiter& w, void* task) { return w.task < task; }

void post_semaphore(void* s) { static_cast<semaphore*>(s)->post(); }
void post_semaphore_failed(void* s, const char*) { static_cast<semaphore*>(s)->post(); }
} // namespace

fut_state_base::~fut_state_base() = default;

// A task already present is refused, so add_waiter takes no second reference for it. The insertion
// point keeps the order that lower_bound relies on.
bool fut_state_base::insert_waiter_locked(const fut_waiter& w) {
    auto it = std::lower_bound(waiters_.begin(), waiters_.end(), w.task, by_task);
    if (it != waiters_.end() && it->task == w.task) return false;
    waiters_.insert(it, w);
    return true;
}

bool fut_state_base::erase_waiter(void* task) {
    scoped_lock lock(mutex_);
    // After completion the waiters have been swapped out and are being, or have been, told; false
    // lets the caller know its callback will still arrive.
    if (state_ != pending) return false;
    auto it = std::lower_bound(waiters_.begin(), waiters_.end(), task, by_task);
    if (it == waiters_.end() || it->task != task) return false;
    waiters_.erase(it);
    return true;
}

// Each call is guarded so one throwing waiter does not stop the rest.
void fut_state_base::notify_value(const fut_waiters& waiters) noexcept {
    for (const fut_waiter& w : waiters) {
        try {
            w.value_fn(w.task);
        } catch (...) {
        }
    }
}

bool fut_state_base::set_exception(const exception& e) {
    fut_waiters taken;
    // The copy is made outside the lock, and the waiters get the copy's text after the lock is
    // released.
    exception copy(e);
    {
        scoped_lock lock(mutex_);
        if (state_ != pending) return false;
        error_.emplace(copy);
        taken.swap(waiters_);
        state_ = failed;
    }
    for (const fut_waiter& w : taken) {
        try {
            w.failure_fn(w.task, copy.what());
        } catch (...) {
        }
    }
    return true;
}

void fut_state_base::abandon() noexcept {
    fut_waiters taken;
    try {
        scoped_lock lock(mutex_);
        // Only a pending future has waiters to abandon. Semaphore waiters carry no abandon_fn and
        // are skipped below.
        if (state_ == pending) taken.swap(waiters_);
    } catch (...) {
    }
    for (const fut_waiter& w : taken) {
        try {
            if (w.abandon_fn) w.abandon_fn(w.task);
        } catch (...) {
        }
    }
}

std::optional<exception> fut_state_base::failed_exception() {
    scoped_lock lock(mutex_);
    if (state_ == failed) return error_;
    return std::nullopt;
}

int32_t fut_state_base::current_state() {
    scoped_lock lock(mutex_);
    return state_;
}

void fut_state_base::check_value_locked() const {
    if (state_ == value_set) return;
    if (state_ == failed) throw exception(*error_);
    throw exception(fut_not_set());
}

void fut_state_base::add_waiter(ptask_void* task, ptask_inputs_guard* guard) {
    scoped_lock lock(mutex_);
    if (state_ == pending) {
        // The reference is taken only when the task was inserted. On a value the task is released;
        // on failure its inputs are detached first; on abandonment it is discarded without
        // running. An already set value needs no waiter.
        if (insert_waiter_locked({task, &ptask_void::release_fn, &ptask_void::input_ready_fn, &ptask_void::abandon_fn}))
            task->add_ref();
    } else if (state_ == failed && guard) {
        guard->input_failed = true;
    }
}

void fut_state_base::remove_waiter(ptask_void* task) {
    // Releases the reference from add_waiter only when this call removed the task, so a completion
    // racing with it cannot release twice.
    if (erase_waiter(task)) task->release();
}

void fut_state_base::wait_settled(int64_t timeout_ms, bool fail_on_timeout) {
    semaphore done(2147483647, 0);
    {
        scoped_lock lock(mutex_);
        if (state_ != pending) {
            check_value_locked();
            return;
        }
        // Registered under the same lock as the state check, so a completion cannot slip in
        // between.
        insert_waiter_locked({&done, &post_semaphore, &post_semaphore_failed, nullptr});
    }
    bool woken = true;
    if (timeout_ms < 0)
        done.wait();
    else
        woken = done.wait_ms(timeout_ms);
    if (!woken) {
        if (fail_on_timeout) {
            // Our own waiter is told at once; the failure is thrown below.
            if (!set_exception(exception::init_timeout())) done.wait();
        } else {
            if (erase_waiter(&done)) throw exception::init_timeout();
            // Completed meanwhile: the completer is about to post; the
            // semaphore must outlive that call.
            done.wait();
        }
    }
    scoped_lock lock(mutex_);
    check_value_locked();
}

} // namespace detail

void ptask_void::run_thunk(void* task) {
    try {
        static_cast<ptask_void*>(task)->run();
    } catch (...) {
    }
}

void ptask_void::delete_thunk(void* task) { delete static_cast<ptask_void*>(task); }

void ptask_void::release() noexcept {
    // The last reference runs the task. Inputs each hold one, so a task runs once its last input
    // is ready.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!scheduler_) {
        task_callback{&run_thunk, &delete_thunk, this}.run_and_release();
        return;
    }
    try {
        scheduler_.post({&run_thunk, &delete_thunk, this});
    } catch (...) {
        // Not taken: discarded unrun, its result stays pending.
        delete this;
    }
}

void ptask_void::discard_ref() noexcept {
    // Deletes without running, which is how an abandoned input ends the task.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ptask_void::release_fn(void* task) noexcept { static_cast<ptask_void*>(task)->release(); }

void ptask_void::input_ready_fn(void* task, const char*) noexcept {
    auto* t = static_cast<ptask_void*>(task);
    try {
        t->detach_inputs();
    } catch (...) {
    }
    t->release();
}

void ptask_void::abandon_fn(void* task) noexcept {
    auto* t = static_cast<ptask_void*>(task);
    try {
        t->detach_inputs();
    } catch (...) {
    }
    t->discard_ref();
}

} // namespace pelk
