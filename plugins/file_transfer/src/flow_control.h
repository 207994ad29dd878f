#pragma once
// The sender's pacing numbers: the window, acknowledgement countdown and
// chunk size that follow from the measured link rate and the rate limit, and
// the limiter's sleep.

#include <cstdint>

namespace ft {

// Windows are kept well inside 32 bits: a fast link still asks for
// acknowledgements instead of wrapping negative and flooding the channel.
// 64 MiB fills a link of about 300 MB/s at 100 ms of round trip. What the
// receiver keeps is bounded by its pacing, not by this: it takes no more
// from the link while its waiting budget is full, and a sender sends at
// most a part of it past a file header not yet answered (transfer_impl.h).
inline constexpr int64_t max_window = 64 * 1024 * 1024;
// A window above this goes only over a link whose round trip asks for it:
// a receiver of an older version bounds what waits for its steps a little
// above what such a window lets through, and takes all that comes, so a
// short link, which 8 MiB fills at hundreds of MB/s, never sends it more.
inline constexpr int64_t short_link_window = 8 * 1024 * 1024;
inline constexpr int64_t long_round_trip_ms = 10;

struct window_values {
    int32_t window;
    int32_t ack_countdown;
    int64_t chunk_size;
};

// rate: the wire meter's interval rate in bytes per ms; limit: the rate limit
// (0 or below: none), read in the same unit; round_trip: the link's own
// round trip in ms, without the receiver's time (below 0: not known, taken
// as short).
window_values compute_window(int64_t rate, int64_t limit, int64_t round_trip);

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
