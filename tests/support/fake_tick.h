#pragma once
// A stand-in millisecond tick for tests that drive timers by hand.
//
// The clock hook is installed once, before any thread starts (the hooks are
// plain globals that other threads read). While switched off the hook
// follows real milliseconds; while on, only advance() moves it, and each
// advance wakes the timer thread so due timers fire.

#include "pelk/clock.h"
#include "pelk/timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace test_support::fake_tick {

inline std::atomic<int64_t> now{0};
inline std::atomic<bool> on{false};

inline int64_t real_ms() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count();
}
inline int64_t read() { return on.load() ? now.load() : real_ms(); }

struct hook_installer {
    hook_installer() { pelk::detail::set_clock_hooks({&read, nullptr, nullptr}); }
};
inline hook_installer install_hook;

// Freezes the tick at the current real time.
inline void start() {
    now = real_ms();
    on = true;
}
// Back to real time; timers waiting on the frozen tick are woken.
inline void stop() {
    on = false;
    pelk::detail::wake_timers();
}
inline void advance(int64_t ms) {
    now += ms;
    pelk::detail::wake_timers();
}

// Switches the fake tick on for one scope.
struct scope {
    scope() { start(); }
    ~scope() { stop(); }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
};

}  // namespace test_support::fake_tick
