#pragma once
// Task objects: a function (or a member function of a counted object) bound to
// its arguments, posted once every future argument is ready, delivering its
// result through a future.

#include "pelk/executor.h"
#include "pelk/fut.h"
#include "pelk/refc.h"

#include <atomic>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelk {

class ptask_void {
public:
    explicit ptask_void(scheduler s) : scheduler_(s) {}
    ptask_void(const ptask_void&) = delete;
    ptask_void& operator=(const ptask_void&) = delete;

    // Stops waiting for the arguments still pending.
    virtual void detach_inputs() {}
    virtual void run() = 0;
    virtual ~ptask_void() = default;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // The last reference posts the task to its scheduler.
    void release() noexcept;
    // The last reference destroys the task without running it.
    void discard_ref() noexcept;

    // Waiter functions of tasks waiting on a future.
    static void release_fn(void* task) noexcept;
    static void input_ready_fn(void* task, const char* text) noexcept;
    static void abandon_fn(void* task) noexcept;

private:
    static void run_thunk(void* task);
    static void delete_thunk(void* task);

    std::atomic<int32_t> refs_{1};
    scheduler scheduler_;
};

// Used while a new task subscribes to its future arguments.
struct ptask_inputs_guard {
    ptask_void* task;
    bool input_failed = false;

    explicit ptask_inputs_guard(ptask_void* t) : task(t) {}
    ptask_inputs_guard(const ptask_inputs_guard&) = delete;
    ptask_inputs_guard& operator=(const ptask_inputs_guard&) = delete;
    ~ptask_inputs_guard() {
        if (!input_failed) return;
        try {
            task->detach_inputs();
        } catch (...) {
        }
    }
};

template <typename R>
class ptask : public ptask_void {
public:
    explicit ptask(scheduler s) : ptask_void(s) {}

    // A handle on the result; drops the caller's reference (which may post the task).
    fut<R> detach_fut() {
        fut<R> f = result_;
        release();
        return f;
    }

protected:
    template <typename T>
    bool forward_arg_failure(const fut_arg<T>& arg) {
        if (auto e = arg.failed_exception()) {
            result_.set_exception(*e);
            return true;
        }
        return false;
    }

    fut<R> result_;
};

namespace detail {

template <typename T>
struct stored_arg {
    using type = T;
};
template <typename T>
struct stored_arg<fut<T>> {
    using type = fut_arg<T>;
};
template <typename A>
using stored_arg_t = typename stored_arg<std::decay_t<A>>::type;

template <typename S>
struct arg_value {
    using type = S&&;
    static S&& take(S& s) { return std::move(s); }
    static bool is_future() { return false; }
};
template <typename T>
struct arg_value<fut_arg<T>> {
    using type = T;
    static T take(fut_arg<T>& f) { return f.get(); }
};

template <typename R>
using task_value_t = std::conditional_t<std::is_void_v<R>, int, R>;

template <typename Fn, typename... S>
using call_result_t = std::invoke_result_t<Fn&, typename arg_value<S>::type...>;

template <typename>
inline constexpr bool is_fut_arg = false;
template <typename T>
inline constexpr bool is_fut_arg<fut_arg<T>> = true;

} // namespace detail

// Calls fn with its stored arguments; fut arguments pass their values.
template <typename Fn, typename... S>
class pcalltask final : public ptask<detail::task_value_t<detail::call_result_t<Fn, S...>>> {
    using R = detail::call_result_t<Fn, S...>;
    using base = ptask<detail::task_value_t<R>>;

public:
    template <typename... A>
    pcalltask(scheduler s, Fn fn, A&&... args) : base(s), fn_(std::move(fn)), args_(std::forward<A>(args)...) {
        ptask_inputs_guard guard(this);
        std::apply([&](auto&... a) { (subscribe(a, guard), ...); }, args_);
    }

    void detach_inputs() override {
        std::apply([&](auto&... a) { (unsubscribe(a), ...); }, args_);
    }

    void run() override {
        const bool failed = std::apply([&](auto&... a) { return (forwards_failure(a) || ...); }, args_);
        if (failed) return;
        try {
            if constexpr (std::is_void_v<R>) {
                call();
                this->result_.set_value(1);
            } else {
                this->result_.set_value(call());
            }
        } catch (const exception& e) {
            this->result_.set_exception(e);
        } catch (...) {
            this->result_.set_exception(exception());
        }
    }

private:
    R call() {
        return std::apply([&](auto&... a) -> R { return std::invoke(fn_, detail::arg_value<std::decay_t<decltype(a)>>::take(a)...); },
                          args_);
    }
    template <typename X>
    void subscribe(X& a, ptask_inputs_guard& guard) {
        if constexpr (detail::is_fut_arg<X>) a.add_waiter(this, &guard);
    }
    template <typename X>
    void unsubscribe(X& a) {
        if constexpr (detail::is_fut_arg<X>) a.remove_waiter(this);
    }
    template <typename X>
    bool forwards_failure(X& a) {
        if constexpr (detail::is_fut_arg<X>)
            return this->forward_arg_failure(a);
        else
            return false;
    }

    Fn fn_;
    std::tuple<S...> args_;
};

namespace detail {

// A member function on a counted object, kept alive until the task goes.
template <typename T, typename M>
struct member_call {
    refc_obj<T> object;
    M method;
    template <typename... X>
    decltype(auto) operator()(X&&... x) {
        return std::invoke(method, object.get(), std::forward<X>(x)...);
    }
};

// An int function whose result value carries its int or what it threw.
template <typename Fn>
struct catch_call {
    Fn fn;
    template <typename... X>
    std::variant<int, exception> operator()(X&&... x) {
        try {
            return std::invoke(fn, std::forward<X>(x)...);
        } catch (const exception& e) {
            return e;
        } catch (...) {
            return exception();
        }
    }
};

} // namespace detail

template <typename T, typename M, typename... S>
using pcallmtask = pcalltask<detail::member_call<T, M>, S...>;
template <typename Fn, typename... S>
using pcatchtask = pcalltask<detail::catch_call<Fn>, S...>;
using catch_result = std::variant<int, exception>;

// Builds the task on s, binds the arguments and returns its result.
template <typename Fn, typename... A>
auto pcall(scheduler s, Fn fn, A&&... args) {
    auto* t = new pcalltask<Fn, detail::stored_arg_t<A>...>(s, std::move(fn), std::forward<A>(args)...);
    return t->detach_fut();
}

template <typename T, typename M, typename... A>
auto pcallm(scheduler s, refc_obj<T> object, M method, A&&... args) {
    auto* t = new pcallmtask<T, M, detail::stored_arg_t<A>...>(
        s, detail::member_call<T, M>{std::move(object), method}, std::forward<A>(args)...);
    return t->detach_fut();
}

template <typename Fn, typename... A>
auto pcatch(scheduler s, Fn fn, A&&... args) {
    auto* t = new pcatchtask<Fn, detail::stored_arg_t<A>...>(s, detail::catch_call<Fn>{std::move(fn)},
                                                             std::forward<A>(args)...);
    return t->detach_fut();
}

inline fut<bool> post_bool_call(scheduler s, bool (*fn)()) { return pcall(s, fn); }

// Runs fn once f holds its value or its failure, on the thread that completes
// it. A future whose producer went away unanswered still gets fn called, with
// the future still pending, so nobody waits on it for ever.
template <typename T>
using settled_fn = std::function<void(const fut_arg<T>& future)>;

namespace detail {

template <typename T>
class settled_task final : public ptask_void {
public:
    settled_task(const fut<T>& f, settled_fn<T> fn) : ptask_void(inline_scheduler()), future_(f), fn_(std::move(fn)) {
        ptask_inputs_guard guard(this);
        future_.add_waiter(this, &guard);
    }
    ~settled_task() override {
        if (!ran_) call();
    }
    void detach_inputs() override { future_.remove_waiter(this); }
    void run() override { call(); }

private:
    void call() noexcept {
        ran_ = true;
        try {
            fn_(future_);
        } catch (...) {
        }
    }
    fut_arg<T> future_;
    settled_fn<T> fn_;
    bool ran_ = false;
};

} // namespace detail

template <typename T>
void when_settled(const fut<T>& f, settled_fn<T> fn) {
    (new detail::settled_task<T>(f, std::move(fn)))->release();
}

} // namespace pelk
