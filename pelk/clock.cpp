#include "pelk/clock.h"

#include "pelk/exception.h"
#include "pelk/init.h"
#include "pelk/mutex.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <sys/times.h>
#include <unistd.h>

namespace pelk {

namespace {

// Written by the runtime binding before any other thread runs.
// Each hook is read on every clock call from any thread and may be switched
// while threads run (binding, tests), so each is its own atomic.
struct atomic_hooks {
    std::atomic<detail::clock_fn> tick{nullptr};
    std::atomic<detail::clock_fn> clock{nullptr};
    std::atomic<detail::clock_fn> realtime{nullptr};
};
atomic_hooks hooks;

std::once_flag monotonic_probe;
bool monotonic_ok = false;

void probe_monotonic() {
    std::call_once(monotonic_probe, [] {
        timespec ts;
        monotonic_ok = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    });
}

// The tick origin; the times() fallback is used only without a monotonic clock.
struct time_source {
    bool monotonic = false;
    int64_t start_ns = 0;
    rec_mutex mutex;
    long ticks_per_second = 100;  // guarded by mutex (fallback only)
    clock_t last = 0;             // guarded by mutex
    int64_t accumulated = 0;      // guarded by mutex

    time_source() {
        monotonic = monotonic_clock_usable();
        if (monotonic) {
            start_ns = monotonic_ns();
        } else {
            const long t = sysconf(_SC_CLK_TCK);
            if (t > 0) ticks_per_second = t;
            tms buf;
            last = times(&buf);
        }
    }

    int64_t now() {
        if (monotonic) return (monotonic_ns() - start_ns) / 1000000;
        scoped_lock lock(mutex);
        tms buf;
        const clock_t t = times(&buf);
        accumulated += static_cast<int64_t>(t - last) * 1000 / ticks_per_second;
        last = t;
        return accumulated;
    }
};

// Lives until the process ends: timers may read it while statics are destroyed.
time_source& source() {
    static time_source* s = new time_source;
    return *s;
}

} // namespace

bool monotonic_clock_usable() {
    probe_monotonic();
    return monotonic_ok;
}

int64_t monotonic_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw error_in("clock_monotonic");
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t tick_ms() {
    if (const detail::clock_fn f = hooks.tick.load(std::memory_order_acquire)) return f();
    return source().now();
}

int64_t relative_time() {
    if (const detail::clock_fn f = hooks.tick.load(std::memory_order_acquire)) return f();
    if (detail::host_services_required()) throw error_in("relative_time");
    return source().now();
}

int64_t realtime_ms() {
    if (const detail::clock_fn f = hooks.realtime.load(std::memory_order_acquire)) return f();
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) throw error_in("clock_realtime");
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t clock_ms() {
    if (const detail::clock_fn f = hooks.clock.load(std::memory_order_acquire)) return f();
    return realtime_ms();
}

split_time split_ms(int64_t ms) { return {ms / 1000, ms % 1000}; }
split_time clock_seconds() { return split_ms(clock_ms()); }
split_time tick_seconds() { return split_ms(tick_ms()); }

void init_clock() {
    tzset();
    probe_monotonic();
}

void init_time_source() { source(); }

namespace detail {
void set_clock_hooks(const clock_hooks& h) {
    hooks.tick.store(h.tick, std::memory_order_release);
    hooks.clock.store(h.clock, std::memory_order_release);
    hooks.realtime.store(h.realtime, std::memory_order_release);
}
} // namespace detail

} // namespace pelk
