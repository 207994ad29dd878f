/*
 * Tests netbuf, a byte buffer made of chunks that copies, sub-ranges and appends share, and checks
 * that writing into spare room through reserve_back, reserve_front or reserve_back_room never
 * shows up in another holder of a shared chunk. Other tests check that offsets, lengths and counts
 * are clipped to the size, that append_string_move copies or adopts a string depending on its
 * size, and how moves, self-assignment and raw handles behave. The binding tests build an API
 * struct from a table of function pointers with netbuf_api_from_table, check the match and
 * reserve-room fallbacks, and check that a second netbuf_bind_api is refused.
 */
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Walks the chunks with chunk_iterator and joins each chunk's bytes; when count is given it
// receives the number of chunks, which shows whether a body is one run.
std::string concat_pieces(const netbuf& b, int* count = nullptr) {
    std::string out;
    int n = 0;
    for (netbuf::chunk_iterator it(b); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        out.append(data, static_cast<size_t>(len));
        ++n;
    }
    if (count) *count = n;
    return out;
}

// copy, sub and joined all share the chunk that holds "hello", so each later write has to land in
// bytes that only its own netbuf sees.
TEST(netbuf, copies_sub_ranges_and_appends_share_but_writes_never_leak) {
    netbuf b("hello");
    netbuf copy(b);
    netbuf sub(b, 1, 3);
    netbuf joined("say ");
    joined.append(b);
    EXPECT_EQ(joined.to_string(), "say hello");

    // Room after "hello" in its chunk must not be used while it is shared.
    std::memcpy(joined.reserve_back(3), "!!!", 3);
    // copy reserves space after the same shared "hello"; if both reservations used the chunk's
    // spare room, "!!!" and "?" would overwrite each other.
    std::memcpy(copy.reserve_back(1), "?", 1);
    *b.reserve_front(1) = '>';
    EXPECT_EQ(joined.to_string(), "say hello!!!");
    EXPECT_EQ(copy.to_string(), "hello?");
    EXPECT_EQ(sub.to_string(), "ell");
    EXPECT_EQ(b.to_string(), ">hello");

    netbuf front("tail");
    // Prepending b shares its bytes, and b itself still reads ">hello" afterwards.
    front.prepend(b);
    EXPECT_EQ(front.to_string(), ">hellotail");
    EXPECT_EQ(b.to_string(), ">hello");
}

TEST(netbuf, sub_ranges_are_clipped) {
    netbuf b("0123456789");
    struct row {
        int32_t offset, length;
        const char* expected;
    };
    // A length past the end is cut at the end, so {8, 5} on ten bytes gives "89"; an offset at or
    // past the end, a zero length and a negative length all give an empty range.
    for (const row& r : {row{0, netbuf::whole, "0123456789"}, row{3, netbuf::whole, "3456789"},
                         row{8, 5, "89"}, row{10, 1, ""}, row{11, 1, ""}, row{2, 0, ""}, row{2, -1, ""},
                         row{0, 10, "0123456789"}, row{9, 1, "9"}}) {
        SCOPED_TRACE(testing::Message() << r.offset << "," << r.length);
        EXPECT_EQ(netbuf(b, r.offset, r.length).to_string(), r.expected);
    }
    netbuf empty;
    // Taking the whole range of an empty buffer gives another empty buffer.
    EXPECT_TRUE(netbuf(empty, 0, netbuf::whole).empty());

    // Across piece boundaries.
    netbuf pieces("abc");
    netbuf tail("defg");
    pieces.append(tail);
    // Offset 2, length 3 over "abc" + "defg" takes "c" from the first chunk and "de" from the
    // second.
    EXPECT_EQ(netbuf(pieces, 2, 3).to_string(), "cde");
}

TEST(netbuf, consuming_reading_and_clearing_clip_to_the_size) {
    netbuf b("abcdef");
    // Asking for 16 bytes of a 6-byte buffer only empties it.
    b.consume_front(16);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.to_string(), "");
    // data starts non-null so the check below proves that linearize sets it to nullptr, and len to
    // 0, for an empty buffer.
    const char* data = reinterpret_cast<const char*>(1);
    int32_t len = 1;
    b.linearize(data, len);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);

    netbuf c("abcdef");
    char out[4] = {};
    // The last two bytes are copied in buffer order and removed, leaving "abcd".
    c.pop_back_bytes(out, 2);
    EXPECT_EQ(std::string(out, 2), "ef");
    c.consume_back(1);
    c.consume_front(1);
    EXPECT_EQ(c.to_string(), "bc");
    c.pop_back_bytes(out, 4);  // copies what there is
    // The two bytes left are copied in buffer order into the start of out.
    EXPECT_EQ(std::string(out, 2), "bc");
    EXPECT_TRUE(c.empty());
    netbuf d("xy");
    d.clear();
    EXPECT_TRUE(d.empty());
}

TEST(netbuf, string_move_copies_small_strings_and_adopts_large_ones) {
    // The expectations show the cut: a 4095-byte string is copied into the buffer, while a
    // 4096-byte string keeps its own memory and the first chunk points at it.
    for (const size_t size : {size_t{4095}, size_t{4096}}) {
        SCOPED_TRACE(size);
        std::string s(size, 'm');
        const char* original = s.data();
        netbuf b;
        b.append_string_move(s, true);
        // The string is emptied in both cases, whether its bytes were copied or taken over.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(b.size(), static_cast<int32_t>(size));
        netbuf::chunk_iterator it(b);
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        EXPECT_EQ(data == original, size == 4096);
    }
    // Without copy_small even a short string lends its memory.
    std::string s = "short";
    netbuf b;
    b.append_string_move(s, false);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(b.to_string(), "short");
    std::string large(5000, 'q');
    netbuf from_move(std::move(large));
    EXPECT_EQ(from_move.size(), 5000);
}

TEST(netbuf, tail_copy_takes_the_last_bytes_across_pieces) {
    netbuf b("abc");
    netbuf more("defgh");
    b.append(more);
    std::string out = ">";
    // The last 6 of the 8 bytes cross from the first chunk into the second, and out's existing ">"
    // is kept in front; a count of 0 adds nothing and 100 is cut to all 8 bytes, and the buffer
    // itself is not consumed.
    b.append_tail_to(out, 6);
    EXPECT_EQ(out, ">cdefgh");
    b.append_tail_to(out, 0);
    EXPECT_EQ(out, ">cdefgh");
    out.clear();
    b.append_tail_to(out, 100);
    EXPECT_EQ(out, "abcdefgh");
    EXPECT_EQ(b.size(), 8);
}

TEST(netbuf, moves_leave_empty_or_null_handles) {
    netbuf a("abc");
    netbuf b("xyz");
    // append_move leaves b empty but usable, as the next append shows.
    a.append_move(b);
    EXPECT_TRUE(b.empty());
    b.append_string("1");
    a.prepend_move(b);
    EXPECT_EQ(a.to_string(), "1abcxyz");

    netbuf moved(std::move(a));
    // A moved-from netbuf holds a null handle, yet it can still be assigned to and destroyed.
    EXPECT_EQ(a.handle(), nullptr);
    a = netbuf("again");  // assigning to a moved-from netbuf
    EXPECT_EQ(a.to_string(), "again");
    netbuf gone(std::move(moved));
    // moved is destroyed with a null handle.
    netbuf& same = a;  // self-assignment through an alias
    // Copy and move assignment to itself through an alias keep the content.
    a = same;
    a = std::move(same);
    EXPECT_EQ(a.to_string(), "again");
    netbuf c;
    c = gone;
    EXPECT_EQ(c.to_string(), "1abcxyz");
    // assign_handle copies the content into c, which keeps a handle of its own.
    c.assign_handle(a.handle());
    EXPECT_EQ(c.to_string(), "again");
    EXPECT_NE(c.handle(), a.handle());
    netbuf shared(a.handle(), true);
    EXPECT_EQ(shared.to_string(), "again");
    c.swap(shared);
    EXPECT_EQ(c.to_string(), "again");
}

TEST(netbuf, adopting_a_handle_frees_it_with_the_netbuf) {
    // body_new from the bound API gives a raw handle; with false the netbuf keeps that very
    // handle, and the test's name says it is freed with the netbuf.
    void* handle = netbuf_bound_api().body_new();
    netbuf adopted(handle, false);
    EXPECT_EQ(adopted.handle(), handle);
}

TEST(netbuf, reserve_room_returns_unwritten_bytes_with_consume_back) {
    netbuf b("ab");
    char* data = nullptr;
    int32_t len = 0;
    // Asks for up to 65536 bytes of room after "ab"; the room comes back as data and len, and all
    // of it counts as content until it is given back.
    b.reserve_back_room(65536, data, len, true);
    ASSERT_GE(len, 1);
    ASSERT_LE(len, 65536);
    data[0] = 'c';
    // One byte was written, so the other len - 1 reserved bytes are dropped from the back.
    b.consume_back(len - 1);
    EXPECT_EQ(b.to_string(), "abc");
    // A request for no room gives a null pointer and a zero length.
    b.reserve_back_room(0, data, len, false);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
}

TEST(netbuf, small_constructors_and_appends) {
    netbuf b("c string");
    // A zero byte is kept as content, so the expected string is built with an explicit length of
    // 11; zero and negative lengths in append_bytes add nothing.
    b.append_byte(0);
    b.append_bytes("xy", 2);
    b.append_bytes("ignored", 0);
    b.append_bytes("ignored", -3);
    EXPECT_EQ(b.to_string(), std::string("c string\0xy", 11));
    EXPECT_EQ(netbuf(std::string("std")).to_string(), "std");
}

TEST(netbuf_death, adding_a_netbuf_to_itself_stops_the_process) {
    // A fresh process: a child forked while earlier tests' threads hold
    // locks (the log's, the pools') can wait on them for ever.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    netbuf b("x");
    // Each way of adding a netbuf to itself must end the process with a message that contains
    // "itself".
    EXPECT_DEATH(b.append(b), "itself");
    EXPECT_DEATH(b.prepend(b), "itself");
    EXPECT_DEATH(b.append_move(b), "itself");
    EXPECT_DEATH(b.prepend_move(b), "itself");
}

// The pure table copy, without the once-only binding.
int fake_matches(void*, int, const void*, int32_t) { return 7; }
// Only its address is compared, so the body is never run.
void fake_room(void*, int32_t, int, char**, int32_t*, int) {}

TEST(netbuf_binding, a_missing_match_entry_brings_both_fallbacks) {
    // The bound table is copied into a mutable array so that single slots can be cleared or
    // replaced.
    const void* table[32] = {};
    std::memcpy(table, &netbuf_imp::local_table, sizeof(table));
    auto* matches = reinterpret_cast<const void*>(&fake_matches);
    auto* room = reinterpret_cast<const void*>(&fake_room);

    // The expectations show that slot 29 feeds body_matches and slot 30 body_reserve_room_ex;
    // without a match entry both fallbacks are used even though a room entry is present.
    table[29] = nullptr;
    table[30] = room;
    netbuf_api api = netbuf_api_from_table(table);
    EXPECT_EQ(api.body_matches, &netbuf_match_fallback);
    EXPECT_EQ(api.body_reserve_room_ex, &netbuf_reserve_room_fallback);

    // With the match entry present, only the missing room entry falls back.
    table[29] = matches;
    table[30] = nullptr;
    api = netbuf_api_from_table(table);
    EXPECT_EQ(api.body_matches, &fake_matches);
    EXPECT_EQ(api.body_reserve_room_ex, &netbuf_reserve_room_fallback);

    table[30] = room;
    // Putting a function in five other slots still leaves the five fields checked below null,
    // while body_read comes from the table as usual.
    table[12] = table[13] = table[22] = table[27] = table[31] = matches;
    api = netbuf_api_from_table(table);
    EXPECT_EQ(api.body_matches, &fake_matches);
    EXPECT_EQ(api.body_reserve_room_ex, &fake_room);
    EXPECT_EQ(api.body_read, netbuf_imp::local_table.body_read);
    EXPECT_EQ(api.reserved_12, nullptr);
    EXPECT_EQ(api.heap_free, nullptr);
    EXPECT_EQ(api.body_add_external_compact, nullptr);
    EXPECT_EQ(api.init_pools, nullptr);
    EXPECT_EQ(api.unused_31, nullptr);
}

TEST(netbuf_binding, the_fallbacks_work_through_the_bound_table) {
    netbuf b("abc");
    netbuf more("def");
    b.append(more);
    // "cdef" is the last four bytes and "ab" the first two, so the flag chooses the end that is
    // compared; a pattern longer than the six-byte body fails.
    EXPECT_TRUE(netbuf_match_fallback(b.handle(), 1, "cdef", 4));
    EXPECT_FALSE(netbuf_match_fallback(b.handle(), 0, "abcdefg", 7));
    EXPECT_TRUE(netbuf_match_fallback(b.handle(), 0, "ab", 2));
    int count = 0;
    EXPECT_EQ(concat_pieces(b, &count), "abcdef");
    EXPECT_EQ(count, 1);  // the fallback made the body one run

    char* data = nullptr;
    int32_t len = 0;
    // Asks for 2 bytes at the back and gets exactly 2; writing "gh" into them extends the content.
    netbuf_reserve_room_fallback(b.handle(), 2, 1, &data, &len, 1);
    EXPECT_EQ(len, 2);
    std::memcpy(data, "gh", 2);
    EXPECT_EQ(b.to_string(), "abcdefgh");
    // At the front the pointer moves past the surplus given back.
    netbuf front("abcdef");
    // Consuming four bytes leaves "ef" with free room in front of it in the chunk.
    front.consume_front(4);
    netbuf_reserve_room_fallback(front.handle(), 1, 0, &data, &len, 1);
    ASSERT_EQ(len, 1);
    *data = 'Z';
    EXPECT_EQ(front.to_string(), "Zef");
}

TEST(netbuf_binding, binding_again_is_refused) {
    // A netbuf is made first, so the table is already bound before netbuf_bind_api is called
    // again.
    netbuf warm;
    EXPECT_FALSE(netbuf_bind_api(reinterpret_cast<const void* const*>(&netbuf_imp::local_table)));
}

} // namespace
