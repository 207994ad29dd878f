/*
 * Tests the streaming deflate and inflate wrappers with and without gzip framing. Data is
 * compressed in pieces into a netbuf and fed back in other pieces, checking round trips, the end
 * of stream, corrupt input, output caps per stream and per push, and sync flushes. A final test
 * checks that hashing a netbuf feeds every chunk in order. Failures are read back as exception
 * text through what_of.
 */
#include "pelk/crypto_hash.h"
#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the text of any pelk::exception that f throws, or "no failure", so a missing throw shows
// up as a string mismatch.
std::string what_of(auto&& f) {
    try {
        f();
    } catch (const pelk::exception& ex) {
        return ex.what();
    }
    return "no failure";
}

// Mixed text and noise, so that both stored and compressed blocks occur.
std::string sample(size_t n) {
    std::string s;
    // The fixed seed makes every run build the same bytes; each step adds either a text record or
    // one noise byte from the top bits.
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        if ((x >> 20) % 3 == 0) {
            s += "settings.value=" + std::to_string(x % 1000) + ";";
        } else {
            s += static_cast<char>(x >> 24);
        }
    }
    // A text record can run past n, so the result is cut back to exactly n bytes.
    s.resize(n);
    return s;
}

std::string deflate_all(const std::string& in, bool gzip, size_t piece) {
    pelk::zlib_compress c(gzip);
    netbuf out;
    // The last piece is the shorter remainder; for empty input the loop never runs and only finish
    // writes output.
    for (size_t at = 0; at < in.size(); at += piece) c.push(out, in.data() + at, std::min(piece, in.size() - at));
    c.finish(out);
    return out.to_string();
}

TEST(zlib_stream, empty_streams) {
    for (bool gzip : {false, true}) {
        const std::string z = deflate_all("", gzip, 1);
        EXPECT_EQ(z.size(), gzip ? 20u : 8u);
        pelk::zlib_decompress d(gzip);
        netbuf out;
        // Pushing a whole stream returns true and ends it; pushing it again after the end returns
        // false.
        EXPECT_TRUE(d.push(out, z.data(), z.size()));
        EXPECT_TRUE(d.ended());
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(d.push(out, z.data(), z.size()));
    }
}

TEST(zlib_stream, round_trips_in_pieces) {
    const std::string data = sample(700000);
    for (bool gzip : {false, true}) {
        // Compresses in pieces of 1000, 70000 and the whole input, then decompresses in 777-byte
        // pieces that match none of these, so stream state has to carry over between pushes.
        for (size_t piece : {size_t{1000}, size_t{70000}, data.size()}) {
            const std::string z = deflate_all(data, gzip, piece);
            ASSERT_LT(z.size(), data.size());
            pelk::zlib_decompress d(gzip);
            // Starting with "head:" shows that push appends; produced counts only inflated bytes,
            // not the prefix.
            netbuf out(std::string("head:"));
            for (size_t at = 0; at < z.size(); at += 777) {
                EXPECT_TRUE(d.push(out, z.data() + at, std::min<size_t>(777, z.size() - at)));
            }
            EXPECT_TRUE(d.ended());
            EXPECT_EQ(out.to_string(), "head:" + data) << gzip << " " << piece;
            EXPECT_EQ(d.produced(), data.size());
        }
    }
    // The framings are not interchangeable.
    const std::string z = deflate_all("abc", false, 3);
    pelk::zlib_decompress g(true);
    netbuf out;
    // A zlib-framed stream fed to a gzip decompressor fails instead of decoding.
    EXPECT_EQ(what_of([&] { g.push(out, z.data(), z.size()); }), ":Error in 'push'");
}

TEST(zlib_stream, input_after_the_end) {
    const std::string z = deflate_all("payload", false, 7) + "trailing bytes";
    pelk::zlib_decompress d(false);
    netbuf out;
    // The stream ends inside this input. The trailing bytes are neither an error nor output, but
    // every push after the end returns false.
    EXPECT_TRUE(d.push(out, z.data(), z.size()));
    EXPECT_FALSE(d.push(out, "more", 4));
    EXPECT_FALSE(d.push(out, z.data(), z.size()));
    EXPECT_EQ(out.to_string(), "payload");
}

TEST(zlib_stream, corrupt_input_fails) {
    std::string z = deflate_all(sample(5000), false, 5000);
    // One byte in the middle and one early byte are damaged, and the push must throw.
    z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x55);
    z[3] = static_cast<char>(0xff);
    pelk::zlib_decompress d(false);
    netbuf out;
    EXPECT_EQ(what_of([&] { d.push(out, z.data(), z.size()); }), ":Error in 'push'");
    EXPECT_EQ(what_of([&] {
                  pelk::zlib_decompress bad_header(false);
                  bad_header.push(out, "\x78\x9d\x00", 3);
              }),
              ":Error in 'push'");
}

// A small stream that inflates to far more than its owner accepts.
TEST(zlib_stream, output_cap_refuses_a_bomb) {
    const std::string zeros(32u << 20, '\0');
    const std::string bomb = deflate_all(zeros, true, zeros.size());
    ASSERT_LT(bomb.size(), 64u * 1024);
    // 32 MiB of zeros compress to under 64 KiB. With a 1 MiB cap the push throws, and out may hold
    // at most one byte past the cap.
    const size_t cap = 1u << 20;
    pelk::zlib_decompress d(true, cap);
    netbuf out;
    EXPECT_EQ(what_of([&] { d.push(out, bomb.data(), bomb.size()); }), ":Error in 'push'");
    EXPECT_LE(static_cast<size_t>(out.size()), cap + 1);

    // A stream of exactly the cap is accepted.
    const std::string fits = deflate_all(std::string(cap, 'a'), false, cap);
    pelk::zlib_decompress exact(false, cap);
    netbuf whole;
    EXPECT_TRUE(exact.push(whole, fits.data(), fits.size()));
    EXPECT_TRUE(exact.ended());
    EXPECT_EQ(static_cast<size_t>(whole.size()), cap);
    // A cap one byte under the stream's size is enough to refuse it.
    pelk::zlib_decompress below(false, cap - 1);
    netbuf part;
    EXPECT_EQ(what_of([&] { below.push(part, fits.data(), fits.size()); }), ":Error in 'push'");
}

// A stream that never ends, cut at flush points and capped piece by piece.
TEST(zlib_stream, sync_flush_and_cap_per_push) {
    pelk::zlib_compress c(false);
    netbuf a, b;
    const std::string first = sample(3000);
    c.push(a, first.data(), first.size());
    // Ends the output written so far with the four-byte marker checked below, without ending the
    // stream.
    c.sync_flush(a);
    const std::string zeros(200000, '\0');
    c.push(b, zeros.data(), zeros.size());
    c.sync_flush(b);
    const std::string za = a.to_string(), zb = b.to_string();
    ASSERT_GE(za.size(), 4u);
    EXPECT_EQ(za.substr(za.size() - 4), std::string("\x00\x00\xff\xff", 4));

    pelk::zlib_decompress d(false);
    netbuf out;
    // The fourth argument caps this push alone: exactly first.size() is allowed, and one byte
    // under the zeros' size makes the next push throw.
    EXPECT_TRUE(d.push(out, za.data(), za.size(), first.size()));
    EXPECT_EQ(out.to_string(), first);
    EXPECT_EQ(what_of([&] { d.push(out, zb.data(), zb.size(), zeros.size() - 1); }), ":Error in 'push'");
    EXPECT_LE(static_cast<size_t>(out.size()), first.size() + zeros.size());

    // The stream-wide cap still holds under a larger per-push cap.
    pelk::zlib_decompress whole(false, first.size() + 10);
    netbuf again;
    EXPECT_TRUE(whole.push(again, za.data(), za.size(), first.size()));
    EXPECT_EQ(what_of([&] { whole.push(again, zb.data(), zb.size(), zeros.size()); }), ":Error in 'push'");
    EXPECT_EQ(whole.produced(), first.size() + 11);
}

TEST(hash_netbuf, feeds_every_chunk_in_order) {
    const std::string data = sample(300000);
    netbuf nb;
    // 300000 bytes in 4099-byte pieces gives 73 whole chunks and a last chunk of 773 bytes, so the
    // netbuf holds many chunks.
    for (size_t at = 0; at < data.size(); at += 4099) {
        netbuf piece(data.substr(at, 4099));
        nb.append(piece);
    }
    xstd::sha512 whole, chunks;
    whole.update(data.data(), data.size());
    xstd::hash_netbuf(chunks, nb);
    EXPECT_EQ(pelk::to_hex(chunks.finish()), pelk::to_hex(whole.finish()));
    xstd::sha256 empty;
    // An empty netbuf feeds nothing, so its digest must equal that of an empty input.
    xstd::hash_netbuf(empty, netbuf());
    EXPECT_EQ(pelk::to_hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
