#pragma once
// Millisecond tick source and wall clocks.

#include <cstdint>

namespace pelk {

// Monotonic milliseconds since the time source was created.
int64_t tick_ms();
// The host's millisecond tick. Like tick_ms, except that a copy requiring
// the host's services has no local clock: without the host's tick it throws
// error_in("relative_time").
int64_t relative_time();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();
// Milliseconds since the epoch.
int64_t realtime_ms();
// The clock used for time stamps.
int64_t clock_ms();

struct split_time {
    int64_t seconds;
    int64_t milliseconds;
};
split_time split_ms(int64_t ms);
split_time clock_seconds();
split_time tick_seconds();

// Start-up: tzset and probe the monotonic clock.
void init_clock();
// Start-up: fixes the tick origin (otherwise fixed on first use).
void init_time_source();
// Whether CLOCK_MONOTONIC can be read (probed on first use when init_clock did not run).
bool monotonic_clock_usable();

namespace detail {
// Host clock functions; null means the local clock. The runtime binding sets them.
using clock_fn = int64_t (*)();
struct clock_hooks {
    clock_fn tick = nullptr;      // millisecond tick
    clock_fn clock = nullptr;     // time-stamp clock
    clock_fn realtime = nullptr;  // wall clock
};
void set_clock_hooks(const clock_hooks& hooks);
} // namespace detail

} // namespace pelk
