/*
 * Builds log-spaced bucket boundaries and maps values onto them. The constructor spreads the
 * remaining log distance to high evenly over the remaining boundaries, index binary-searches the
 * boundaries, and get hands out one lazily built table per supported pair.
 */
#include "metric/ranges.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace pelk::metric {

log_ranges::log_ranges(int32_t low, int32_t high) {
    r_[0] = 0;
    r_[1] = low;
    r_[log_buckets] = int_max;
    const double log_high = std::log(static_cast<double>(high));
    for (uint32_t i = 2; i < log_buckets; ++i) {
        const int32_t p = r_[i - 1];
        const double step = (log_high - std::log(static_cast<double>(p))) / static_cast<double>(log_buckets - i);
        const double x = std::round(std::exp(std::log(static_cast<double>(p)) + step));
        // Rounding can stall at the previous boundary, so it is bumped by one to keep boundaries
        // strictly increasing; with low 1 and high 200, exp(0.11) rounds to 1 and becomes 2.
        r_[i] = x <= static_cast<double>(p) ? p + 1 : static_cast<int32_t>(x);
    }
}

uint32_t log_ranges::index(int32_t v) const {
    if (v < low()) return 0;
    if (v >= high()) return log_buckets - 1;
    // The last boundary in r[1..49) not above v.
    const auto first = r_.begin() + 1, last = r_.begin() + (log_buckets - 1);
    // upper_bound finds the first boundary above v; one less is its bucket, so v equal to low
    // gives bucket 1.
    return static_cast<uint32_t>(std::upper_bound(first, last, v) - r_.begin()) - 1;
}

namespace {
template <int32_t Low, int32_t High>
const log_ranges* table() {
    // A function-local static is built once, even with concurrent first calls.
    static const log_ranges t(Low, High);
    return &t;
}
} // namespace

const log_ranges* log_ranges::get(int32_t low, int32_t high) {
    if (low == 1 && high == 200) return table<1, 200>();
    if (low == 1 && high == 2000) return table<1, 2000>();
    if (low == 2 && high == 2000) return table<2, 2000>();
    if (low == 2 && high == 20000) return table<2, 20000>();
    if (low == 10 && high == 20000) return table<10, 20000>();
    if (low == 10 && high == 200000) return table<10, 200000>();
    return nullptr;
}

} // namespace pelk::metric
