/*
 * Round-trips JPEG rectangles between an encoding sender and a decoding receiver, checking wire
 * flags, pixel error and failure handling. sender renders a noisy gradient, wires a pixel
 * translator and encode context to it, and returns the compact wire bytes of one rectangle from
 * encode_jpeg_rect; receiver reads the rectangle header and decodes into a memory frame. Each side
 * keeps one encoder or decoder across calls, so the order of send() and take() matters: later
 * rectangles rely on tables cached by earlier ones. The later tests build messages by hand from
 * jpeg_split's three parts to reach each decoder error.
 */
#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"

#include "pelk/exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kavu::PixelFormat;

// Smooth gradients with a little noise: too many colours for ZRLE to beat
// JPEG.
std::vector<uint32_t> photo(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * h);
    // A fixed-seed linear congruential generator, so every run and both sides see the same pixels;
    // n adds 0 to 7 of noise per pixel.
    uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1103515245 + 12345;
            const uint32_t n = (s >> 16) & 7;
            // Pixels are 0x00RRGGBB; at x = 1, y = 0, n = 2 the pixel is 0x050203.
            px[size_t(y) * w + x] = ((x * 3 + n) & 0xFF) << 16 | ((y * 2 + n) & 0xFF) << 8 | ((x + y + n) & 0xFF);
        }
    return px;
}

struct sender {
    int w, h;
    std::vector<uint32_t> px;
    kavu::pixel_translator tr;
    kavu::encode_context ctx;
    kavu::stream_out_nb out;
    kavu::compress_handle zip;
    kavu::zrle_output to{out, zip};
    std::unique_ptr<kavu::jpeg_encoder> jpeg;

    sender(int width, int height, const PixelFormat& client = PixelFormat())
        : w(width), h(height), px(photo(width, height)) {
        // Server pixels use the default format; only the client format varies per sender.
        tr.init(PixelFormat(), nullptr, client, nullptr);
        ctx.translator = &tr;
        ctx.pixels = reinterpret_cast<const uint8_t*>(px.data());
        ctx.stride = w * 4;
        ctx.reduce = 1;
        out.set_compact(true);
    }
    // One rectangle; returns its wire bytes.
    std::string send(pelk_abi::Rect r, bool force_jpeg = true) {
        // Clearing the buffer and byte count makes the returned string hold this rectangle only.
        out.flush();
        out.buffer().clear();
        out.reset_byte_count();
        if (force_jpeg) {
            // An update already over its byte limit leaves ZRLE a budget of
            // 1: a single row of tiles then fails the ZRLE trial.
            ctx.byte_limit = 1;
            // The dummy byte puts the update over its limit before encoding; substr(1) strips it
            // from the result.
            out.write_u8(0);
        }
        EXPECT_TRUE(kavu::encode_jpeg_rect(ctx, r, jpeg, to));
        out.flush();
        std::string all = out.buffer().to_string();
        return force_jpeg ? all.substr(1) : all;
    }
};

struct receiver {
    kavu::memory_frame frame;
    kavu::jpeg_decoder dec;
    explicit receiver(int w, int h) : frame(w, h) {}

    // Decodes one rectangle message, returning the header read.
    kavu::rect_header take(const std::string& wire) {
        kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
        in.set_compact(true);
        kavu::rect_header h;
        in.read_rect_header(h);
        EXPECT_EQ(h.encoding, kavu::enc_jpg);
        dec.decode(frame, h.rect, in);
        // Nothing left over means the decoder read exactly one rectangle.
        EXPECT_EQ(in.available(), 0);
        return h;
    }
};

uint8_t flags_of(const std::string& wire) {
    kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
    in.set_compact(true);
    kavu::rect_header h;
    in.read_rect_header(h);
    // The first byte after the rectangle header is the JPEG flags byte.
    return in.read_u8();
}

double mean_error(const kavu::memory_frame& f, const std::vector<uint32_t>& src, int w, pelk_abi::Rect r) {
    double sum = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            const uint32_t a = f.at(x, y), b = src[size_t(y) * w + x];
            EXPECT_EQ(a >> 24, 0xFFu);
            // Averages the absolute difference of the three colour bytes, so every channel off by
            // 3 gives 3.0; the decoded top byte must be 0xFF.
            for (int sh : {0, 8, 16}) sum += std::abs(int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF));
        }
    return sum / (3.0 * r.w * r.h);
}

TEST(jpeg, quality_table) {
    const int q32[] = {60, 15, 15, 5, 1, 1, 1};
    const int q16[] = {30, 8, 8, 3, 1, 1, 1};
    for (int reduce = 1; reduce <= 7; ++reduce) {
        // Quality falls as reduce grows and is lower at depth 16: reduce 1 gives 60 at depth 32
        // and 30 at 16, and from reduce 5 on both give 1.
        EXPECT_EQ(kavu::jpeg_quality(reduce, 32), q32[reduce - 1]);
        EXPECT_EQ(kavu::jpeg_quality(reduce, 16), q16[reduce - 1]);
    }
    // Packs the three arguments into bytes 0 to 2: (60, 2, 2) becomes 0x02023C.
    EXPECT_EQ(kavu::jpeg_quality_key(60, 2, 2), 60 | (2 << 8) | (2 << 16));
}

TEST(jpeg, flag_bytes_follow_the_caches) {
    // Changing tables between images: a large rectangle's optimised tables
    // must not leak into the next image, which relies on the cached ones.
    sender s(200, 64);
    receiver r(200, 64);
    const struct {
        pelk_abi::Rect rect;
        int reduce;
        uint8_t flags;
    } steps[] = {
        {{0, 0, 20, 20}, 1, 0x0A},    // first, small: both parts cached
        {{20, 0, 30, 20}, 1, 0x00},   // same quality, small: all cached
        {{0, 20, 100, 40}, 1, 0x04},  // large: its own Huffman tables
        {{100, 0, 16, 16}, 2, 0x02},  // quality 60 to 15: a new header
        {{120, 0, 16, 16}, 3, 0x00},  // 15 again
        {{140, 10, 60, 50}, 4, 0x06},
    };
    // As message() builds them, a bit in 3 means the first part (with header offset) is sent and a
    // bit in 12 means the second part is; 0x00 means both come from the decoder's cache.
    for (const auto& st : steps) {
        s.ctx.reduce = st.reduce;
        const std::string wire = s.send(st.rect);
        EXPECT_EQ(flags_of(wire), st.flags) << st.rect.x;
        r.take(wire);
        // Lossy but close: under 6 per channel at reduce 1, under 20 at the lower qualities.
        EXPECT_LT(mean_error(r.frame, s.px, 200, st.rect), st.reduce == 1 ? 6.0 : 20.0) << st.rect.x;
    }
    EXPECT_TRUE(s.ctx.sent.lossy.bounds().w > 0);
}

TEST(jpeg, sixteen_bit_clients_and_zrle_only_cases) {
    sender s16(64, 32, kavu::rgb565_format());
    receiver r(64, 32);
    r.take(s16.send({0, 0, 64, 32}));
    // rgb565 drops low colour bits, hence the wider bound of 12.
    EXPECT_LT(mean_error(r.frame, s16.px, 64, {0, 0, 64, 32}), 12.0);

    const PixelFormat bgr233(8, 8, false, true, {7, 0}, {7, 3}, {3, 6});
    for (int variant = 0; variant < 2; ++variant) {
        // An 8-bit bgr233 client, or reduce 0, makes the encoder send ZRLE without ever creating a
        // JPEG encoder.
        sender z(64, 32, variant == 0 ? bgr233 : PixelFormat());
        if (variant == 1) z.ctx.reduce = 0;
        // Not forcing leaves the byte limit alone, so the ZRLE trial can win.
        const std::string wire = z.send({0, 0, 64, 32}, false);
        kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
        in.set_compact(true);
        kavu::rect_header h;
        in.read_rect_header(h);
        EXPECT_EQ(h.encoding, kavu::enc_zrle);
        EXPECT_FALSE(z.jpeg);
    }
    // Flat content: the ZRLE trial wins.
    sender flat(128, 64);
    std::fill(flat.px.begin(), flat.px.end(), 0x00808080);
    const std::string wire = flat.send({0, 0, 128, 64}, false);
    kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
    in.set_compact(true);
    kavu::rect_header h;
    in.read_rect_header(h);
    EXPECT_EQ(h.encoding, kavu::enc_zrle);
    // The JPEG trial ran, but last_key stayed at -1, so a later JPEG rectangle will not assume
    // tables cached from this one.
    EXPECT_EQ(flat.jpeg->last_key, -1);  // the JPEG result left no trace
}

TEST(jpeg, split_across_every_byte_changes_nothing_before_complete) {
    sender s(96, 48);
    std::string wire = s.send({0, 0, 20, 20});
    wire += s.send({20, 0, 30, 20});
    wire += s.send({0, 20, 96, 28});
    // Reference: the three rectangles decoded in one pass from the whole wire.
    const std::string reference = [&] {
        receiver r(96, 48);
        kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
        in.set_compact(true);
        for (int i = 0; i < 3; ++i) {
            kavu::rect_header h;
            in.read_rect_header(h);
            r.dec.decode(r.frame, h.rect, in);
        }
        return std::string(reinterpret_cast<const char*>(r.frame.pixels().data()), 96 * 48 * 4);
    }();
    // Every split point, from no bytes to all of them, must decode the same three rectangles into
    // the same pixels.
    for (size_t split = 0; split <= wire.size(); ++split) {
        receiver r(96, 48);
        netbuf received;
        int done = 0;
        // kavu::incomplete mid-rectangle ends a run; the second run must still finish all three,
        // so a partial read may not alter the frame or the decoder's caches.
        auto run = [&] {
            kavu::stream_in_nb in(received);
            in.set_compact(true);
            try {
                while (in.commit()) {
                    kavu::rect_header h;
                    in.read_rect_header(h);
                    r.dec.decode(r.frame, h.rect, in);
                    ++done;
                }
            } catch (const kavu::incomplete&) {
            }
        };
        received.append_bytes(wire.data(), static_cast<int32_t>(split));
        run();
        received.append_bytes(wire.data() + split, static_cast<int32_t>(wire.size() - split));
        run();
        ASSERT_EQ(done, 3) << split;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(r.frame.pixels().data()), 96 * 48 * 4), reference)
            << split;
    }
}

// A JPG rectangle built by hand from an encoded image's parts.
struct parts {
    std::string p1, p2, p3;
    int32_t offset;
};

// Compresses at quality 60 and cuts the output at jpeg_split's part2 and part3 positions, keeping
// header_offset for building messages.
parts encoded(int w, int h) {
    auto px = photo(w, h);
    kavu::jpeg_encoder enc;
    enc.compress(reinterpret_cast<const uint8_t*>(px.data()), w * 4, {0, 0, w, h}, 60, 2, 2, false,
                 PixelFormat());
    const std::string all = enc.output().to_string();
    const kavu::jpeg_parts p = kavu::jpeg_split(enc.output());
    return {all.substr(0, p.part2), all.substr(p.part2, p.part3 - p.part2), all.substr(p.part3),
            p.header_offset};
}

// Writes header and flags, then the first part with its length and offset if flags & 3, the second
// with its length if flags & 12, and always the third; l3_cut shortens the third part and its
// length together, so the message is complete but the JPEG data ends early.
std::string message(pelk_abi::Rect r, uint8_t flags, const parts& p, int32_t offset, int32_t l3_cut = 0) {
    kavu::stream_out_nb out;
    out.write_rect_header(r, kavu::enc_jpg);
    out.write_u8(flags);
    if (flags & 3) {
        out.writeCompactU32(static_cast<uint32_t>(p.p1.size()));
        out.write_bytes(p.p1.data(), static_cast<int64_t>(p.p1.size()));
        out.writeCompactU32(static_cast<uint32_t>(offset));
    }
    if (flags & 12) {
        out.writeCompactU32(static_cast<uint32_t>(p.p2.size()));
        out.write_bytes(p.p2.data(), static_cast<int64_t>(p.p2.size()));
    }
    const std::string p3 = p.p3.substr(0, p.p3.size() - l3_cut);
    out.writeCompactU32(static_cast<uint32_t>(p3.size()));
    out.write_bytes(p3.data(), static_cast<int64_t>(p3.size()));
    out.flush();
    return out.buffer().to_string();
}

// Returns the exception text, incomplete when bytes run out, or an empty string on success.
std::string failure(receiver& r, const std::string& wire) {
    kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
    kavu::rect_header h;
    in.read_rect_header(h);
    try {
        r.dec.decode(r.frame, h.rect, in);
    } catch (const pelk::exception& e) {
        return e.what();
    } catch (const kavu::incomplete&) {
        return "incomplete";
    }
    return "";
}

TEST(jpeg, malformed_rectangles_fail_cleanly) {
    const parts p = encoded(32, 24);
    receiver r(64, 64);
    // Flags 0 asks for cached parts that this fresh receiver does not have yet.
    EXPECT_EQ(failure(r, message({0, 0, 32, 24}, 0x00, p, 0)), "JPEG decode failed - missing header");
    const std::string bad_offset = "JPEG decode failed - invalid header offset";
    // Offset 1 and an offset three bytes before the first part's end are both rejected.
    EXPECT_EQ(failure(r, message({0, 0, 32, 24}, 0x0A, p, 1)), bad_offset);
    EXPECT_EQ(failure(r, message({0, 0, 32, 24}, 0x0A, p, static_cast<int32_t>(p.p1.size()) - 3)), bad_offset);
    // A harmless offset (inside the tables) leaves the encoded size in place.
    EXPECT_EQ(failure(r, message({0, 0, 20, 24}, 0x0A, p, 30)),
              "JPEG decode failed - invalid rectangle dimensions");
    // Declared bytes that end early: a failure, not a wait.
    EXPECT_EQ(failure(r, message({0, 0, 32, 24}, 0x0A, p, p.offset, 40)), "JPEG decode failed");
    // 40 + 32 runs past the 64-pixel frame.
    EXPECT_EQ(failure(r, message({40, 40, 32, 24}, 0x0A, p, p.offset)), "invalid update sizes");
    EXPECT_EQ(failure(r, message({0, 0, 32, 24}, 0x0A, p, p.offset)), "");
    // The cache from the good rectangle serves a smaller one.
    const parts q = encoded(16, 8);
    // Flags 0 reuses the header and tables cached from the last good rectangle.
    EXPECT_EQ(failure(r, message({8, 8, 16, 8}, 0x00, q, 0)), "");
    // A truncated message waits.
    const std::string whole = message({0, 0, 32, 24}, 0x0A, p, p.offset);
    EXPECT_EQ(failure(r, whole.substr(0, whole.size() - 1)), "incomplete");
}

TEST(jpeg, split_errors) {
    const parts p = encoded(16, 16);
    auto split_of = [](const std::string& bytes) -> std::string {
        netbuf b(bytes);
        try {
            kavu::jpeg_split(b);
        } catch (const pelk::exception& e) {
            return e.what();
        }
        return "";
    };
    const std::string all = p.p1 + p.p2 + p.p3;
    // The three parts join back into the full encoded image, which splits without error.
    EXPECT_EQ(split_of(all), "");
    // Short hand-built byte strings each trip one of the JPEG parser's errors.
    EXPECT_EQ(split_of("\xFF\xD9"), "Not a JPEG file");
    EXPECT_EQ(split_of(all.substr(0, 30)), "Premature EOF in JPEG file");
    EXPECT_EQ(split_of(std::string("\xFF\xD8\xFF\xE0\x00\x01", 6)), "Erroneous JPEG marker length");
    EXPECT_EQ(split_of(std::string("\xFF\xD8\xFF\xC0\x00\x09\x08\x00\x10\x00\x10\x01\x01\x11\x00", 15)),
              "Bogus SOF marker length");
    EXPECT_EQ(split_of(std::string("\xFF\xD8\xFF\xD9", 4)), "Premature EOF in JPEG file");
    const kavu::jpeg_parts ok = [&] {
        netbuf b(all);
        return kavu::jpeg_split(b);
    }();
    // part2 starts at a Huffman-table marker and part3 at the start-of-scan marker; the big-endian
    // 16-bit value at header_offset is 16, matching the 16x16 image.
    EXPECT_EQ(static_cast<uint8_t>(all[ok.part2 + 1]), 0xC4);
    EXPECT_EQ(static_cast<uint8_t>(all[ok.part3 + 1]), 0xDA);
    EXPECT_EQ((uint8_t(all[ok.header_offset]) << 8) | uint8_t(all[ok.header_offset + 1]), 16);
}

} // namespace
