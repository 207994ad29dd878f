#pragma once
// The host runtime table: a packed record of a signed 32-bit version at
// offset 0 followed by 8-byte pointers at 4 + 8 i. The pointers are not
// aligned, so fields are only ever read by byte offset.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelk {

struct rpt_api;  // opaque: the host owns the bytes

namespace rpt {

// Field offsets and the table version from which each is read.
struct field {
    size_t offset;
    int32_t since;
};

inline constexpr field lock{0x04, 0};
inline constexpr field unlock{0x0c, 0};
inline constexpr field netbuf_table{0x1c, 0};
inline constexpr field tick{0x24, 0};
inline constexpr field clock{0x2c, 0};
inline constexpr field add_timer{0x34, 0};
inline constexpr field cancel_timer{0x3c, 0};
inline constexpr field socket_create_1{0x44, 0};
inline constexpr field kept_4c{0x4c, 0};
inline constexpr field kept_54{0x54, 0};
inline constexpr field fatal_error{0x5c, 0};
inline constexpr field random{0x64, 0};
inline constexpr field thread_errors{0x6c, 0};
inline constexpr field crash_report{0x74, 1};
inline constexpr field socket_create_2{0x84, 4};
inline constexpr field kept_8c{0x8c, 4};
inline constexpr field socket_create_3{0x94, 5};
inline constexpr field crash_exit{0x9c, 6};
inline constexpr field add_timer_on{0xa4, 7};
inline constexpr field add_timer_out{0xac, 8};
inline constexpr field add_timer_on_out{0xb4, 8};
inline constexpr field kept_bc{0xbc, 9};
inline constexpr field kept_c4{0xc4, 9};
inline constexpr field kept_cc{0xcc, 10};
inline constexpr field realtime{0xd4, 15};
inline constexpr field log_write{0xdc, 16};
inline constexpr field scheduler_pool{0xec, 20};
inline constexpr field log_flush{0xf4, 21};
inline constexpr field log_write_prefix{0xfc, 22};
inline constexpr field file_access{0x104, 23};
inline constexpr field registry{0x10c, 24};

// Bytes of a table of the newest version this library knows.
inline constexpr size_t table_size = 0x114;
inline constexpr int32_t min_version = 16;

inline int32_t version(const rpt_api* table) {
    int32_t v;
    std::memcpy(&v, table, sizeof v);
    return v;
}

// The pointer at the offset; the caller checked the version.
inline void* read(const rpt_api* table, size_t offset) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(table) + offset, sizeof p);
    return p;
}

// The binding's copy of a field: null when the table did not give it.
void* bound(field f);

} // namespace rpt

} // namespace pelk
