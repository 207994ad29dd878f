/*
 * Pure arithmetic with no state: the pacing window, the limiter's sleep and the acknowledgement
 * countdown.
 */
#include "plugins/file_transfer/src/flow_control.h"

#include <algorithm>

namespace ft {

window_values compute_window(int64_t rate, int64_t limit, int64_t round_trip) {
    // Example: rate 10 with no limit gives base 10, a window of 16640, an ack countdown of 8320
    // and a chunk of 16640/50=332. Rate 1000 gives a window of 1664000, above 819249, so the chunk
    // is 16384.
    const int64_t r = std::max<int64_t>(rate, 10);
    const int64_t base = (limit > 0 && limit < r) ? limit : r;
    const int64_t cap = round_trip >= long_round_trip_ms ? max_window : short_link_window;
    // 64-bit product, clamped: the window must stay a positive 32-bit value.
    const int64_t w = std::min(base * 1664, cap);
    window_values v{};
    v.window = static_cast<int32_t>(w);
    v.ack_countdown = static_cast<int32_t>(w / 2);
    v.chunk_size = w <= 9999 ? 200 : (w > 819249 ? 16384 : w / 50);
    return v;
}

int64_t limiter_sleep_ms(int64_t estimate) {
    if (estimate <= 0) return 0;
    // The bound is checked before the multiply. An estimate of 500 gives 53500/100=535 ms;
    // anything above 842 gives 900.
    if (estimate > 90099 / 107) return 900;
    const int64_t d = estimate * 107;
    return d > 90099 ? 900 : d / 100;
}

ack_decision ack_rule(int32_t countdown, int64_t built, int64_t whole) {
    ack_decision d{};
    d.ask = countdown > 0 && built >= countdown;
    // A packet that does not ask but still reaches the countdown sets it to 1, so the next packet
    // asks. Otherwise whole is subtracted, floored at INT32_MIN.
    if (!d.ask && countdown > 0 && whole >= countdown) d.countdown = 1;
    else d.countdown = static_cast<int32_t>(std::max<int64_t>(int64_t{countdown} - whole, INT32_MIN));
    return d;
}

} // namespace ft
