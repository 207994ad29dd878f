// Segments compressed side by side must read as one zlib stream: each
// packet inflates completely on arrival with a single inflater, as zlib
// itself reads it.

#include "plugins/file_transfer/src/parallel_deflate.h"

#include "pelk/thread_pool.h"
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

namespace {

// zlib's own inflater in zlib framing, fed one packet at a time.
class inflater {
public:
    inflater() { EXPECT_EQ(inflateInit2(&z_, 15), Z_OK); }
    ~inflater() { inflateEnd(&z_); }
    // Everything the packet holds, or "<error>".
    std::string packet(const std::string& in) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buffer[65536];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            const int r = inflate(&z_, Z_SYNC_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) return "<error>";
            out.append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_in > 0 || z_.avail_out == 0);
        return out;
    }

private:
    z_stream z_{};
};

std::string text(size_t n, unsigned seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += words[(x >> 16) % 6];
    }
    s.resize(n);
    return s;
}

void discard_post(void*, pelk::task_fn, pelk::task_fn release, void* argument) noexcept { release(argument); }

// Takes what is queued down to keep, checking each segment against what
// was submitted: a compressed one inflates to it with the one inflater, a
// plain one goes by the inflater, as the receiver handles them.
struct receiver {
    inflater in;
    std::vector<std::string> sent;  // in submission order
    size_t taken = 0;
    size_t plain = 0, compressed = 0;

    void take_down_to(ft::parallel_deflate& d, size_t keep) {
        while (d.pending() > keep) {
            auto s = d.take();
            ASSERT_TRUE(s.ok);
            ASSERT_LT(taken, sent.size());
            EXPECT_EQ(s.tag, static_cast<int64_t>(taken));
            EXPECT_EQ(s.raw.to_string(), sent[taken]);
            const std::string bytes = s.compressed.to_string();
            if (s.plain || sent[taken].empty()) {
                EXPECT_TRUE(bytes.empty());
                plain += s.plain ? 1 : 0;
            } else {
                // The zlib header once, then a sync-flush end on each.
                if (compressed++ == 0) {
                    EXPECT_EQ(bytes.substr(0, 2), "\x78\x9c");
                }
                EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\0\0\xff\xff", 4));
                EXPECT_EQ(in.packet(bytes), sent[taken]) << taken;
            }
            ++taken;
        }
    }
};

TEST(parallel_deflate, segments_inflate_one_by_one_as_one_stream) {
    pelk::thread_pool pool = pelk::thread_pool::create(3, 2000);
    const pelk::scheduler schedulers[] = {pool.get_scheduler(), pelk::inline_scheduler(),
                                          pelk::scheduler{&discard_post, nullptr}};
    // Text that refers back across segments, an empty piece, small and
    // large ones.
    const std::vector<std::string> pieces{text(70000, 1), text(300, 1), "", text(200000, 3), text(70000, 1)};
    for (const auto& scheduler : schedulers) {
        ft::parallel_deflate d(scheduler);
        receiver r;
        for (size_t i = 0; i < pieces.size(); ++i) {
            r.sent.push_back(pieces[i]);
            d.submit(netbuf(pieces[i]), static_cast<int64_t>(i));
            // Keep up to three in flight.
            ASSERT_NO_FATAL_FAILURE(r.take_down_to(d, i + 1 < pieces.size() ? 2u : 0u));
        }
        EXPECT_EQ(r.taken, pieces.size());
        EXPECT_EQ(r.plain, 0u);
    }
}

// Data that deflate cannot shrink goes plain and never enters the stream:
// a compressed segment after it refers only to what the receiver's inflater
// has seen. Here the segment after a random one repeats part of it, which a
// stream primed with the random bytes would refer back to; zlib's inflater,
// which never saw them, would fail on that reference.
TEST(parallel_deflate, plain_segments_stay_out_of_the_stream) {
    pelk::thread_pool pool = pelk::thread_pool::create(3, 2000);
    const std::string random = test_support::random_bytes(40000, 2);
    const std::string repeats_random = text(20000, 7) + random.substr(30000, 8000);
    // Too short to shrink, though it looks compressible: deflated, then
    // sent plain all the same.
    const std::string tiny = test_support::random_bytes(100, 3);
    std::vector<std::string> pieces{text(70000, 1), random, repeats_random, tiny, text(20000, 8) + tiny,
                                    text(5000, 4)};
    // A long incompressible run, then compressible data again: the sender
    // stops compressing and, trying now and then, starts again.
    for (unsigned i = 0; i < 60; ++i) pieces.push_back(test_support::random_bytes(16384, 10 + i));
    for (unsigned i = 0; i < 70; ++i) pieces.push_back(text(16384, 100 + i));
    pieces.push_back(repeats_random);
    for (const size_t in_flight : {0u, 3u}) {
        ft::parallel_deflate d(pool.get_scheduler());
        receiver r;
        size_t plain_random = 0, compressed_text = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            r.sent.push_back(pieces[i]);
            d.submit(netbuf(pieces[i]), static_cast<int64_t>(i));
            const size_t plain = r.plain, compressed = r.compressed;
            ASSERT_NO_FATAL_FAILURE(r.take_down_to(d, i + 1 < pieces.size() ? in_flight : 0u));
            if (i >= 6 && i < 66) plain_random += r.plain - plain;
            if (i >= 66) compressed_text += r.compressed - compressed;
        }
        EXPECT_EQ(r.taken, pieces.size());
        // Nearly every random segment went plain, as did the tiny one and
        // the plain random piece; once the sender looked again (within 16
        // segments and those in flight), the text was compressed again.
        EXPECT_GE(plain_random, 55u) << in_flight;
        EXPECT_GE(r.plain, 2u + plain_random) << in_flight;
        EXPECT_GE(compressed_text, 71u - 16u - in_flight - 1u) << in_flight;
    }
}

// Dropped segments never reach the peer: what is submitted next refers only
// to what was taken.
TEST(parallel_deflate, dropping_goes_on_after_the_last_taken) {
    pelk::thread_pool pool = pelk::thread_pool::create(2, 2000);
    ft::parallel_deflate d(pool.get_scheduler());
    inflater in;
    const std::string a = text(50000, 4), dropped = text(50000, 5), b = dropped + a;
    d.submit(netbuf(a));
    EXPECT_EQ(in.packet(d.take().compressed.to_string()), a);
    d.submit(netbuf(dropped));
    d.submit(netbuf(text(1000, 6)));
    d.drop_pending();
    EXPECT_EQ(d.pending(), 0u);
    d.submit(netbuf(b));
    EXPECT_EQ(in.packet(d.take().compressed.to_string()), b);
}

} // namespace
