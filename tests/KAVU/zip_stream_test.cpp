#include "KAVU/zip_stream.h"

#include "pelk/exception.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

} // namespace
