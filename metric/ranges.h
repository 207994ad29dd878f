#pragma once
// How each kind of handle files a value into a bucket and names the bucket's
// bounds. Bounds are [low, high).

#include "metric/descriptor.h"

#include <array>
#include <cstdint>

namespace pelk::metric {

inline constexpr uint32_t log_buckets = 50;

// 51 boundaries spaced evenly on a log scale from low to high, with 0 below
// and 2147483647 above. One table per (low, high) pair, made once, never freed.
class log_ranges {
public:
    log_ranges(int32_t low, int32_t high);
    // Only the six pairs of the predefined types have a table; else null.
    static const log_ranges* get(int32_t low, int32_t high);

    uint32_t index(int32_t v) const;
    int32_t bound(uint32_t i) const { return r_[i]; }
    int32_t low() const { return r_[1]; }
    int32_t high() const { return r_[log_buckets - 1]; }

private:
    std::array<int32_t, log_buckets + 1> r_{};
};

// Type 4: bucket 1 for any value other than 0.
struct boolean_ranges {
    static constexpr uint32_t count = 2;
    static uint32_t index(int32_t v) { return v != 0 ? 1 : 0; }
    static void bounds(uint32_t i, int32_t* low, int32_t* high) {
        *low = static_cast<int32_t>(i);
        *high = static_cast<int32_t>(i) + 1;
    }
};

// Types 3 and 5: one bucket.
struct scalar_ranges {
    static constexpr uint32_t count = 1;
    static uint32_t index(int32_t) { return 0; }
    static void bounds(uint32_t, int32_t* low, int32_t* high) {
        *low = 0;
        *high = int_max;
    }
};

// Types 6 to 12 over a shared table.
struct stats_log_ranges_ptr {
    const log_ranges* table;
    static constexpr uint32_t count = log_buckets;
    uint32_t index(int32_t v) const { return table->index(v); }
    void bounds(uint32_t i, int32_t* low, int32_t* high) const {
        *low = table->bound(i);
        *high = table->bound(i + 1);
    }
};

} // namespace pelk::metric
