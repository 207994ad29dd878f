#include "KAVU/zip_stream.h"

#include "pelk/exception.h"
#include "tests/support/deflate_split_scope.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

std::string taken(kavu::stream_ifc& s) {
    netbuf out;
    s.take(out);
    return out.to_string();
}

std::string compress_block(kavu::compress_handle& z, const std::string& text) {
    z->write(text.data(), static_cast<int32_t>(text.size()));
    z->flush();
    return taken(*z);
}

std::string inflate_block(kavu::decompress_handle& d, const std::string& block) {
    d->write(block.data(), static_cast<int32_t>(block.size()));
    d->flush();
    return taken(*d);
}

TEST(zip_stream, flushes_without_input_produce_nothing) {
    auto z = kavu::make_stream_compress();
    z->flush();
    EXPECT_EQ(taken(*z), "");
    z->reset();  // nothing to reset yet
    const std::string first = compress_block(z, "abc");
    EXPECT_FALSE(first.empty());
    z->flush();
    EXPECT_EQ(taken(*z), "");
}

TEST(zip_stream, blocks_share_history_and_reset_starts_a_new_stream) {
    auto z = kavu::make_stream_compress();
    auto d = kavu::make_stream_decompress();
    const std::string text(5000, 'q');
    const std::string a = compress_block(z, text);
    const std::string b = compress_block(z, text);
    EXPECT_EQ(static_cast<uint8_t>(a[0]), 0x78);
    EXPECT_LT(b.size(), a.size());  // the second block refers back to the first
    EXPECT_EQ(inflate_block(d, a), text);
    EXPECT_EQ(inflate_block(d, b), text);

    // A clone continues from the same state.
    auto copy = z->clone();
    EXPECT_EQ(copy->kind(), 0);
    const std::string c = compress_block(copy, "tail");
    EXPECT_EQ(inflate_block(d, c), "tail");

    z->reset();
    d->reset();
    const std::string fresh = compress_block(z, "after reset");
    EXPECT_EQ(static_cast<uint8_t>(fresh[0]), 0x78);
    EXPECT_EQ(inflate_block(d, fresh), "after reset");
}

TEST(zip_stream, end_of_stream_and_garbage_fail) {
    const std::string text = "final block";
    std::string whole(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf len = static_cast<uLongf>(whole.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(whole.data()), &len,
                       reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
              Z_OK);
    whole.resize(len);
    auto d = kavu::make_stream_decompress();
    try {
        inflate_block(d, whole);
        FAIL();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'stream_'");
    }
    auto g = kavu::make_stream_decompress();
    EXPECT_THROW(inflate_block(g, "not zlib at all"), pelk::exception);
}

TEST(zip_stream, reader_inflates_only_a_whole_block_once) {
    auto z = kavu::make_stream_compress();
    const std::string block = compress_block(z, "payload bytes");
    netbuf wire;
    wire.append_byte(static_cast<uint8_t>(block.size()));  // compact length below 128
    wire.append_string(block);
    wire.append_byte(0x5A);  // the next message
    const std::string all = wire.to_string();

    kavu::decompress_handle shared;
    for (size_t cut = 0; cut < all.size() - 1; ++cut) {
        netbuf part(all.substr(0, cut));
        kavu::stream_in_nb src(part);
        src.set_compact(true);
        try {
            kavu::stream_in_zip zin(src, shared, 1000, 1000);
            zin.check(1);
            FAIL() << cut;
        } catch (const kavu::incomplete&) {
        }
        // The reader is dropped uncommitted: every byte stays for the re-read.
        EXPECT_EQ(part.size(), static_cast<int32_t>(cut));
    }
    ASSERT_TRUE(shared);  // made once, never fed
    netbuf full(all);
    kavu::stream_in_nb src(full);
    src.set_compact(true);
    kavu::stream_in_zip zin(src, shared, 1000, 1000);
    const int64_t n = zin.check(1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zin.position()), static_cast<size_t>(n)),
              "payload bytes");
    // Running short after inflating is a protocol error, never a re-read.
    zin.skip(n);
    EXPECT_THROW(zin.check(1), pelk::exception);
    EXPECT_EQ(src.read_u8(), 0x5A);
}

TEST(zip_stream, reader_limits) {
    auto z = kavu::make_stream_compress();
    const std::string big = compress_block(z, std::string(100000, 'x'));
    netbuf wire;
    kavu::decompress_handle shared;
    {
        std::string msg("\x81\x00", 2);  // 256 in compact form
        netbuf b(msg);
        kavu::stream_in_nb src(b);
        src.set_compact(true);
        EXPECT_THROW(kavu::stream_in_zip(src, shared, 255, 1000), pelk::exception);
    }
    std::string msg;
    msg += static_cast<char>(0x80 | (big.size() >> 8));
    msg += static_cast<char>(big.size() & 0xFF);
    msg += big;
    netbuf b(msg);
    kavu::stream_in_nb src(b);
    src.set_compact(true);
    kavu::stream_in_zip zin(src, shared, 1000, 50000);
    EXPECT_THROW(zin.check(1), pelk::exception);  // inflates beyond the cap
    // An empty block is a protocol error, not a wait.
    auto d2 = kavu::make_stream_decompress();
    kavu::decompress_handle h2 = d2;
    netbuf zero(std::string(1, '\0'));
    kavu::stream_in_nb src2(zero);
    src2.set_compact(true);
    kavu::stream_in_zip empty(src2, h2, 1000, 1000);
    EXPECT_THROW(empty.check(1), pelk::exception);
}

using split_settings = test_support::deflate_split_scope;

// Bytes with the shapes tile data has: runs, noise, and repeats of earlier
// bytes at distances around the 32 KiB window, so that matches cross block
// and rectangle boundaries.
std::string tile_like(std::mt19937& rng, const std::string& history, size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const size_t piece = std::min<size_t>(n - out.size(), 1 + rng() % 3000);
        const std::string seen = history + out;
        switch (rng() % 3) {
        case 0: out.append(piece, static_cast<char>(rng())); break;
        case 1:
            for (size_t i = 0; i < piece; ++i) out += static_cast<char>(rng() % 7);
            break;
        default: {
            if (seen.empty()) break;
            const size_t back = std::min<size_t>(seen.size(), 32768 - 300 + rng() % 600);
            const size_t from = seen.size() - back;
            out.append(seen, from, std::min(piece, back));
        }
        }
    }
    out.resize(n);
    return out;
}

std::string compress_rect(kavu::compress_handle& z, const std::string& tiles) {
    kavu::zip_writer w(z);
    netbuf in(tiles);
    w.push(in);
    w.finish();
    return w.output().to_string();
}

// Plain zlib over the whole wire, as any inflater reads it.
struct plain_inflater {
    z_stream z{};
    plain_inflater() { EXPECT_EQ(inflateInit(&z), Z_OK); }
    ~plain_inflater() { inflateEnd(&z); }
    std::string block(const std::string& in) {
        std::string out;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[65536];
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            const int rc = inflate(&z, Z_SYNC_FLUSH);
            EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc << " " << (z.msg ? z.msg : "");
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
        return out;
    }
};

// Random block sizes, thresholds and rectangle sizes: rectangles split into
// blocks and rectangles through the single stream alternate, with stream
// resets between; plain zlib and the codec's own inflater read back every
// byte.
TEST(zip_stream, split_rectangles_continue_the_one_stream) {
    std::mt19937 rng(20);
    for (int round = 0; round < 12; ++round) {
        const split_settings scope({static_cast<int32_t>(1000 + rng() % 60000),
                                    static_cast<int32_t>(1 + rng() % 70000), static_cast<int32_t>(2 + rng() % 4)});
        auto z = kavu::make_stream_compress();
        auto ours = kavu::make_stream_decompress();
        auto plain = std::make_unique<plain_inflater>();
        std::string history;
        const int64_t splits_before = kavu::deflate_split_count();
        for (int rect = 0; rect < 8; ++rect) {
            if (rng() % 6 == 0) {
                z->reset();
                ours->reset();
                plain = std::make_unique<plain_inflater>();
                history.clear();
            }
            const std::string tiles = tile_like(rng, history, rng() % 2 ? 1 + rng() % 2000 : 1 + rng() % 300000);
            const std::string wire = compress_rect(z, tiles);
            ASSERT_EQ(plain->block(wire), tiles) << "round " << round << " rect " << rect;
            ASSERT_EQ(inflate_block(ours, wire), tiles) << "round " << round << " rect " << rect;
            history += tiles;
        }
        EXPECT_GT(kavu::deflate_split_count(), splits_before) << "round " << round;
    }
}

// Each block's dictionary keeps the output near the single stream's size:
// here every 4 KiB block repeats bytes 20 KiB back, in an earlier block.
// Without it each block would cost its full 4 KiB; with it a block costs
// its own code tables and sync marker on top.
TEST(zip_stream, split_output_stays_close_to_the_single_stream) {
    std::mt19937 rng(7);
    std::string period(20000, '\0');
    for (auto& c : period) c = static_cast<char>(rng());
    std::string tiles;
    while (tiles.size() < 400000) tiles += period;
    size_t single = 0;
    {
        const split_settings scope({1 << 30, 4096, 4});
        auto z = kavu::make_stream_compress();
        single = compress_rect(z, tiles).size();
    }
    const split_settings scope({1, 4096, 4});
    auto z = kavu::make_stream_compress();
    const std::string split = compress_rect(z, tiles);
    const size_t blocks = (tiles.size() + 4095) / 4096;
    EXPECT_LT(split.size(), single * 102 / 100 + 32 * blocks) << single;
    auto d = kavu::make_stream_decompress();
    EXPECT_EQ(inflate_block(d, split), tiles);
}

} // namespace
