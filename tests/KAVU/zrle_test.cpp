/*
 * Exercises the ZRLE encoder and decoder. Frames are built in the default 32-bit format and turned
 * into a client pixel format by a pixel_translator. Tile bytes come from write_zrle_tiles, or a
 * whole update from encode_zrle_rect. The checks cover exact bytes against hand-built vectors, the
 * CPIXEL size rule, 64-pixel tiling, the byte budget and banded output against one thread.
 * Decoding goes through decode_zrle and decode_raw into a memory_frame, including an update fed in
 * two pieces at every split point, and malformed payloads that must throw with specific messages.
 */
#include "KAVU/protocol.h"
#include "KAVU/zrle.h"

#include "pelk/exception.h"
#include "tests/support/deflate_split_scope.h"
#include "tests/support/desktop_image.h"
#include "tests/support/zrle_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kavu::PixelFormat;
using bytes = std::vector<uint8_t>;

// One-byte pixels, which cpixel_rule maps to whole8; the solid-tile vector shows pure red
// 0x00FF0000 becoming 0x07.
PixelFormat bgr233() { return {8, 8, false, true, {7, 0}, {7, 3}, {3, 6}}; }
// Channels sit at shifts 24, 16 and 8, so the low byte is unused and cpixel_rule picks last3.
PixelFormat last3_format() { return {32, 24, false, true, {255, 24}, {255, 16}, {255, 8}}; }
// Channels span bytes 0, 1 and 3, so no three-byte CPIXEL covers them and all four bytes are sent.
PixelFormat four_format() { return {32, 24, false, true, {255, 0}, {255, 8}, {255, 24}}; }

// A frame in the default 32-bit format and a translator into the client's.
struct source {
    int w, h;
    std::vector<uint32_t> px;
    kavu::pixel_translator tr;
    // ctx holds raw pointers to px and tr, so a source must not be copied or moved, and px must
    // keep its buffer once constructed.
    kavu::encode_context ctx;

    source(int width, int height, const PixelFormat& client) : w(width), h(height), px(size_t(width) * height) {
        tr.init(PixelFormat(), nullptr, client, nullptr);
        ctx.translator = &tr;
        ctx.pixels = reinterpret_cast<const uint8_t*>(px.data());
        // px holds 4-byte host pixels, so a row is width * 4 bytes.
        ctx.stride = width * 4;
    }
    // Row-major with no bounds check.
    void set(int x, int y, uint32_t v) { px[size_t(y) * w + x] = v; }
};

// The tile bytes of one rectangle, as the writer appends them.
bytes tiles_of(source& s, pelk_abi::Rect r, int32_t budget = kavu::zrle_default_budget,
               bool* result = nullptr) {
    netbuf out;
    const bool ok = kavu::write_zrle_tiles(s.ctx, r, out, budget);
    if (result) *result = ok;
    const std::string t = out.to_string();
    return bytes(t.begin(), t.end());
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(zrle, tile_vectors) {
    // A solid tile: subencoding 1 and one CPIXEL.
    source solid(64, 64, bgr233());
    std::fill(solid.px.begin(), solid.px.end(), 0x00FF0000);
    // One 64x64 tile: subencoding 1, then the single bgr233 CPIXEL 0x07.
    EXPECT_EQ(tiles_of(solid, {0, 0, 64, 64}), (bytes{1, 0x07}));

    // Vertical one-pixel stripes of two colours: packed, 1-bit rows.
    source stripes(64, 64, bgr233());
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) stripes.set(x, y, x % 2 ? 0x00FFFFFF : 0);
    const bytes packed = tiles_of(stripes, {0, 0, 64, 64});
    // Two colours give subencoding 2 and a 2-entry palette (0x00, 0xFF), then 64 rows of 64
    // one-bit indexes at 8 bytes each: 1 + 2 + 512.
    ASSERT_EQ(packed.size(), 1 + 2 + 512u);
    EXPECT_EQ(packed[0], 2);
    EXPECT_EQ(packed[1], 0x00);
    EXPECT_EQ(packed[2], 0xFF);
    // Row 0 alternates index 0 (black at even x) and 1, most significant bit first: 01010101 =
    // 0x55.
    EXPECT_EQ(packed[3], 0x55);

    // Palette RLE: a run of 2 is the index twice, a run of 3 index|0x80 then
    // 02; singles make it beat plain RLE.
    source runs(64, 64, bgr233());
    const uint32_t a = 0x00FF0000, b = 0x0000FF00, c = 0x000000FF, d = 0x00FFFFFF;
    const uint32_t head[15] = {a, a, b, b, b, c, d, c, d, c, d, c, d, c, d};
    std::copy(head, head + 15, runs.px.begin());
    // The palette lists colours in first-seen order: a, b, c, d, then the black that fills the
    // tile. The black tail is 4096 - 15 = 4081 pixels, written as 0x84 then the length minus one,
    // 4080 = 16 * 255 + 0: sixteen 0xFF bytes and a closing 0x00.
    EXPECT_EQ(tiles_of(runs, {0, 0, 64, 64}),
              cat({{128 + 5, 0x07, 0x38, 0xC0, 0xFF, 0x00, 0, 0, 0x81, 0x02, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 0x84},
                   bytes(16, 0xFF),
                   {0x00}}));

    // Plain RLE over too many colours for a palette: a run of 300 is its
    // CPIXEL then FF 2C.
    source plain(64, 64, PixelFormat());
    for (int i = 0; i < 4096; ++i)
        plain.px[i] = i < 300 ? 0x00123456 : static_cast<uint32_t>((i - 300) / 4 + 1);
    const bytes p = tiles_of(plain, {0, 0, 64, 64});
    // Subencoding 128, then the first3 CPIXEL 56 34 12 in little-endian order, then 300 - 1 = 299
    // = 255 + 44, hence FF 2C.
    EXPECT_EQ(bytes(p.begin(), p.begin() + 6), (bytes{128, 0x56, 0x34, 0x12, 0xFF, 0x2C}));
}

TEST(zrle, palette_holds_127_colours_not_128) {
    // Every pixel differs from the next: palette RLE beats raw only with a
    // palette.
    for (int colours : {127, 128}) {
        source s(64, 64, PixelFormat());
        // Distinct grey levels; neighbouring pixels always differ, so every run has length one.
        for (int i = 0; i < 4096; ++i) s.px[i] = static_cast<uint32_t>(i % colours) * 0x010101;
        const bytes t = tiles_of(s, {0, 0, 64, 64});
        // With 128 colours no palette fits and single-pixel runs make RLE larger than raw, so
        // subencoding 0 is expected.
        EXPECT_EQ(t[0], colours == 127 ? 128 + 127 : 0) << colours;
    }
}

TEST(zrle, cpixel_rule) {
    PixelFormat big = PixelFormat();
    big.big_endian = true;
    PixelFormat high_big = last3_format();
    high_big.big_endian = true;
    PixelFormat depth32 = PixelFormat();
    depth32.depth = 32;
    const struct {
        PixelFormat pf;
        kavu::cpixel_kind kind;
    } cases[] = {
        {bgr233(), kavu::cpixel_kind::whole8},
        {kavu::rgb565_format(), kavu::cpixel_kind::whole16},
        {PixelFormat(), kavu::cpixel_kind::first3},
        {last3_format(), kavu::cpixel_kind::last3},
        {four_format(), kavu::cpixel_kind::four},
        {big, kavu::cpixel_kind::last3},
        {high_big, kavu::cpixel_kind::first3},
        {depth32, kavu::cpixel_kind::four},  // three-byte pixels only up to depth 24
    };
    // The default format's channels live in the low 24 bits: the first three bytes when
    // little-endian, the last three when big-endian, and the reverse holds for last3_format.
    for (const auto& c : cases) EXPECT_EQ(kavu::cpixel_rule(c.pf), c.kind);
}

TEST(zrle, tiles_are_64_wide_with_a_narrow_last_one) {
    source s(300, 1, four_format());
    for (int x = 0; x < 300; ++x) s.set(x, 0, static_cast<uint32_t>(x * 0x010203));
    // Raw tiles of 64 distinct pixels, four bytes each.
    EXPECT_EQ(tiles_of(s, {0, 0, 300, 1}).size(), 4 * (1 + 64 * 4u) + 1 + 44 * 4u);
}

TEST(zrle, budget_cuts_after_the_row_that_exhausts_it) {
    // These cases pin the budget down: 0 and 0x500000 give the default, 10 and 4 give their
    // difference 6, and 10 and 10 give no less than 1.
    EXPECT_EQ(kavu::zrle_budget(0, 999999), kavu::zrle_default_budget);
    EXPECT_EQ(kavu::zrle_budget(10, 10), 1);
    EXPECT_EQ(kavu::zrle_budget(10, 4), 6);
    EXPECT_EQ(kavu::zrle_budget(0x500000, 4), kavu::zrle_default_budget);
    source s(128, 200, bgr233());
    pelk_abi::Rect r{0, 0, 128, 200};
    netbuf out;
    // The first tile row (64 rows, two tiles) uses up a budget of 1, so the rectangle is cut to
    // that row.
    EXPECT_TRUE(kavu::write_zrle_tiles(s.ctx, r, out, 1));
    EXPECT_EQ(r, (pelk_abi::Rect{0, 0, 128, 64}));
    // Two solid black tiles at 2 bytes each: subencoding 1 and CPIXEL 0.
    EXPECT_EQ(out.size(), 4);
    pelk_abi::Rect one_row{0, 0, 128, 50};
    netbuf out2;
    // The only row already exhausts the budget; false is returned and the height is left as it
    // was.
    EXPECT_FALSE(kavu::write_zrle_tiles(s.ctx, one_row, out2, 1));
    EXPECT_EQ(one_row.h, 50);
    // Too wide for the first row.
    pelk_abi::Rect wide{0, 0, 20000, 1};
    source w4(1, 1, four_format());
    EXPECT_THROW(kavu::write_zrle_tiles(w4.ctx, wide, out2, 100), pelk::exception);
}

// The host pixel the decoder makes of a translated pixel (b: its bytes in
// client order), written out from
// the CPIXEL rules independently of the decoder.
uint32_t expected_host(const PixelFormat& pf, const uint8_t* b, const uint32_t* palette) {
    switch (kavu::cpixel_rule(pf)) {
    case kavu::cpixel_kind::whole8: return palette[b[0]];
    case kavu::cpixel_kind::whole16: {
        const uint32_t v = b[0] | (b[1] << 8);
        const uint32_t r = v >> 11, g = (v >> 5) & 63, bl = v & 31;
        return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (bl << 3 | bl >> 2);
    }
    case kavu::cpixel_kind::first3: return 0xFF000000u | b[0] | (b[1] << 8) | (b[2] << 16);
    case kavu::cpixel_kind::last3:  // the CPIXEL is bytes 1 to 3
        return 0xFF000000u | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
    default: return 0xFF000000u | b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
    }
}

TEST(zrle, round_trip_split_at_every_byte) {
    uint32_t palette[256];
    // A grey ramp, so whole8 decodes are visible and compared through the same table in
    // expected_host.
    for (uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | (i * 0x010101u);
    const int w = 100, h = 70;
    const PixelFormat formats[] = {bgr233(), kavu::rgb565_format(), PixelFormat(), last3_format(),
                                   four_format()};
    const auto image = test_support::desktop_image(w, h, 7);
    // The second rectangle overlaps the first and the third is empty. The decoder paints them in
    // order, so expected is filled in the same order.
    const pelk_abi::Rect rects[] = {{0, 0, 100, 40}, {10, 30, 90, 40}, {0, 0, 0, 0}};
    for (const PixelFormat& pf : formats) {
        source s(w, h, pf);
        s.px = image;
        // The whole update: header, two ZRLE rectangles and an empty one.
        kavu::stream_out_nb out;
        out.set_compact(true);
        kavu::compress_handle zip;
        kavu::zrle_output to{out, zip};
        // The header's count must match the three rectangles sent below.
        kavu::write_update_header(out, 3);
        for (pelk_abi::Rect r : rects) EXPECT_TRUE(kavu::encode_zrle_rect(s.ctx, r, nullptr, to));
        out.flush();
        const std::string wire = out.buffer().to_string();

        // Expected: the decode of what the translator made of the frame.
        const int bpp = pf.bpp / 8;
        std::vector<uint8_t> translated(size_t(w) * h * bpp);
        s.tr.translate_rect(image.data(), w * 4, {0, 0, w, h}, translated.data(), w * bpp);
        std::vector<uint32_t> expected(size_t(w) * h, 0);
        for (const auto& r : rects)
            for (int y = r.y; y < r.y + r.h; ++y)
                for (int x = r.x; x < r.x + r.w; ++x)
                    expected[size_t(y) * w + x] =
                        expected_host(pf, &translated[(size_t(y) * w + x) * bpp], palette);
        // For the default format the decode must be the source image with alpha set. Zero entries
        // lie outside every rectangle and are skipped.
        if (pf.equals(PixelFormat()))
            for (size_t i = 0; i < expected.size(); ++i) {
                if (expected[i]) {
                    EXPECT_EQ(expected[i], image[i] | 0xFF000000u);
                }
            }

        // split runs from 0 to the full length inclusive, so the first run may get nothing or
        // everything. Each split starts from a fresh frame and decompress handle.
        for (size_t split = 0; split <= wire.size(); ++split) {
            kavu::memory_frame frame(w, h);
            kavu::decompress_handle dz;
            kavu::zrle_input from{pf, palette, &dz};
            netbuf received;
            int rects_done = 0;
            bool header_done = false;
            // A fresh reader over received is used on every call. A part cut short by
            // kavu::incomplete is not committed, so it is read again from its start next time,
            // while header_done and rects_done remember the parts already decoded.
            auto run = [&] {
                kavu::stream_in_nb in(received);
                try {
                    while (in.commit()) {
                        in.set_compact(true);
                        if (!header_done) {
                            ASSERT_EQ(in.read_u8(), kavu::msg_framebuffer_update);
                            kavu::update_header hd;
                            kavu::read_update_header(in, true, hd);
                            ASSERT_EQ(hd.count, 3u);
                            header_done = true;
                            continue;
                        }
                        kavu::rect_header rh;
                        in.read_rect_header(rh);
                        if (rh.encoding == kavu::enc_zrle)
                            kavu::decode_zrle(rh.rect, in, frame, from);
                        else
                            kavu::decode_raw(rh.rect, in, frame, from);
                        ++rects_done;
                    }
                } catch (const kavu::incomplete&) {
                }
            };
            received.append_bytes(wire.data(), static_cast<int32_t>(split));
            run();
            received.append_bytes(wire.data() + split, static_cast<int32_t>(wire.size() - split));
            run();
            ASSERT_EQ(rects_done, 3) << split;
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(frame.pixels()[i], expected[i])
                    << std::hex << "bpp " << pf.bpp << " split " << split << " at " << i;
        }
    }
}

using test_support::zrle_payload;

void decode_tiles(const bytes& tiles, const pelk_abi::Rect& r, kavu::memory_frame& frame) {
    // The default PixelFormat makes each CPIXEL three bytes in the vectors below.
    const std::string payload = zrle_payload(tiles);
    kavu::stream_in_mem in(payload.data(), static_cast<int64_t>(payload.size()));
    kavu::decompress_handle dz;
    kavu::zrle_input from{PixelFormat(), nullptr, &dz};
    kavu::decode_zrle(r, in, frame, from);
}

// Returns the exception text, or an empty string when decoding succeeds.
std::string failure_of(const bytes& tiles, const pelk_abi::Rect& r) {
    kavu::memory_frame frame(8, 8);
    try {
        decode_tiles(tiles, r, frame);
    } catch (const pelk::exception& e) {
        return e.what();
    }
    return "";
}

// Large rectangles have their tiles written in bands on several threads:
// narrow, partial and many-band rectangles decode to the frame's pixels, and
// the bytes are those one thread writes, which byte-exact peers rely on.
TEST(zrle, tiles_written_in_bands_match_one_thread) {
    source s(1100, 300, PixelFormat());
    const std::vector<uint32_t> image = test_support::desktop_image(1100, 300, 3);
    std::copy(image.begin(), image.end(), s.px.begin());
    const pelk_abi::Rect rects[] = {
        {0, 0, 1100, 300},  // 18 columns: three bands per row, the last narrow
        {3, 5, 513, 65},    // nine columns, two rows of 64 and 1
        {100, 0, 64, 300},  // one column of five rows
        {7, 7, 1024, 64},   // exactly two bands in one row
    };
    for (const pelk_abi::Rect& r : rects) {
        bytes one;
        {
            // The two scopes differ only in their third setting; the tile bytes must not depend on
            // it.
            const test_support::deflate_split_scope single({1, 4096, 1, 1});
            one = tiles_of(s, r);
        }
        const test_support::deflate_split_scope banded({1, 4096, 3, 1});
        bool fitted = false;
        const bytes many = tiles_of(s, r, kavu::zrle_default_budget, &fitted);
        EXPECT_TRUE(fitted);
        EXPECT_EQ(many, one) << r.x << "," << r.y << " " << r.w << "x" << r.h;
        kavu::memory_frame frame(1100, 300);
        decode_tiles(many, r, frame);
        int wrong = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                wrong += frame.at(x, y) != ((s.px[size_t(y) * 1100 + x] & 0xFFFFFF) | 0xFF000000u);
        EXPECT_EQ(wrong, 0) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

TEST(zrle, malformed_tiles_fail_cleanly) {
    // A plain run past the tile end, a palette run past it, data that ends.
    EXPECT_EQ(failure_of({128, 1, 2, 3, 4}, {0, 0, 2, 2}), "ZRLE: run past the end of the tile");
    EXPECT_EQ(failure_of({130, 1, 2, 3, 4, 5, 6, 0x81, 4}, {0, 0, 2, 2}),
              "ZRLE: run past the end of the tile");
    // 255 + 255 already exceeds 64 pixels, so the error comes before the length's missing next
    // byte is needed.
    EXPECT_EQ(failure_of({128, 1, 2, 3, 255, 255}, {0, 0, 8, 8}), "ZRLE: run past the end of the tile");
    // A raw 2x2 tile needs 4 * 3 bytes; only three follow.
    EXPECT_EQ(failure_of({0, 1, 2, 3}, {0, 0, 2, 2}), "no more data");
    EXPECT_EQ(failure_of({}, {0, 0, 2, 2}), "no more data");
    // The rectangle reaches x = 12 in an 8-pixel frame.
    EXPECT_EQ(failure_of({1, 1, 2, 3}, {4, 4, 8, 8}), "invalid update sizes");
    // Indexes beyond the palette draw black, for packed and RLE tiles.
    kavu::memory_frame frame(2, 2, 0x12345678);
    // A three-colour palette packs 2 bits per pixel, each row padded to a byte. 0x10 gives indexes
    // 0 and 1, and 0xB0 gives 2 and 3. Index 3 has no entry, so the pixel becomes 0.
    decode_tiles({3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0xB0}, {0, 0, 2, 2}, frame);
    EXPECT_EQ(frame.at(0, 0), 0xFF030201u);
    EXPECT_EQ(frame.at(1, 0), 0xFF060504u);
    EXPECT_EQ(frame.at(0, 1), 0xFF090807u);
    EXPECT_EQ(frame.at(1, 1), 0u);
    // 0x85 is index 5, outside the 2-entry palette, with length byte 2, so it covers 3 pixels.
    // Index 1 then fills (1,1).
    decode_tiles({130, 1, 2, 3, 4, 5, 6, 0x85, 2, 1}, {0, 0, 2, 2}, frame);
    EXPECT_EQ(frame.at(0, 0), 0u);
    EXPECT_EQ(frame.at(1, 1), 0xFF060504u);
}

TEST(zrle, raw_rectangles) {
    kavu::memory_frame frame(20000, 3);
    kavu::zrle_input from{kavu::rgb565_format(), nullptr, nullptr};
    const bytes red = {0x00, 0xF8};
    kavu::stream_in_mem in(red.data(), 2);
    kavu::decode_raw({5, 1, 1, 1}, in, frame, from);
    // Bytes 00 F8 form 0xF800: red 31, expanded to 255.
    EXPECT_EQ(frame.at(5, 1), 0xFFFF0000u);
    EXPECT_EQ(in.available(), 0);

    // Wider than 16384 pixels: one row per band.
    from.server_format = PixelFormat();
    std::vector<uint8_t> wide(20000 * 2 * 4);
    for (size_t i = 0; i < wide.size(); i += 4) wide[i] = static_cast<uint8_t>(i / 4);
    // One byte short of 20000 * 2 four-byte pixels.
    kavu::stream_in_mem win(wide.data(), static_cast<int64_t>(wide.size()) - 1);
    EXPECT_THROW(kavu::decode_raw({0, 1, 20000, 2}, win, frame, from), kavu::incomplete);
    kavu::stream_in_mem all(wide.data(), static_cast<int64_t>(wide.size()));
    kavu::decode_raw({0, 1, 20000, 2}, all, frame, from);
    // Row 2 is the rectangle's second row, so this is data pixel 20000 + 19999 = 39999; only its
    // low byte was set.
    EXPECT_EQ(frame.at(19999, 2), 0xFF000000u | ((39999u) & 0xFF));
    // Row 0 lies outside the rectangle and keeps the frame's initial 0.
    EXPECT_EQ(frame.at(0, 0), 0u);

    kavu::memory_frame huge(65534, 65534 / 64);
    EXPECT_THROW(kavu::decode_raw({0, 0, 65534, 1000}, all, huge, from), pelk::exception);
    EXPECT_EQ(kavu::rgb565_to_argb(0xFFFF), 0xFFFFFFFFu);
    // Green 63 in 0x07E0 expands to 0xFF while red and blue stay 0.
    EXPECT_EQ(kavu::rgb565_to_argb(0x07E0), 0xFF00FF00u);
}

} // namespace
