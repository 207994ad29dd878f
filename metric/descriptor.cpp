/*
 * Looks up a metric type's unit text, fixed bucket count and fixed value range in one table
 * indexed by type number. Row 0 answers any number outside 1 to 12, and linear and enum bucket
 * counts come from the caller's range instead.
 */
#include "metric/descriptor.h"

namespace pelk::metric {

namespace {
struct type_info {
    const char* unit;
    uint32_t buckets;  // fixed count; 0 for linear and enum
    int32_t min, max;  // the get_typed range; min > max when none
};

constexpr type_info types[] = {
    {"na", 0, 1, 0},
    {"linear", 0, 1, 0},
    {"enum", 0, 1, 0},
    {"event", 1, 1, 0},
    {"bool", 2, 0, 1},
    {"num", 1, 0, int_max},
    {"ms", 50, 2, 20000},
    {"us", 50, 10, 20000},
    {"count", 50, 2, 20000},
    {"count", 50, 2, 2000},
    {"count", 50, 1, 200},
    {"us", 50, 10, 200000},
    {"ms", 50, 1, 2000},
};

const type_info& info(int32_t type) {
    return type >= 1 && type <= type_time_ms_short ? types[type] : types[0];
}
} // namespace

const char* unit_name(int32_t type) { return info(type).unit; }

uint32_t default_buckets(int32_t type, int32_t min, int32_t max) {
    int64_t n = info(type).buckets;
    // Linear gets one bucket below min and one above max, so min 1, max 10 gives 12 and an enum
    // over the same range gives 11. The 64-bit sum keeps extreme ranges from overflowing before
    // the range check.
    if (type == type_linear) n = int64_t{max} - min + 3;
    if (type == type_enum) n = int64_t{max} - min + 2;
    return n >= 1 && n <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(n) : 0;
}

std::optional<value_range> typed_range(int32_t type) {
    if (type < type_bool || type > type_time_ms_short) return std::nullopt;
    return value_range{info(type).min, info(type).max};
}

std::optional<value_range> log_pair(int32_t type) {
    if (type < type_time_ms || type > type_time_ms_short) return std::nullopt;
    return value_range{info(type).min, info(type).max};
}

} // namespace pelk::metric
