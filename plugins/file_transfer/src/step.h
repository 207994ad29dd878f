#pragma once
// A transfer's steps that wait for an answer (of the host, its user or the
// peer) without holding a thread: such a step is a coroutine. Awaiting a
// step runs it at once, on the awaiting thread; when it ends it resumes its
// awaiter. A step started with start() owns itself and goes at its end.

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace ft {

template <typename T = void>
class step;

namespace step_detail {

struct promise_base {
    std::coroutine_handle<> awaiter;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct final_awaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            const std::coroutine_handle<> next = h.promise().awaiter;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct promise : promise_base {
    std::optional<T> value;
    step<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct promise<void> : promise_base {
    step<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

// The frame that drives a started step; it goes when the step has ended.
struct detached {
    struct promise_type {
        detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

} // namespace step_detail

template <typename T>
class [[nodiscard]] step {
public:
    using promise_type = step_detail::promise<T>;

    explicit step(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
    step(step&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    step(const step&) = delete;
    step& operator=(const step&) = delete;
    step& operator=(step&&) = delete;
    ~step() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        h_.promise().awaiter = awaiter;
        return h_;
    }
    T await_resume() {
        auto& p = h_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

private:
    std::coroutine_handle<promise_type> h_;
};

template <typename T>
step<T> step_detail::promise<T>::get_return_object() noexcept {
    return step<T>(std::coroutine_handle<promise<T>>::from_promise(*this));
}

inline step<void> step_detail::promise<void>::get_return_object() noexcept {
    return step<void>(std::coroutine_handle<promise<void>>::from_promise(*this));
}

// Runs s until it first waits; what it throws goes to failed.
step_detail::detached start(step<> s, std::function<void(std::exception_ptr)> failed);

} // namespace ft
