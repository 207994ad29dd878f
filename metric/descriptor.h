#pragma once
// What a metric is: its name, units, type and range. The descriptor crosses
// the host boundary by reference, so its layout is fixed.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelk::metric {

enum metric_type : int32_t {
    type_linear = 1,
    type_enum = 2,
    type_event = 3,
    type_bool = 4,
    type_num = 5,
    type_time_ms = 6,       // 2 to 20000
    type_time_us = 7,       // 10 to 20000
    type_count = 8,         // 2 to 20000
    type_count_2000 = 9,    // 2 to 2000
    type_count_200 = 10,    // 1 to 200
    type_time_us_long = 11, // 10 to 200000
    type_time_ms_short = 12 // 1 to 2000
};

struct descriptor {
    uint32_t size = 56;
    const char* name = nullptr;
    uint32_t name_length = 0;
    const char* units = nullptr;
    uint32_t units_length = 0;
    int32_t type = 0;
    int32_t min = 0;
    int32_t max = 0;
    uint32_t buckets = 0;  // 0: the type's default
};
static_assert(sizeof(descriptor) == 56);
static_assert(offsetof(descriptor, name) == 8 && offsetof(descriptor, units) == 24);
static_assert(offsetof(descriptor, type) == 36 && offsetof(descriptor, buckets) == 48);

inline constexpr uint32_t descriptor_size = 56;
inline constexpr int32_t int_max = 2147483647;

// "linear", "enum", ... ; "na" for a type outside 1 to 12.
const char* unit_name(int32_t type);

// The only bucket count a type accepts; 0 when the type or range has none
// (an unknown type, or a linear or enum range that gives no count in
// 1 to 2^32 - 1).
uint32_t default_buckets(int32_t type, int32_t min, int32_t max);

struct value_range {
    int32_t min;
    int32_t max;
};
// The fixed range of a predefined type (4 to 12).
std::optional<value_range> typed_range(int32_t type);

// The (low, high) pair of a logarithmic type (6 to 12).
std::optional<value_range> log_pair(int32_t type);

} // namespace pelk::metric
