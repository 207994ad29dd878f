#pragma once
// Futures: a value or a failure delivered once, with waiters told after the
// state's mutex is released.

#include "pelk/exception.h"
#include "pelk/mutex.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pelk {

class ptask_void;
struct ptask_inputs_guard;

struct fut_waiter {
    void* task = nullptr;  // task or context
    void (*value_fn)(void* task) = nullptr;
    void (*failure_fn)(void* task, const char* text) = nullptr;
    // Called instead of either when the last handle able to complete the
    // future goes while it is pending; null for waiters that need no notice.
    void (*abandon_fn)(void* task) = nullptr;
};

// Ordered by task pointer, without duplicates.
using fut_waiters = std::vector<fut_waiter>;

// The exception a pending future's get throws.
const exception& fut_not_set();

namespace detail {

// Every handle holds a reference; "handles" are the references that can still
// complete the future. Call tasks hold their future arguments as inputs only,
// so a future whose producer went away without completing it releases the
// tasks waiting on it instead of keeping them (and itself) alive in a cycle.
class fut_state_base {
public:
    enum : int32_t { emptied = 0, pending = 1, failed = 2, value_set = 3 };

    fut_state_base(const fut_state_base&) = delete;
    fut_state_base& operator=(const fut_state_base&) = delete;

    void add_handle() noexcept {
        handles_.fetch_add(1, std::memory_order_relaxed);
        refs_.fetch_add(1, std::memory_order_relaxed);
    }
    void drop_handle() noexcept {
        if (handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) abandon();
        drop_ref();
    }
    void add_input() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void drop_input() noexcept { drop_ref(); }

    bool set_exception(const exception& e);
    std::optional<exception> failed_exception();
    int32_t current_state();
    void add_waiter(ptask_void* task, ptask_inputs_guard* guard);
    void remove_waiter(ptask_void* task);
    // Returns once the future holds a value; throws its failure, or "/timeout".
    void wait_settled(int64_t timeout_ms, bool fail_on_timeout);
    // Throws the failure, or fut_not_set when pending; returns when a value is set.
    void check_value_locked() const;

protected:
    fut_state_base() = default;
    virtual ~fut_state_base();

    // Completes with the value stored by store; false when already complete.
    template <typename Store>
    bool complete_with_value(Store&& store) {
        fut_waiters taken;
        {
            scoped_lock lock(mutex_);
            if (state_ != pending) return false;
            store();
            taken.swap(waiters_);
            state_ = value_set;
        }
        notify_value(taken);
        return true;
    }

    rec_mutex mutex_;

private:
    void drop_ref() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void abandon() noexcept;
    bool insert_waiter_locked(const fut_waiter& w);
    bool erase_waiter(void* task);
    static void notify_value(const fut_waiters& waiters) noexcept;

    std::atomic<int32_t> refs_{1};
    std::atomic<int32_t> handles_{1};
    int32_t state_ = pending;          // guarded by mutex_
    fut_waiters waiters_;              // guarded by mutex_; pending only
    std::optional<exception> error_;   // guarded by mutex_; failed only
};

template <typename T>
class fut_state final : public detail::fut_state_base {
public:
    fut_state() = default;

    bool set(T v) {
        return complete_with_value([&] { value_.emplace(std::move(v)); });
    }
    T value() {
        scoped_lock lock(mutex_);
        check_value_locked();
        return *value_;
    }

private:
    ~fut_state() override = default;
    std::optional<T> value_;  // guarded by mutex_
};

} // namespace detail

template <typename T>
class fut_arg;

template <typename T>
class fut {
public:
    using value_type = T;

    fut() : s_(new detail::fut_state<T>) {}
    fut(const fut& o) noexcept : s_(o.s_) { s_->add_handle(); }
    fut(fut&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    fut& operator=(fut o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~fut() {
        if (s_) s_->drop_handle();
    }

    // A second completion throws "fut already set" when asked, else does nothing.
    void set_value(T v, bool throw_if_set = false) {
        if (!s_->set(std::move(v)) && throw_if_set) throw exception("fut already set");
    }
    // False when the future was already complete.
    bool set_exception(const exception& e) { return s_->set_exception(e); }
    // The value; throws the failure, or "fut not set" while pending.
    T get() const { return s_->value(); }
    // Waits at most timeout_ms (negative: without limit). On time-out throws
    // "/timeout"; with fail_on_timeout the future itself fails with it first.
    T wait(int64_t timeout_ms, bool fail_on_timeout) const {
        s_->wait_settled(timeout_ms, fail_on_timeout);
        return s_->value();
    }
    void add_waiter(ptask_void* task, ptask_inputs_guard* guard = nullptr) const { s_->add_waiter(task, guard); }
    void remove_waiter(ptask_void* task) const { s_->remove_waiter(task); }
    std::optional<exception> failed_exception() const { return s_->failed_exception(); }
    bool is_pending() const { return s_->current_state() == detail::fut_state_base::pending; }
    bool has_value() const { return s_->current_state() == detail::fut_state_base::value_set; }
    bool has_failed() const { return s_->current_state() == detail::fut_state_base::failed; }

private:
    friend class fut_arg<T>;
    detail::fut_state<T>* s_;
};

// A future held as a task's argument: it reads the future but does not count
// as a handle that could still complete it.
template <typename T>
class fut_arg {
public:
    fut_arg(const fut<T>& f) noexcept : s_(f.s_) { s_->add_input(); }  // NOLINT: implicit by design
    fut_arg(const fut_arg& o) noexcept : s_(o.s_) { s_->add_input(); }
    fut_arg& operator=(const fut_arg&) = delete;
    ~fut_arg() { s_->drop_input(); }

    T get() const { return s_->value(); }
    void add_waiter(ptask_void* task, ptask_inputs_guard* guard) const { s_->add_waiter(task, guard); }
    void remove_waiter(ptask_void* task) const { s_->remove_waiter(task); }
    std::optional<exception> failed_exception() const { return s_->failed_exception(); }

private:
    detail::fut_state<T>* s_;
};

} // namespace pelk
