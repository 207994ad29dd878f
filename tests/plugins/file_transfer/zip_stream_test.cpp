/*
 * Tests the file-transfer compression helpers: compress_netbuf followed by sync_flush turns data
 * into a packet ending in the sync marker, and decompress_netbuf turns packets back into data. One
 * compressor and one decompressor each keep their state across packets. Packets must therefore be
 * inflated in the order they were made, and data repeated from earlier packets compresses to
 * little. Packets are also checked against a stock zlib inflater, against a per-packet output cap
 * and after a stream has been finished.
 */
#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"
#include "plugins/file_transfer/src/zip_stream.h"
#include "tests/support/error_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using test_support::error_text;

// Text with noise, so that packets hold both matches and literals.
std::string sample(size_t n, uint32_t seed) {
    // Each step advances the seed. When (seed >> 20) % 3 is 0, a phrase holding a number under
    // 1000 is added; otherwise one byte from the top of the seed is added. The phrases give
    // matches and the bytes give literals, and resize cuts the last phrase so the length is
    // exactly n.
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245 + 12345;
        if ((seed >> 20) % 3 == 0) s += "file.part=" + std::to_string(seed % 1000) + ";";
        else s += static_cast<char>(seed >> 24);
    }
    s.resize(n);
    return s;
}

// Several chunks, as file reads hand them over.
netbuf chunked(const std::string& s, size_t piece = 1000) {
    // Appends parts of piece bytes each, with a shorter last part: 2500 bytes with the default
    // piece give 1000, 1000 and 500. An empty string gives an empty netbuf.
    netbuf nb;
    for (size_t at = 0; at < s.size(); at += piece) {
        netbuf part(s.substr(at, piece));
        nb.append(part);
    }
    return nb;
}

// One packet as it would be sent: the data is fed in 1000-byte chunks, then sync-flushed so the
// packet inflates without later input. c carries its state across calls, so each packet depends on
// the ones before it.
std::string packet(pelk::zlib_compress& c, const std::string& data) {
    netbuf out;
    ft::compress_netbuf(c, out, chunked(data));
    ft::sync_flush(c, out);
    return out.to_string();
}

// A stock inflater fed one packet at a time.
class stock_inflater {
public:
    stock_inflater() { EXPECT_EQ(inflateInit(&z_), Z_OK); }
    ~stock_inflater() { inflateEnd(&z_); }
    stock_inflater(const stock_inflater&) = delete;
    stock_inflater& operator=(const stock_inflater&) = delete;
    // The whole packet is inflated without any later input.
    std::string inflate_packet(const std::string& in) {
        // The const_cast exists only because z_stream's next_in is non-const; inflate does not
        // write to its input.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        std::string out;
        char buf[4096];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            const int rc = inflate(&z_, Z_SYNC_FLUSH);
            // Z_BUF_ERROR is allowed because a last pass with no input left makes no progress. The
            // loop continues while input remains or buf came back full, since a full buf may leave
            // output pending.
            EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_in > 0 || z_.avail_out == 0);
        return out;
    }

private:
    // Zeroed so that zalloc, zfree and opaque are null, which inflateInit takes as a request for
    // zlib's default allocator.
    z_stream z_{};
};

bool ends_with_sync_marker(const std::string& p) {
    // A string shorter than four bytes never matches.
    return p.size() >= 4 && p.compare(p.size() - 4, 4, std::string("\x00\x00\xff\xff", 4)) == 0;
}

TEST(zip_stream, stock_zlib_inflates_packet_by_packet) {
    pelk::zlib_compress c(false);
    stock_inflater stock;
    pelk::zlib_decompress ours(false);
    const std::vector<std::string> datas = {sample(332, 1), sample(3328, 2), "", sample(16384, 3),
                                            std::string(100000, 'x'), sample(70001, 4)};
    for (size_t i = 0; i < datas.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string p = packet(c, datas[i]);
        EXPECT_TRUE(ends_with_sync_marker(p) || (p.empty() && datas[i].empty()));
        // Only the first packet carries the 2-byte zlib header (default
        // level, 32 KiB window).
        EXPECT_EQ(p.compare(0, 2, "\x78\x9c") == 0, i == 0);
        EXPECT_EQ(stock.inflate_packet(p), datas[i]);
        netbuf out;
        // The packet is given in 97-byte pieces so that piece boundaries fall inside deflate
        // blocks, and the cap equals the data size exactly.
        EXPECT_TRUE(ft::decompress_netbuf(ours, out, chunked(p, 97), datas[i].size()));
        EXPECT_EQ(out.to_string(), datas[i]);
    }
}

TEST(zip_stream, empty_feeds_flush_to_the_marker_only) {
    pelk::zlib_compress c(false);
    // Header, an empty stored block's 3 bits padded to a byte, LEN 0, NLEN.
    EXPECT_EQ(packet(c, ""), std::string("\x78\x9c\x00\x00\x00\xff\xff", 7));
    // A flush with nothing fed since the last one has nothing to mark.
    EXPECT_EQ(packet(c, ""), "");
    // After the two empty feeds, a non-empty feed again ends in the marker, and the stock inflater
    // takes both packets in order.
    const std::string p = packet(c, "abc");
    EXPECT_TRUE(ends_with_sync_marker(p));
    stock_inflater stock;
    EXPECT_EQ(stock.inflate_packet(std::string("\x78\x9c\x00\x00\x00\xff\xff", 7)), "");
    EXPECT_EQ(stock.inflate_packet(p), "abc");
}

TEST(zip_stream, packets_out_of_order_fail) {
    pelk::zlib_compress c(false);
    const std::string first = packet(c, sample(5000, 5));
    const std::string second = packet(c, sample(5000, 6));
    pelk::zlib_decompress d(false);
    netbuf out;
    // A new decompressor given the second packet first fails: it lacks both the header the first
    // packet carried and the window the first packet built.
    EXPECT_EQ(error_text([&] { ft::decompress_netbuf(d, out, netbuf(second)); }), ":Error in 'push'");
}

TEST(zip_stream, streams_are_independent) {
    // a's third chunk repeats the seed of its first chunk.
    const std::vector<std::string> a = {sample(4000, 7), sample(4000, 8), sample(4000, 7)};
    const std::vector<std::string> b = {sample(4000, 9), std::string(9000, 'b'), sample(4000, 10)};
    // Stream a alone, as the reference for the interleaved run.
    std::vector<std::string> a_alone;
    {
        pelk::zlib_compress c(false);
        for (const auto& d : a) a_alone.push_back(packet(c, d));
    }
    pelk::zlib_compress ca(false), cb(false);
    pelk::zlib_decompress da(false), db(false);
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string pa = packet(ca, a[i]);
        const std::string pb = packet(cb, b[i]);
        // Interleaving must not change a's output: each packet equals the one made by a alone, and
        // decompressing b first shows the two pairs share no state.
        EXPECT_EQ(pa, a_alone[i]);
        netbuf oa, ob;
        EXPECT_TRUE(ft::decompress_netbuf(db, ob, netbuf(pb)));
        EXPECT_TRUE(ft::decompress_netbuf(da, oa, netbuf(pa)));
        EXPECT_EQ(oa.to_string(), a[i]);
        EXPECT_EQ(ob.to_string(), b[i]);
    }
}

TEST(zip_stream, window_carries_over_to_later_packets) {
    std::string block;
    uint32_t x = 99;
    for (int i = 0; i < 8192; ++i) {
        x = x * 1664525 + 1013904223;
        block += static_cast<char>(x >> 24);
    }
    pelk::zlib_compress c(false);
    const std::string first = packet(c, block);
    const std::string again = packet(c, block);
    EXPECT_GT(first.size(), block.size());  // noise does not shrink
    // The repeat lies within the window left by the first packet, so the second packet stays under
    // 200 bytes.
    EXPECT_LT(again.size(), 200u);
    pelk::zlib_decompress d(false);
    netbuf out;
    ft::decompress_netbuf(d, out, netbuf(first));
    ft::decompress_netbuf(d, out, netbuf(again));
    EXPECT_EQ(out.to_string(), block + block);
}

// The cap limits the output of one decompress_netbuf call.
TEST(zip_stream, packet_cap_fails_the_packet_that_exceeds_it) {
    pelk::zlib_compress c(false);
    const std::string small = sample(1000, 11);
    const std::string p1 = packet(c, small);
    // About a kilobyte on the wire for 1 MiB of output.
    const std::string bomb = packet(c, std::string(1u << 20, '\0'));
    ASSERT_LT(bomb.size(), 16u * 1024);

    pelk::zlib_decompress d(false);
    netbuf good;
    EXPECT_TRUE(ft::decompress_netbuf(d, good, netbuf(p1), small.size()));
    EXPECT_EQ(good.to_string(), small);
    netbuf out;
    // The cap counts the packet, not each chunk of it.
    EXPECT_EQ(error_text([&] { ft::decompress_netbuf(d, out, chunked(bomb, 50), 64 * 1024); }), ":Error in 'push'");
    // Output written before the throw stays within the cap plus one byte.
    EXPECT_LE(out.size(), 64 * 1024 + 1);
    // The failed call leaves the earlier packet's output unchanged.
    EXPECT_EQ(good.to_string(), small);

    // Exactly the announced length passes; one less fails.
    for (size_t cap : {size_t{1u << 20}, size_t{(1u << 20) - 1}}) {
        // Each cap gets new streams, so the large packet is always second and uses the window of
        // the small one.
        pelk::zlib_compress again(false);
        const std::string q1 = packet(again, small);
        const std::string q2 = packet(again, std::string(1u << 20, '\0'));
        pelk::zlib_decompress e(false);
        netbuf first, second;
        EXPECT_TRUE(ft::decompress_netbuf(e, first, netbuf(q1), small.size()));
        const std::string what = error_text([&] { ft::decompress_netbuf(e, second, chunked(q2, 7), cap); });
        EXPECT_EQ(what, cap == (1u << 20) ? "no exception" : ":Error in 'push'");
    }
}

TEST(zip_stream, an_ended_stream_takes_nothing_more) {
    pelk::zlib_compress c(false);
    netbuf z;
    ft::compress_netbuf(c, z, netbuf(std::string("last words")));
    // finish ends the deflate stream, in place of a sync flush.
    c.finish(z);
    pelk::zlib_decompress d(false);
    netbuf out;
    EXPECT_TRUE(ft::decompress_netbuf(d, out, z));
    EXPECT_EQ(out.to_string(), "last words");
    // After the end of the stream, even a new zlib header is refused. The refusal is a false
    // return, not an exception, and the output is left as it was.
    EXPECT_FALSE(ft::decompress_netbuf(d, out, netbuf(std::string("\x78\x9c", 2))));
    EXPECT_EQ(out.to_string(), "last words");
}

} // namespace
