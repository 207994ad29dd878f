#pragma once
// The sender's pacing numbers: the window, acknowledgement countdown and
// chunk size that follow from the measured link rate and the rate limit, and
// the limiter's sleep.

#include <cstdint>

namespace ft {

// Windows are kept well inside 32 bits: a fast link still asks for
// acknowledgements instead of wrapping negative and flooding the channel.
// A receiver keeps what arrives while it waits for its user or its disk,
// and bounds it above what this lets through (transfer_impl.h); 8 MiB still
// fills a link of 40 MB/s at 100 ms of round trip.
inline constexpr int64_t max_window = 8 * 1024 * 1024;

struct window_values {
    int32_t window;
    int32_t ack_countdown;
    int64_t chunk_size;
};

// rate: the wire meter's interval rate in bytes per ms; limit: the rate limit
// (0 or below: none), read in the same unit.
window_values compute_window(int64_t rate, int64_t limit);

// Milliseconds to sleep for the limiter's estimate (0: no sleep), at most 900.
int64_t limiter_sleep_ms(int64_t estimate);

// What a data packet does to the countdown: whether it asks for an
// acknowledgement (built: its size before the flag, wire id and type), and
// the countdown after it (whole: the complete packet's size).
struct ack_decision {
    bool ask;
    int32_t countdown;
};
ack_decision ack_rule(int32_t countdown, int64_t built, int64_t whole);

} // namespace ft
