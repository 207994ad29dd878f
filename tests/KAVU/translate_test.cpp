/*
 * Tests a pixel translator that converts rows of pixels between formats described by bits per
 * pixel, depth, byte order, true colour or palette, and a max and shift for each channel. The
 * first tests check format validation and the exact error texts that init throws, using error_of
 * to catch them. Fixed vectors then check the fast bgr32 to bgr565 path, output byte swapping and
 * the default 6x6x6 cube. expected_pixel recomputes every pixel from scaling formulas and is
 * compared against translate_rect for each pair of input and output formats. Further tests cover
 * the vectorised 565 routine, set_color_map, and translating before a successful init.
 */
#include "KAVU/translate.h"

#include "pelk/exception.h"
#include "pelk/logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kavu::ColorCube;
using kavu::PixelFormat;
using kavu::pixel_translator;

// Fields run bpp, depth, big_endian, true_colour, then red, green and blue as {max, shift}. Here
// red has 3 bits at shift 0, green 3 bits at shift 3 and blue 2 bits at shift 6.
PixelFormat bgr233() { return {8, 8, false, true, {7, 0}, {7, 3}, {3, 6}}; }
// Big-endian 32-bit output with red at shift 16, so a byte swap shows up directly in the results,
// for example 0x00FF8040 becomes 0x4080FF00.
PixelFormat big32() { return {32, 24, true, true, {255, 16}, {255, 8}, {255, 0}}; }
PixelFormat big565() {
    PixelFormat f = kavu::rgb565_format();
    f.big_endian = true;
    return f;
}
PixelFormat rgb555() { return {16, 15, false, true, {31, 10}, {31, 5}, {31, 0}}; }
PixelFormat palette8(bool big = false) { return {8, 8, big, false, {}, {}, {}}; }
// Uneven channel widths of 10, 11 and 11 bits fill all 32 bits, which exercises scaling that is
// not byte-sized.
PixelFormat red_high32() { return {32, 32, false, true, {1023, 22}, {2047, 11}, {2047, 0}}; }

// A 256-entry grey-ish palette with distinct channels.
class test_map : public kavu::ColorMap {
public:
    // Indexes above 255 leave the outputs untouched. Multiplying by 257 widens 8 bits to 16, so
    // 255 becomes 65535. Green falls as red rises, and blue is scrambled, so that a swapped
    // channel is caught.
    void lookup(uint32_t i, uint32_t& r, uint32_t& g, uint32_t& b) const override {
        if (i > 255) return;
        r = i * 257;
        g = (255 - i) * 257;
        b = (i * 7 % 256) * 257;
    }
};

// Returns an empty string when init succeeds. On failure it also checks that the translator keeps
// no function pointer.
std::string error_of(const PixelFormat& in, const PixelFormat& out, const kavu::ColorMap* map = nullptr,
                     ColorCube* cube = nullptr) {
    pixel_translator t;
    try {
        t.init(in, map, out, cube);
    } catch (const pelk::exception& e) {
        EXPECT_EQ(t.function(), nullptr);
        return e.what();
    }
    return "";
}

TEST(pixel_format, peer_formats_are_checked_before_use) {
    struct row {
        const char* name;
        PixelFormat pf;
        bool valid;
    };
    // Each invalid variant breaks exactly one rule: a shift of 32, a max of 0, a channel wider
    // than the pixel, depth above bpp, or a negative shift. A palette format stays valid whatever
    // its channel fields hold.
    PixelFormat shift32 = kavu::rgb565_format();
    shift32.red.set(31, 32);
    PixelFormat max0 = PixelFormat();
    max0.green.set(0, 8);
    PixelFormat spills = kavu::rgb565_format();
    spills.red.set(31, 12);  // 31 << 12 needs 17 bits
    PixelFormat deep = bgr233();
    deep.depth = 9;
    PixelFormat neg_shift = PixelFormat();
    neg_shift.blue.set(255, -1);
    PixelFormat palette_any_channels = palette8();
    palette_any_channels.red.set(0, 99);
    const row rows[] = {
        {"default", PixelFormat(), true},
        {"rgb565", kavu::rgb565_format(), true},
        {"bgr233", bgr233(), true},
        {"10/11/11 bits", red_high32(), true},
        {"palette ignores channels", palette_any_channels, true},
        {"bpp 24", {24, 24, false, true, {255, 16}, {255, 8}, {255, 0}}, false},
        {"shift 32", shift32, false},
        {"max 0", max0, false},
        {"channel past the pixel", spills, false},
        {"depth above bpp", deep, false},
        {"negative shift", neg_shift, false},
    };
    // Every row must agree with is_valid_pixel_format, and each invalid row must also make
    // check_pixel_format throw.
    for (const row& r : rows) {
        EXPECT_EQ(kavu::is_valid_pixel_format(r.pf), r.valid) << r.name;
        if (!r.valid) {
            EXPECT_THROW(kavu::check_pixel_format(r.pf), pelk::exception) << r.name;
        }
    }
    EXPECT_EQ(error_of(PixelFormat(), shift32), "invalid pixel format");
    EXPECT_EQ(shift32.red.mask, 0);  // no undefined shift while deriving
}

TEST(pixel_translator, init_refuses_unsupported_pairs) {
    test_map map;
    PixelFormat bpp24 = PixelFormat();
    bpp24.bpp = 24;
    PixelFormat palette16 = palette8();
    palette16.bpp = 16;
    PixelFormat big16 = big565();
    // The messages are compared word for word, so rewording a throw in the translator breaks these
    // expectations.
    EXPECT_EQ(error_of(bpp24, PixelFormat()), "bpp in not 8, 16 or 32");
    EXPECT_EQ(error_of(PixelFormat(), bpp24), "bpp out not 8, 16 or 32");
    EXPECT_EQ(error_of(PixelFormat(), palette16), "outPF has color map but not 8bpp");
    EXPECT_EQ(error_of(palette16, PixelFormat(), &map), "inPF has colorMap but not 8bpp");
    EXPECT_EQ(error_of(palette16, palette8(), &map), "inPF has colorMap but not 8bpp");
    // Only the input byte order is restricted. Big-endian 16- and 32-bit input is refused, while
    // big-endian output is accepted (big32 is used as an output below).
    EXPECT_EQ(error_of(big16, PixelFormat()), "inPF is not native endian");
    EXPECT_EQ(error_of(big32(), kavu::rgb565_format()), "inPF is not native endian");
    EXPECT_EQ(error_of(palette8(), PixelFormat()), "no colour map for palette input");
    // 8-bit input has no byte order to get wrong.
    EXPECT_EQ(error_of(palette8(true), PixelFormat(), &map), "");
    PixelFormat big233 = bgr233();
    big233.big_endian = true;
    EXPECT_EQ(error_of(big233, PixelFormat()), "");
}

std::vector<std::string> captured;
// Log filter that appends each logged line to captured, so the test can look for the optimisation
// message.
int capture(const char* line, size_t n, int, void*) {
    captured.emplace_back(line, n);
    return 0;
}

TEST(pixel_translator, known_vectors) {
    pixel_translator t;
    // In the default format, 0x00FF8040 has red 0xFF, green 0x80 and blue 0x40. The all-ones pixel
    // checks that padding bits are ignored.
    const uint32_t in[3] = {0x00FF8040, 0x00123456, 0xFFFFFFFF};

    t.init(PixelFormat(), nullptr, PixelFormat(), nullptr);
    uint32_t same[3] = {};
    // Strides are in bytes: 12 bytes is three 32-bit pixels. Identical formats must copy the data
    // unchanged.
    t.translate_pixels(in, 12, same, 12, 3);
    EXPECT_EQ(std::memcmp(in, same, sizeof in), 0);

    captured.clear();
    pelk::set_log_filter(capture);
    // The filter is installed only around this init, so exactly one line is expected: the notice
    // that the fast path was chosen.
    t.init(PixelFormat(), nullptr, kavu::rgb565_format(), nullptr);
    pelk::set_log_filter(nullptr);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find("translate: optimizing bgr32=>bgr565"), std::string::npos);
    uint16_t px[3] = {};
    t.translate_pixels(in, 12, px, 6, 3);
    // The fast path truncates instead of rounding. (0xFF8040>>8)&0xF800 is 0xF800, (>>5)&0x07E0 is
    // 0x0400 and (>>3)&0x1F is 0x08, which together give 0xFC08.
    EXPECT_EQ(px[0], 0xFC08);
    EXPECT_EQ(px[2], 0xFFFF);

    t.init(PixelFormat(), nullptr, big32(), nullptr);
    uint32_t be[3] = {};
    t.translate_pixels(in, 12, be, 12, 3);
    EXPECT_EQ(be[0], 0x4080FF00u);
    EXPECT_EQ(be[1], 0x56341200u);

    // True colour into a palette without a cube: a 6x6x6 cube is told to the client.
    t.init(PixelFormat(), nullptr, palette8(), nullptr);
    const kavu::color_map_entries* cm = t.color_map();
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->first, 0u);
    EXPECT_EQ(cm->count, 216u);
    auto entry = [&](int i) {
        return std::vector<int>{cm->entries[i].red, cm->entries[i].green, cm->entries[i].blue};
    };
    EXPECT_EQ(entry(0), (std::vector<int>{0, 0, 0}));
    // Blue varies fastest in the cube. Level 1 of 5 gives 65535/5 = 13107.
    EXPECT_EQ(entry(1), (std::vector<int>{0, 0, 13107}));
    EXPECT_EQ(entry(215), (std::vector<int>{65535, 65535, 65535}));
    uint8_t idx[3] = {};
    t.translate_pixels(in, 12, idx, 3, 3);
    // red 255 -> level 5, green 128 -> 3, blue 64 -> 1: 5*36 + 3*6 + 1.
    EXPECT_EQ(idx[0], 199);
    EXPECT_EQ(idx[2], 215);
    // take_color_map hands the map over and leaves color_map() empty.
    EXPECT_NE(t.take_color_map(), nullptr);
    EXPECT_EQ(t.color_map(), nullptr);
}

// Straight from the formulas, one pixel at a time.
uint32_t expected_pixel(uint32_t v, const PixelFormat& in, const kavu::ColorMap* map,
                        const PixelFormat& out, const ColorCube* cube) {
    uint32_t c[3] = {0, 0, 0};
    const PixelFormat::channel* ic[3] = {&in.red, &in.green, &in.blue};
    const PixelFormat::channel* oc[3] = {&out.red, &out.green, &out.blue};
    // Identical true-colour formats pass the value through unchanged, ahead of any rescaling.
    if (out.true_colour && in.equals(out)) return v;
    // The bgr32 to bgr565 pair has its own truncating formula, matching the fast path.
    if (in.equals(PixelFormat()) && out.equals(kavu::rgb565_format()))
        return ((v >> 8) & 0xF800) | ((v >> 5) & 0x07E0) | ((v >> 3) & 0x001F);
    if (!in.true_colour) map->lookup(v, c[0], c[1], c[2]);
    if (!out.true_colour) {
        // Palette into palette without a cube passes the index through unchanged.
        if (!in.true_colour && !cube) return v;
        const int n[3] = {cube->n_red, cube->n_green, cube->n_blue};
        uint32_t l[3];
        for (int k = 0; k < 3; ++k) {
            const auto m = static_cast<uint32_t>(in.true_colour ? ic[k]->max : 0);
            // Levels are rounded. For example, an 8-bit 128 into 6 levels gives (128*5+127)/255 =
            // 3.
            l[k] = in.true_colour ? (((v >> ic[k]->shift) & m) * (n[k] - 1) + m / 2) / m
                                  : ((n[k] - 1) * c[k] + 32767) / 65535;
        }
        return cube->pixel(l[0], l[1], l[2]);
    }
    uint32_t p = 0;
    for (int k = 0; k < 3; ++k) {
        const auto om = static_cast<uint32_t>(oc[k]->max);
        uint32_t o;
        if (in.true_colour) {
            const auto m = static_cast<uint32_t>(ic[k]->max);
            o = (((v >> ic[k]->shift) & m) * om + m / 2) / m;
        } else {
            // Palette colours are 16 bits wide and are rounded into the output range. For example,
            // 65535 into a max of 31 gives 31.
            o = (om * c[k] + 32767) / 65535;
        }
        p |= o << oc[k]->shift;
    }
    // Big-endian output swaps two bytes for 16 bpp and four otherwise.
    if (out.big_endian) p = out.bpp == 16 ? ((p >> 8) & 0xFF) | ((p & 0xFF) << 8) : __builtin_bswap32(p);
    return p;
}

// Reads a native-order value with memcpy, so the unaligned offsets used below are fine.
uint32_t read_px(const uint8_t* p, int bpp) {
    if (bpp == 8) return *p;
    if (bpp == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(pixel_translator, every_pair_of_depths_matches_the_formulas) {
    test_map map;
    // A 4x4x4 cube whose cells hold scrambled indexes.
    std::vector<uint32_t> cells(64);
    // Scrambled cell values mean that reading the wrong cell gives a different index.
    for (uint32_t i = 0; i < 64; ++i) cells[i] = (i * 37 + 11) % 256;
    ColorCube cube(4, 4, 4, cells.data());

    const PixelFormat ins[] = {PixelFormat(), red_high32(), kavu::rgb565_format(), rgb555(),
                               bgr233(), palette8()};
    struct out_case {
        PixelFormat pf;
        ColorCube* cube;
    };
    const out_case outs[] = {{PixelFormat(), nullptr},       {big32(), nullptr},
                             {red_high32(), nullptr},        {kavu::rgb565_format(), nullptr},
                             {big565(), nullptr},            {rgb555(), nullptr},
                             {bgr233(), nullptr},            {palette8(), nullptr},
                             {palette8(), &cube}};
    std::mt19937 rng(5);
    for (const PixelFormat& in : ins) {
        for (const out_case& oc : outs) {
            pixel_translator t;
            t.init(in, &map, oc.pf, oc.cube);
            // A local cube stands in when no cube was given.
            ColorCube local(6, 6, 6);
            // Palette input needs no cube, and expected_pixel only uses one for palette output
            // from true colour.
            const ColorCube* used = oc.cube ? oc.cube : (in.true_colour ? &local : nullptr);
            const int w = 13, h = 3, ib = in.bpp / 8, ob = oc.pf.bpp / 8;
            // The source stride is wider than the rect, so a translator that ignored the stride
            // would read the wrong pixels.
            const int in_stride = w + 3;
            std::vector<uint8_t> src(static_cast<size_t>(in_stride * h * ib));
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            // One spare byte allows the output to start at an odd address. The 0xEE fill makes
            // stray writes visible.
            std::vector<uint8_t> dst(static_cast<size_t>(w * h * ob) + 1, 0xEE);
            // Start one pixel in: the output must be unaligned-safe too.
            t.translate_rect(src.data(), in_stride * ib, {1, 0, w - 1, h}, dst.data() + 1, w * ob);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w - 1; ++x) {
                    const uint32_t v = read_px(&src[static_cast<size_t>((y * in_stride + x + 1) * ib)], in.bpp);
                    const uint32_t got = read_px(&dst[static_cast<size_t>((y * w + x) * ob) + 1], oc.pf.bpp);
                    ASSERT_EQ(got, expected_pixel(v, in, &map, oc.pf, used))
                        << "in bpp " << in.bpp << " out bpp " << oc.pf.bpp << " at " << x << "," << y;
                }
        }
    }
}

// Random widths from 0 to 40 and byte offsets of up to 7 on input and 15 on output exercise both
// the vector body and the tail of the 565 routine.
TEST(pixel_translator, vector_565_equals_scalar_formula) {
    std::mt19937 rng(17);
    std::vector<uint32_t> src(80);
    std::vector<uint16_t> dst(96);
    for (int round = 0; round < 300; ++round) {
        for (auto& p : src) p = rng();
        const int width = static_cast<int>(rng() % 41);
        const int in_off = static_cast<int>(rng() % 8);
        const int out_off = static_cast<int>(rng() % 16);
        std::memset(dst.data(), 0xEE, dst.size() * 2);
        // Byte offsets make both buffers unaligned in every way, odd included.
        auto* out = reinterpret_cast<uint8_t*>(dst.data()) + out_off;
        kavu::translate_bgr32_to_bgr565(nullptr, PixelFormat(),
                                        reinterpret_cast<uint8_t*>(src.data()) + in_off, width,
                                        kavu::rgb565_format(), out, width, width, 1);
        for (int x = 0; x < width; ++x) {
            uint32_t p;
            std::memcpy(&p, reinterpret_cast<uint8_t*>(src.data()) + in_off + x * 4, 4);
            uint16_t got;
            std::memcpy(&got, out + x * 2, 2);
            ASSERT_EQ(got, ((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F))
                << "width " << width << " x " << x;
        }
        // The two bytes after the last pixel must still hold the 0xEE fill.
        ASSERT_EQ(out[width * 2], 0xEE) << "wrote past the row";
        ASSERT_EQ(out[width * 2 + 1], 0xEE) << "wrote past the row";
    }
}

TEST(pixel_translator, palette_changes_rebuild_or_record) {
    test_map map;
    pixel_translator t;
    t.init(palette8(), &map, kavu::rgb565_format(), nullptr);
    const uint8_t in[2] = {1, 255};
    uint16_t out[2] = {};
    t.translate_pixels(in, 2, out, 4, 2);
    // The palette colour for index 255 is scaled into 565, and the expectation comes from the same
    // formula.
    EXPECT_EQ(out[1], expected_pixel(255, palette8(), &map, kavu::rgb565_format(), nullptr));
    EXPECT_NE(out[1], 0);

    ColorCube grey(2, 2, 2);
    t.set_color_map(0, 0, &grey);  // index 1 of this cube is pure blue
    t.translate_pixels(in, 2, out, 4, 2);
    EXPECT_EQ(out[0], 0x001F);
    EXPECT_EQ(out[1], 0);  // beyond the cube: black

    // Palette to palette without a cube: indexes pass and the map is recorded.
    t.init(palette8(), &map, palette8(), nullptr);
    ASSERT_NE(t.color_map(), nullptr);
    EXPECT_EQ(t.color_map()->count, 256u);
    EXPECT_EQ(t.color_map()->entries[2].green, 253 * 257);
    t.set_color_map(0, 0, &grey);  // count 0: every index of the depth, capped to the block
    EXPECT_EQ(t.color_map()->count, 256u);
    t.set_color_map(0, 8, &grey);
    EXPECT_EQ(t.color_map()->count, 8u);
    // Index 7 of a 2x2x2 cube is the top level of every channel, so red is 65535.
    EXPECT_EQ(t.color_map()->entries[7].red, 65535);
}

// A translator that was never initialised throws. A failed re-init also leaves it unusable, even
// after an earlier successful init.
TEST(pixel_translator, unused_translator_refuses_to_translate) {
    pixel_translator t;
    uint32_t px = 0;
    EXPECT_THROW(t.translate_pixels(&px, 4, &px, 4, 1), pelk::exception);
    t.init(PixelFormat(), nullptr, PixelFormat(), nullptr);
    PixelFormat bad = kavu::rgb565_format();
    bad.green.set(63, 40);
    EXPECT_THROW(t.init(PixelFormat(), nullptr, bad, nullptr), pelk::exception);
    EXPECT_THROW(t.translate_pixels(&px, 4, &px, 4, 1), pelk::exception);
}

} // namespace
