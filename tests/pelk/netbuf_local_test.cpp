/*
 * Tests the local netbuf implementation by reaching into its bodies. body_of casts a netbuf's
 * handle to netbuf_imp::body, whose segs are pieces, each pointing into a chunk at an offset and
 * length. The tests cover chunk sizing and pooling, and reuse of an emptied chunk only while
 * nothing else shares it. They also cover compaction of many pieces, room reserved at either end,
 * and outside and heap memory handed to a body through netbuf_bound_api. The rest check reads and
 * searches across piece boundaries, the int32 size limit, and bodies on different threads sharing
 * chunks.
 */
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using netbuf_imp::body;

body* body_of(const netbuf& b) { return static_cast<body*>(b.handle()); }

int pieces(const netbuf& b) { return static_cast<int>(body_of(b)->segs.size()); }

// A netbuf of the given pieces, each in its own chunk.
netbuf of_pieces(const std::vector<std::string>& parts) {
    netbuf out;
    for (const auto& p : parts) {
        // Each part is built as its own netbuf first, so after the append it stays a separate
        // piece in its own chunk.
        netbuf piece(p);
        out.append(piece);
    }
    return out;
}

// Fixture for tests whose expectations depend on chunk pools; setup fails when pools are off.
struct pools_on : ::testing::Test {
    void SetUp() override {
        netbuf warm;  // binds the local table with pools on
        ASSERT_TRUE(netbuf_imp::pools_on());
    }
};

TEST_F(pools_on, chunk_memory_follows_the_size_classes) {
    struct row {
        int32_t len, limit, capacity;
        bool pooled;
    };
    // With limit 0, a 100-byte request gets a pooled 128 chunk, while 100000 is taken exactly and
    // unpooled. A 600-byte request is exact and unpooled under limit 1024 but gets a pooled 2048
    // chunk under 4096. A 1-byte request under limit 128 stays 1.
    for (const row& r : {row{100, 0, 128, true}, row{100000, 0, 100000, false}, row{600, 1024, 600, false},
                         row{600, 4096, 2048, true}, row{65536, 0, 65536, true}, row{1, 128, 1, false}}) {
        SCOPED_TRACE(testing::Message() << r.len << "/" << r.limit);
        auto* c = netbuf_imp::nchunk::make(r.len, r.limit);
        EXPECT_EQ(c->capacity, r.capacity);
        EXPECT_EQ(c->pooled(), r.pooled);
        // A chunk is writable only while it has one reference. The two releases below drop the
        // reference added here and then the one make returned.
        EXPECT_TRUE(c->writable());
        c->add_ref();
        EXPECT_FALSE(c->writable());
        c->release();
        c->release();
    }
}

// A field pushed and popped again reuses the chunk the pop emptied; a chunk
// another buffer still shares is never reused, so its bytes stay intact.
TEST_F(pools_on, emptied_last_chunk_serves_the_next_push_unless_shared) {
    const std::string a(1024, 'a'), b(1024, 'b');
    netbuf stack(std::string(16, 'h'));
    std::string out;
    pelk::netbuf_push_string(stack, a);
    // Records where a's bytes went, so the next push can be checked to land in the same chunk
    // after the pop.
    const char* first = body_of(stack)->segs.back().begin();
    pelk::netbuf_pop_string(stack, out);
    EXPECT_EQ(out, a);
    pelk::netbuf_push_string(stack, b);
    EXPECT_EQ(body_of(stack)->segs.back().begin(), first);

    // Popped as a shared piece: the chunk stays with the popped field.
    netbuf field;
    pelk::netbuf_pop_netbuf(stack, field);
    pelk::netbuf_push_string(stack, a);
    // field still reads b from the chunk it took, so pushing a must not have overwritten it.
    EXPECT_EQ(field.to_string(), b);
    pelk::netbuf_pop_string(stack, out);
    EXPECT_EQ(out, a);

    // A copy shares the chunk while the original pops its bytes.
    pelk::netbuf_push_string(stack, b);
    netbuf copy = stack;
    pelk::netbuf_pop_string(stack, out);
    // stack's emptied chunk is still shared with copy, so this push must go elsewhere for copy to
    // read b back.
    pelk::netbuf_push_string(stack, a);
    pelk::netbuf_pop_string(copy, out);
    EXPECT_EQ(out, b);
    pelk::netbuf_pop_string(stack, out);
    EXPECT_EQ(out, a);
    // Only the 16 h bytes the netbuf started with remain.
    EXPECT_EQ(stack.to_string(), std::string(16, 'h'));
}

// Popping a field into the same netbuf again: its previous chunk, held by
// nothing else, serves the packet's next push, so a loop of pushes and pops
// costs no pool round trip; the popped bytes are never copied.
TEST_F(pools_on, a_popped_field_hands_its_old_chunk_to_the_packet) {
    const std::string a(1024, 'a'), b(1024, 'b');
    netbuf stack(std::string(16, 'h'));
    netbuf field;
    pelk::netbuf_push_string(stack, a);
    const char* pushed = body_of(stack)->segs.back().begin();
    pelk::netbuf_pop_netbuf(stack, field);
    // The field's piece starts at the pushed address, so the pop handed over the chunk rather than
    // copying the bytes.
    EXPECT_EQ(body_of(field)->segs.back().begin(), pushed);

    pelk::netbuf_push_string(stack, b);
    // field drops its old chunk holding a, which nothing else references, and the stack takes that
    // chunk for its next push.
    pelk::netbuf_pop_netbuf(stack, field);
    EXPECT_EQ(field.to_string(), b);
    pelk::netbuf_push_string(stack, a);
    EXPECT_EQ(body_of(stack)->segs.back().begin(), pushed);

    // Still shared elsewhere: the chunk stays where it is.
    const netbuf kept = field;
    // field's old chunk is still held by kept, so the next push must use another chunk, and kept
    // still reads b.
    pelk::netbuf_pop_netbuf(stack, field);
    pelk::netbuf_push_string(stack, a);
    EXPECT_NE(body_of(stack)->segs.back().begin(), body_of(kept)->segs.back().begin());
    EXPECT_EQ(netbuf(kept).to_string(), b);
    EXPECT_EQ(field.to_string(), a);
}

struct test_item {
    static constexpr size_t header_size = 16;
    test_item* next = nullptr;
};

TEST(item_cache, reuses_oldest_first_and_runs_dry_when_blocks_are_spent) {
    // Blocks are never returned, so the cache lives on as the pools do.
    static auto* cache = new pelk::simple_item_cache<test_item>(32, 3, 1);
    test_item* a = cache->take();
    test_item* b = cache->take();
    test_item* c = cache->take();
    ASSERT_TRUE(a && b && c);
    // After three takes the cache is empty and take returns null.
    EXPECT_EQ(cache->take(), nullptr);
    cache->give(b);
    cache->give(a);
    cache->give(c);
    // Given back as b, a, c, the items come out in that same order, oldest return first.
    EXPECT_EQ(cache->take(), b);
    EXPECT_EQ(cache->take(), a);
    EXPECT_EQ(cache->take(), c);
    EXPECT_EQ(cache->take(), nullptr);
    // Everything is given back, so the static cache ends holding all three items.
    for (test_item* i : {a, b, c}) cache->give(i);
}

TEST(netbuf_local, many_shared_pieces_compact_to_one) {
    std::vector<std::string> parts;
    std::string all;
    for (int i = 0; i < 129; ++i) {
        parts.push_back(std::string(1 + i % 5, static_cast<char>('a' + i % 26)));
        all += parts.back();
    }
    netbuf b = of_pieces(parts);
    // The 129th append compacts.
    EXPECT_EQ(pieces(b), 1);
    EXPECT_EQ(b.to_string(), all);
    netbuf parts_only = of_pieces(std::vector<std::string>(parts.begin(), parts.begin() + 128));
    EXPECT_EQ(pieces(parts_only), 128);
    netbuf more("z");
    // The limit counts pieces, not bytes: one more single-byte piece still compacts all 129.
    parts_only.append(more);
    EXPECT_EQ(pieces(parts_only), 1);
}

TEST(netbuf_local, front_reserve_on_a_piece_at_offset_zero_uses_the_end_of_a_new_chunk) {
    netbuf b("xyz");
    // The piece starts its chunk, so there is no room before it for a front reserve.
    ASSERT_EQ(body_of(b)->segs.front().offset, 0);
    *b.reserve_front(1) = 'w';
    const auto& first = body_of(b)->segs.front();
    EXPECT_EQ(first.length, 1);
    // The new byte sits at the very end of a fresh chunk, leaving the rest of that chunk free in
    // front for later front reserves.
    EXPECT_EQ(first.offset + 1, first.c->capacity);
    // The next front reserve grows in place.
    *b.reserve_front(1) = 'v';
    EXPECT_EQ(pieces(b), 2);
    EXPECT_EQ(b.to_string(), "vwxyz");
}

TEST(netbuf_local, room_at_the_end_of_a_shared_chunk_is_never_written) {
    netbuf a("abc");
    netbuf shared(a);
    char* data = nullptr;
    int32_t len = 0;
    // a's chunk is shared with shared, so the room comes from a new chunk and writing it cannot
    // reach shared's bytes.
    a.reserve_back_room(10, data, len, false);
    EXPECT_EQ(len, 10);
    EXPECT_NE(body_of(a)->segs.back().c, body_of(shared)->segs.back().c);
    std::memset(data, 'Q', static_cast<size_t>(len));
    EXPECT_EQ(shared.to_string(), "abc");

    // Unshared: the room of the last chunk itself, all of it or at most want.
    netbuf solo("abc");
    const int32_t free_room = body_of(solo)->segs.back().c->capacity - 3;
    solo.reserve_back_room(1, data, len, false);
    EXPECT_EQ(len, free_room);
    // Giving the room back restores size 3 before the second request.
    solo.consume_back(len);
    solo.reserve_back_room(2, data, len, true);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(pieces(solo), 1);
    // 3 bytes plus the 2 reserved.
    EXPECT_EQ(solo.size(), 5);
}

struct release_counter {
    int calls = 0;
    // Counts calls through the user pointer, so tests can see how often outside memory is
    // released.
    static void release(void* user) { ++static_cast<release_counter*>(user)->calls; }
};

TEST(netbuf_local, outside_memory_is_released_once_when_the_last_reference_goes) {
    const netbuf_api& api = netbuf_bound_api();
    char bytes[8] = {'o', 'u', 't', 's', 'i', 'd', 'e', '!'};
    release_counter counter;
    {
        netbuf b("head");
        api.body_add_external(b.handle(), bytes, 8, 1, 0, release_counter::release, &counter, 0);
        // tail views the outside bytes from offset 4, so clearing b leaves them referenced and
        // unreleased.
        netbuf tail(b, 4, netbuf::whole);
        b.clear();
        EXPECT_EQ(counter.calls, 0);
        EXPECT_EQ(tail.to_string(), "outside!");
    }
    // Leaving the scope destroys tail, the last reference, so release runs exactly once.
    EXPECT_EQ(counter.calls, 1);

    // Nothing to add: released at once.
    netbuf b;
    api.body_add_external(b.handle(), bytes, 0, 1, 0, release_counter::release, &counter, 0);
    EXPECT_EQ(counter.calls, 2);
    EXPECT_TRUE(b.empty());
}

TEST(netbuf_local, writable_outside_memory_is_written_in_place_only_while_unshared) {
    const netbuf_api& api = netbuf_bound_api();
    char bytes[8] = {'a', 'b', 0, 0, 0, 0, 0, 0};
    netbuf b;
    api.body_add_external(b.handle(), bytes, 2, 1, 1, nullptr, nullptr, 0);
    b.consume_back(1);  // leaves room inside the outside memory
    *b.reserve_back(1) = 'X';
    // While unshared, the reserve reuses that room and writes straight into the caller's array.
    EXPECT_EQ(bytes[1], 'X');
    EXPECT_EQ(pieces(b), 1);

    netbuf copy(b);
    b.consume_back(1);
    *b.reserve_back(1) = 'Y';
    EXPECT_EQ(bytes[1], 'X');
    EXPECT_EQ(copy.to_string(), "aX");
    EXPECT_EQ(b.to_string(), "aY");
}

TEST(netbuf_local, outside_memory_does_not_keep_a_big_chunk_alive_for_a_small_piece) {
    const netbuf_api& api = netbuf_bound_api();
    netbuf b("ab");  // 2 bytes in a 128-byte chunk
    netbuf_imp::chunk* before = body_of(b)->segs.back().c;
    char bytes[3] = {'c', 'd', 'e'};
    api.body_add_external(b.handle(), bytes, 3, 1, 0, nullptr, nullptr, 0);
    // The 2 bytes were moved into a 2-byte chunk, so the front piece no longer holds the 128-byte
    // chunk; the piece order still gives abcde.
    EXPECT_NE(body_of(b)->segs.front().c, before);
    EXPECT_EQ(body_of(b)->segs.front().c->capacity, 2);
    EXPECT_EQ(b.to_string(), "abcde");
}

TEST(netbuf_local, linearize_with_a_limit_merges_small_leading_pieces) {
    netbuf b = of_pieces({"ab", "cd", "ef", std::string(40, 'g'), "hi"});
    char* data = nullptr;
    int32_t len = 0;
    netbuf_bound_api().body_linearize(b.handle(), &data, &len, 20);
    // half is 10: the three short pieces merge, the long one stops the run.
    EXPECT_EQ(std::string(data, static_cast<size_t>(len)), "abcdef");
    // The pieces are now the merged abcdef, the 40 g bytes and hi.
    EXPECT_EQ(pieces(b), 3);

    netbuf c = of_pieces({"ab", "cd", "ef", "gh"});
    netbuf_bound_api().body_linearize(c.handle(), &data, &len, 4);
    // half is 2: the run stops once it reaches max.
    EXPECT_EQ(std::string(data, static_cast<size_t>(len)), "abcd");
    // ab and cd merge into one piece ahead of ef and gh.
    EXPECT_EQ(pieces(c), 3);
    EXPECT_EQ(c.to_string(), "abcdefgh");
    // to_string merges the whole body into a single piece.
    EXPECT_EQ(pieces(c), 1);
}

TEST(netbuf_local, reads_and_searches_walk_piece_boundaries) {
    netbuf b = of_pieces({"abc", "de", "fghij"});
    const netbuf_api& api = netbuf_bound_api();
    char out[6] = {};
    // This read copies the last six bytes and leaves the body whole. The next read copies the
    // first four and removes them, as the final check shows.
    api.body_read(b.handle(), out, 6, 0, 1);
    EXPECT_EQ(std::string(out, 6), "efghij");
    api.body_read(b.handle(), out, 4, 1, 0);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(b.to_string(), "efghij");

    netbuf c = of_pieces({"abc", "de", "fghij"});
    // The last argument limits how many leading bytes are searched. f at index 5 is found within
    // 10 or 6 but not within 5, and only the low eight bits of the value are compared.
    EXPECT_EQ(api.body_find_byte(c.handle(), 'f', 10), 5);
    EXPECT_EQ(api.body_find_byte(c.handle(), 'f' + 0x100, 6), 5);
    EXPECT_EQ(api.body_find_byte(c.handle(), 'f', 5), -1);
    EXPECT_EQ(api.body_find_byte(c.handle(), 'a', 0), -1);
    EXPECT_EQ(api.body_compare(c.handle(), "abcdefghij", 10), 0);
    // On a mismatch the result is negative when the body's byte is smaller. When one side is a
    // prefix of the other, the result is 1 if the body is longer and -1 if the text is longer.
    EXPECT_LT(api.body_compare(c.handle(), "abcdez", 6), 0);
    EXPECT_GT(api.body_compare(c.handle(), "abcdeX", 6), 0);
    EXPECT_EQ(api.body_compare(c.handle(), "abcdef", 6), 1);
    EXPECT_EQ(api.body_compare(c.handle(), "abcdefghijk", 11), -1);
    // Matching compares text at an offset. Running past the body's end fails, and an empty null
    // text matches at offset 0.
    EXPECT_TRUE(api.body_matches(c.handle(), 0, "abcdef", 6));
    EXPECT_TRUE(api.body_matches(c.handle(), 1, "cdefghij", 8));
    EXPECT_FALSE(api.body_matches(c.handle(), 1, "Xdefghij", 8));
    EXPECT_FALSE(api.body_matches(c.handle(), 0, "abcdefghijk", 11));
    EXPECT_TRUE(api.body_matches(c.handle(), 0, nullptr, 0));
}

TEST(netbuf_local, heap_blocks_are_adopted) {
    const netbuf_api& api = netbuf_bound_api();
    netbuf b("x");
    // The heap_alloc block is handed to the body, and its bytes end up before x.
    char* block = api.heap_alloc(3);
    std::memcpy(block, "abc", 3);
    api.body_add_heap_block(b.handle(), block, 3, 0);
    EXPECT_EQ(b.to_string(), "abcx");
    EXPECT_EQ(api.heap_alloc(0), nullptr);
    api.body_add_heap_block(b.handle(), api.heap_alloc(4), 0, 1);  // freed at once
    // The zero-length block adds nothing to the size.
    EXPECT_EQ(b.size(), 4);
}

TEST(netbuf_local, growing_past_int32_is_refused_before_anything_changes) {
    const netbuf_api& api = netbuf_bound_api();
    // Outside memory that is never touched: only the sizes matter.
    static char never_read;
    release_counter counter;
    netbuf b;
    // Only the sizes matter here. INT32_MAX - 10 bytes are counted, leaving room for exactly 10
    // more.
    api.body_add_external(b.handle(), &never_read, INT32_MAX - 10, 1, 0, release_counter::release, &counter, 0);
    EXPECT_THROW(api.body_add_external(b.handle(), &never_read, 11, 1, 0, release_counter::release, &counter, 0),
                 std::length_error);
    EXPECT_EQ(counter.calls, 1);  // the refused memory is released
    EXPECT_THROW(b.reserve_back(11), std::length_error);
    netbuf other;
    *other.reserve_back(11) = 'a';
    // Appends of 11 bytes are refused too, and other keeps its bytes after the refused move.
    EXPECT_THROW(b.append(other), std::length_error);
    EXPECT_THROW(b.append_move(other), std::length_error);
    EXPECT_EQ(other.size(), 11);
    EXPECT_EQ(b.size(), INT32_MAX - 10);
    // Ten more bytes reach INT32_MAX exactly, which is still allowed.
    b.reserve_back(10);
    EXPECT_EQ(b.size(), INT32_MAX);
    b.clear();
    // clear releases the first outside block, bringing the count to 2.
    EXPECT_EQ(counter.calls, 2);
}

} // namespace

namespace {

TEST(netbuf_local, bodies_sharing_chunks_work_on_different_threads) {
    netbuf source(std::string(3000, 's'));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        netbuf mine(source);  // shares the chunk; each thread owns its body
        threads.emplace_back([&bad, mine = std::move(mine), t]() mutable {
            for (int i = 0; i < 2000; ++i) {
                // Each 500-byte view shares source's chunk. The expected size is 500 plus the
                // reserved byte plus the fresh piece's 50 + i % 3000.
                netbuf copy(mine, i % 100, 500);
                *copy.reserve_back(1) = static_cast<char>('0' + t);  // never into the shared chunk
                netbuf fresh(std::string(static_cast<size_t>(50 + i % 3000), 'f'));
                copy.append(fresh);
                if (copy.size() != 501 + 50 + i % 3000) ++bad;
            }
            // After all its writes, each thread's own netbuf still reads back unchanged.
            if (mine.to_string() != std::string(3000, 's')) ++bad;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // The original body also reads only s bytes, so no thread wrote into the shared chunk.
    EXPECT_EQ(source.to_string(), std::string(3000, 's'));
}

} // namespace
