// The byte-buffer table binding is once per process, so a host's table gets
// this executable of its own: a table that counts its calls and forwards them
// to the local implementation, without entry 29 (so both fallbacks apply).

#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

namespace {

// One call counter per table index. They are atomic because entries may be called from any thread,
// and 32 slots cover every index up to 31.
std::array<std::atomic<int>, 32> calls{};

// The implementation that each counted entry passes its call on to.
const netbuf_api& local() { return netbuf_imp::local_table; }

// A captureless generic lambda converts to the entry's function-pointer type. It bumps the counter
// at index, then calls the same entry of the local table with the same arguments.
#define FORWARD(index, entry)                                  \
    t.entry = [](auto... args) {                               \
        ++calls[index];                                        \
        return local().entry(args...);                         \
    }

netbuf_api make_host_table() {
    // Value-initialised, so every entry not set below stays null, 29 among them.
    netbuf_api t{};
    FORWARD(0, init_default);
    FORWARD(1, body_free);
    FORWARD(2, body_new);
    FORWARD(3, body_copy_range);
    FORWARD(4, body_size);
    FORWARD(5, body_add_shared);
    FORWARD(6, body_add_heap_block);
    FORWARD(7, body_reserve);
    FORWARD(8, body_reserve_room);
    FORWARD(9, body_linearize);
    FORWARD(10, body_consume);
    FORWARD(11, body_read);
    FORWARD(14, iterator_free);
    FORWARD(15, iterator_new);
    FORWARD(16, iterator_clone);
    FORWARD(17, iterator_valid);
    FORWARD(18, iterator_get);
    FORWARD(19, iterator_next);
    FORWARD(20, heap_alloc);
    FORWARD(23, body_find_byte);
    FORWARD(24, body_compare);
    FORWARD(25, body_add_external);
    FORWARD(26, body_move_from);
    FORWARD(28, init);
    // A table without 29 must never have its 30 used.
    t.body_reserve_room_ex = [](void*, int32_t, int, char**, int32_t*, int) { ++calls[30]; };
    return t;
}

// Lives for the whole process, so the entry array that bind reads stays valid after binding.
const netbuf_api host_table = make_host_table();
// The table is handed to bind as an array of entry pointers, in field order.
const void* const* host_entries() { return reinterpret_cast<const void* const*>(&host_table); }

// Bound before any netbuf exists in this process.
const bool bound_at_start = netbuf_bind_api(host_entries());

int count(int entry) { return calls[entry].load(); }

TEST(netbuf_host, the_first_table_bound_stays_in_force) {
    // Later binds, of the local table or the host table again, return false, and the first table
    // stays bound. Its missing entries 29 and 30 read as the two fallbacks.
    EXPECT_TRUE(bound_at_start);
    EXPECT_FALSE(netbuf_bind_api(reinterpret_cast<const void* const*>(&netbuf_imp::local_table)));
    EXPECT_FALSE(netbuf_bind_api(host_entries()));
    const netbuf_api& bound = netbuf_bound_api();
    EXPECT_EQ(bound.body_size, host_table.body_size);
    EXPECT_EQ(bound.body_matches, &netbuf_match_fallback);
    EXPECT_EQ(bound.body_reserve_room_ex, &netbuf_reserve_room_fallback);
}

TEST(netbuf_host, the_front_end_and_the_codec_go_through_the_table) {
    // Counts are taken before the round trip, because tests share one bound table and the counters
    // keep growing.
    const int news = count(2), reserves = count(7), reads = count(11), frees = count(1);
    {
        netbuf p;
        pelk::netbuf_push_string(p, "value");
        pelk::netbuf_push_int32(p, -9);
        int32_t tag = 0;
        std::string text;
        pelk::netbuf_pop_int32(p, tag);
        pelk::netbuf_pop_string(p, text);
        EXPECT_EQ(tag, -9);
        EXPECT_EQ(text, "value");
    }
    EXPECT_GT(count(2), news);
    EXPECT_GT(count(7), reserves);
    EXPECT_GT(count(11), reads);
    EXPECT_GT(count(1), frees);
    netbuf::init_local({0, 1});
    // Reaches the table's init entry (28) exactly once in this process.
    EXPECT_EQ(count(28), 1);
}

TEST(netbuf_host, reserve_room_falls_back_to_entry_8_and_gives_the_surplus_back) {
    netbuf b("abc");
    const int room_calls = count(8), consumes = count(10);
    char* data = nullptr;
    int32_t len = 0;
    // With true, entry 8 is called once and entry 10 once, giving back the chunk's room beyond the
    // 2 bytes asked for, so len is exactly 2.
    b.reserve_back_room(2, data, len, true);
    ASSERT_EQ(len, 2);
    std::memcpy(data, "de", 2);
    EXPECT_EQ(b.to_string(), "abcde");
    EXPECT_EQ(count(8), room_calls + 1);
    EXPECT_EQ(count(10), consumes + 1);  // the rest of the chunk's room
    // With false, the surplus is kept and len may exceed 2. Entry 30 is never called either way.
    b.reserve_back_room(2, data, len, false);
    EXPECT_GE(len, 2);
    EXPECT_EQ(count(30), 0);
}

TEST(netbuf_host, matching_falls_back_to_a_linearized_compare) {
    netbuf b("abc");
    netbuf more("def");
    b.append(more);
    const int linearizes = count(9);
    const netbuf_api& bound = netbuf_bound_api();
    // The body spans two chunks here, so each match call linearizes it first: three calls, three
    // linearizes. A pattern longer than the 6-byte body fails.
    EXPECT_TRUE(bound.body_matches(b.handle(), 1, "cdef", 4));
    EXPECT_FALSE(bound.body_matches(b.handle(), 0, "abd", 3));
    EXPECT_FALSE(bound.body_matches(b.handle(), 0, "abcdefg", 7));
    EXPECT_EQ(count(9), linearizes + 3);
}

} // namespace
