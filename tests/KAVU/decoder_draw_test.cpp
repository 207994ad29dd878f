// What the decoder draws into the host frames for hand-made updates.

#include "decoder_fixture.h"

#include "KAVU/jpeg.h"
#include "KAVU/pseudo_rects.h"
#include "KAVU/translate.h"
#include "tests/support/encode_source.h"
#include "tests/support/zrle_payload.h"

#include <gtest/gtest.h>

namespace decoder_test {
namespace {

using draw = decoder_fixture;

// One solid ZRLE tile (subencoding 1) in the 32-bit format's 3-byte CPIXEL.
std::vector<uint8_t> solid_tile(uint32_t rgb) {
    return {1, static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16)};
}

std::string zrle_rect(kavu::compress_handle& z, Rect r, uint32_t rgb) {
    std::vector<uint8_t> tiles;
    for (int32_t y = 0; y < r.h; y += 64)
        for (int32_t x = 0; x < r.w; x += 64) {
            auto t = solid_tile(rgb);
            tiles.insert(tiles.end(), t.begin(), t.end());
        }
    if (!z) z = kavu::make_stream_compress();
    z->write(tiles.data(), static_cast<int32_t>(tiles.size()));
    z->flush();
    netbuf block;
    z->take(block);
    return bytes().rect(r.x, r.y, r.w, r.h, 16).u32(static_cast<uint32_t>(block.size())).raw(block.to_string()).s;
}

bool all_of(memory_image_frame* f, Rect r, uint32_t argb) {
    for (int32_t y = r.y; y < r.y + r.h; ++y)
        for (int32_t x = r.x; x < r.x + r.w; ++x)
            if (f->at(x, y) != argb) return false;
    return true;
}

TEST_F(draw, raw_zrle_copy_rect_and_stream_reset) {
    running(64, 48);
    kavu::compress_handle z;
    feed(bytes().update(3).rect(0, 0, 2, 1, 0).px32(0x112233).px32(0x445566).raw(zrle_rect(z, {8, 8, 16, 8}, 0x00AA00))
             .rect(40, 8, 16, 8, 1).u16(8).u16(8));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), 64);
    EXPECT_EQ(f->height(), 48);
    EXPECT_EQ(f->at(0, 0), 0xFF112233u);
    EXPECT_EQ(f->at(1, 0), 0xFF445566u);
    EXPECT_TRUE(all_of(f, {8, 8, 16, 8}, 0xFF00AA00u));
    EXPECT_TRUE(all_of(f, {40, 8, 16, 8}, 0xFF00AA00u));
    // The server resets its encoders: a fresh zlib stream follows the reset bit.
    kavu::compress_handle fresh;
    feed(bytes().update(2).rect(2, 0, 0, 0, -143).raw(zrle_rect(fresh, {0, 16, 64, 32}, 0x0000CC)));
    EXPECT_TRUE(all_of(f, {0, 16, 64, 32}, 0xFF0000CCu));
    // Exactly at the edge is drawn.
    feed(bytes().update(1).rect(63, 47, 1, 1, 0).px32(0xABCDEF));
    EXPECT_EQ(f->at(63, 47), 0xFFABCDEFu);
    EXPECT_EQ(t->with([](recording_transport& r) { return r.closed_calls + int(r.frames.size()); }), 1);
    // The ZRLE steps reach the statistics.
    std::map<std::string, int32_t> stats;
    d->get_stats(stats);
    EXPECT_EQ(stats.count("rle_times"), 1u);
}

TEST_F(draw, jpeg_matches_a_direct_decode) {
    const int w = 64, h = 48;
    std::vector<uint32_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = uint32_t((x * 4) << 16 | (y * 5) << 8 | ((x + y) * 2));
    test_support::encode_source source(w, h, std::move(px));
    kavu::encode_context& ctx = source.ctx;
    ctx.reduce = 1;
    ctx.byte_limit = 1;  // leaves ZRLE no budget, so the rectangle is JPEG
    kavu::stream_out_nb out;
    kavu::compress_handle zip;
    kavu::zrle_output to{out, zip};
    std::unique_ptr<kavu::jpeg_encoder> enc;
    out.write_u8(0);
    pelk_abi::Rect r{0, 0, w, h};
    ASSERT_TRUE(kavu::encode_jpeg_rect(ctx, r, enc, to));
    out.flush();
    const std::string rect = out.buffer().to_string().substr(1);

    kavu::memory_frame direct(w, h);
    {
        kavu::jpeg_decoder dec;
        kavu::stream_in_mem in(rect.data(), int64_t(rect.size()));
        kavu::rect_header hd;
        in.read_rect_header(hd);
        ASSERT_EQ(hd.encoding, kavu::enc_jpg);
        dec.decode(direct, hd.rect, in);
    }
    running(w, h);
    feed(bytes().update(1).raw(rect));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pixels(), direct.pixels());
    std::map<std::string, int32_t> stats;
    d->get_stats(stats);
    EXPECT_GE(stats["jpeg_times"], 0);
}

TEST_F(draw, back_buffer_sequences) {
    running(32, 32);
    // (1,0,0,1): following rectangles land in buffer 1; (0,1,1,0) copies
    // them into buffer 0 and ends the update although 10 were announced.
    feed(bytes().update(10).rect(1, 0, 0, 1, 123).rect(4, 4, 2, 2, 0).px32(0xFF0000, 4).rect(0, 1, 1, 0, 123)
             .u16(4).u16(4).u16(2).u16(2));
    // The back buffer is made first; the view frame when the copy lands.
    memory_image_frame* f1 = t->frame(0);
    memory_image_frame* f0 = t->frame(1);
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(t->with([](recording_transport& r) { return r.frame_inputs; }), (std::vector<bool>{false, true}));
    EXPECT_TRUE(all_of(f1, {4, 4, 2, 2}, 0xFFFF0000u));
    EXPECT_TRUE(all_of(f0, {4, 4, 2, 2}, 0xFFFF0000u));
    EXPECT_EQ(t->with([](recording_transport& r) { return r.states.back(); }), 4);
    // (0,0,2,0): source equals target, nothing copied, the update ends.
    feed(bytes().update(5).rect(0, 0, 2, 0, 123).u16(0).u16(0).u16(1).u16(1).u16(1).u16(1).u16(1).u16(1));
    EXPECT_EQ(t->with([](recording_transport& r) { return r.states.back(); }), 4);
    // A message after it is a new server message.
    feed(bytes().update(1).rect(0, 0, 1, 1, 0).px32(0x00FF00));
    EXPECT_EQ(f0->at(0, 0), 0xFF00FF00u);
    EXPECT_EQ(t->with([](recording_transport& r) { return r.closed_calls; }), 0);
}

// A w x h cursor of one colour with the given mask byte per row.
bytes cursor_rect(int32_t hx, int32_t hy, int32_t w, int32_t h, uint32_t rgb, uint8_t mask_row) {
    bytes b;
    b.rect(hx, hy, w, h, -239).px32(rgb, size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t i = 0; i < (w + 7) / 8; ++i) b.u8(mask_row);
    return b;
}

TEST_F(draw, host_cursor_for_version_4) {
    running(32, 32, 4);
    // A cursor before any frame exists reaches the frame made later.
    feed(bytes().update(1).raw(cursor_rect(1, 1, 2, 2, 0xFFFFFF, 0xC0).s));
    feed(bytes().update(1).rect(0, 0, 4, 4, 0).px32(0x000080, 16));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->cursor_calls.size(), 1u);
    EXPECT_EQ(f->cursor_calls[0].size, (pelk_abi::Size{2, 2}));
    EXPECT_EQ(f->cursor_calls[0].hot_spot, (pelk_abi::Point{1, 1}));
    // An all-zero mask is skipped, its bytes consumed; the next rectangle draws.
    feed(bytes().update(2).raw(cursor_rect(0, 0, 2, 2, 0x123456, 0x00).s).rect(5, 5, 1, 1, 0).px32(0x0A0B0C));
    EXPECT_EQ(f->cursor_calls.size(), 1u);
    EXPECT_EQ(f->at(5, 5), 0xFF0A0B0Cu);
    // The decoder never draws into a version-4 frame.
    d->pointer({2, 2}, 0);
    settle();
    EXPECT_TRUE(all_of(f, {0, 0, 4, 4}, 0xFF000080u));
}

TEST_F(draw, software_cursor_with_save_under_for_version_3) {
    running(32, 32, 3);
    feed(bytes().update(2).rect(0, 0, 32, 32, 0).px32(0x000080, 32 * 32).raw(cursor_rect(0, 0, 2, 2, 0xFFFFFF, 0xC0).s));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    const std::vector<uint32_t> clean = f->pixels();
    // Hidden until the first pointer event.
    EXPECT_EQ(f->pixels(), clean);
    d->pointer({10, 10}, 0);
    settle();
    EXPECT_NE(f->at(10, 10), 0xFF000080u);
    EXPECT_NE(f->at(11, 11), 0xFF000080u);
    EXPECT_EQ(f->at(12, 12), 0xFF000080u);
    // Drawing beneath the cursor removes it first; the update's end draws it
    // again over the new pixels.
    feed(bytes().update(1).rect(10, 10, 1, 1, 0).px32(0x00FF00));
    d->pointer({20, 20}, 0);
    settle();
    EXPECT_EQ(f->at(10, 10), 0xFF00FF00u);
    EXPECT_EQ(f->at(11, 11), 0xFF000080u);
    // A cursor clipped at the top-left: hot spot (1,1) at (0,0).
    feed(bytes().update(1).raw(cursor_rect(1, 1, 2, 2, 0xFFFFFF, 0xC0).s));
    d->pointer({0, 0}, 0);
    settle();
    EXPECT_NE(f->at(0, 0), 0xFF000080u);
    EXPECT_EQ(f->at(1, 1), 0xFF000080u);
    d->pointer({30, 5}, 0);
    settle();
    d->pointer({5, 30}, 0);
    settle();
    std::vector<uint32_t> expect = clean;
    expect[size_t(10) * 32 + 10] = 0xFF00FF00u;
    // Only the cursor at (5,30) differs from the restored image.
    int differing = 0;
    for (size_t i = 0; i < expect.size(); ++i) differing += f->pixels()[i] != expect[i];
    EXPECT_EQ(differing, 4);  // (4..5, 29..30)
}

TEST_F(draw, layout_changes) {
    running(32, 32);
    feed(bytes().update(1).rect(0, 0, 1, 1, 0).px32(0x010101));
    memory_image_frame* first = t->frame(0);
    ASSERT_NE(first, nullptr);
    // Same size: the monitors are reported, the frames kept.
    feed(bytes().update(1).rect(0, 0, 32, 32, -223));
    EXPECT_EQ(t->with([](recording_transport& r) { return r.frames.size(); }), 1u);
    // A new size: both frames detached, a new frame 0 made.
    feed(bytes().update(1).rect(0, 0, 40, 20, -223));
    t->with([](recording_transport& r) {
        EXPECT_EQ(r.frames.size(), 2u);
        EXPECT_EQ(r.frames[0]->detach_calls, 1);
        EXPECT_EQ(r.frames[1]->width(), 40);
        EXPECT_EQ(r.monitor_sizes.back(), (pelk_abi::Size{40, 20}));
        EXPECT_EQ(r.focus_areas.back(), (Rect{0, 0, 40, 20}));
        return 0;
    });
    // The new size bounds the rectangles.
    feed(bytes().update(1).rect(39, 19, 1, 1, 0).px32(0x020202));
    memory_image_frame* second = t->frame(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->at(39, 19), 0xFF020202u);
}

// A back buffer made before any view frame is dropped by a new size, so no
// rectangle checked against the new size reaches the old buffer.
TEST_F(draw, layout_change_drops_an_early_back_buffer) {
    pin("2024-03-19 LIB-1445 disconnect stream on internal error", true);
    running(32, 32);
    feed(bytes().update(3).rect(1, 0, 0, 1, 123).rect(0, 0, 64, 64, -223).rect(40, 40, 1, 1, 0).px32(0xFF0000));
    t->with([](recording_transport& r) {
        EXPECT_EQ(r.frames.size(), 1u);
        if (!r.frames.empty()) {
            EXPECT_EQ(r.frames[0]->width(), 32);
            EXPECT_EQ(r.frames[0]->detach_calls, 1);
        }
        EXPECT_EQ(r.closed_calls, 1);  // the rectangle had no buffer to go to
        return 0;
    });
}

// The host is asked for a frame of the framebuffer's size: a layout whose
// pixel count passes 2^27 (16384 x 16384 took a viewing host from 6 MB to
// 1 GB; 65534 x 65534 is 17 GB) is refused before the host hears of it,
// whether it comes as a DesktopSize or as monitor streams. The largest
// sizes within the bound are served.
TEST_F(draw, a_layout_beyond_the_pixel_bound_is_refused_before_the_host_is_asked) {
    pin("2024-03-19 LIB-1445 disconnect stream on internal error", true);
    pin("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", true);
    pin("2025-04-25 LIB-1552 fix monitor read", true);
    auto desktop_size = [](int32_t w, int32_t h) { return bytes().rect(0, 0, w, h, -223).s; };
    // Two monitors side by side, each within the bound alone.
    auto two_monitors = [](int32_t w, int32_t h) {
        kavu::desktop_regions m;
        m.regions.push_back({{0, 0, w / 2, h}, 1});
        m.regions.push_back({{w / 2, 0, w - w / 2, h}, 1});
        m.names = {"a", "b"};
        kavu::stream_out_nb out;
        kavu::write_monitor_streams(out, m);
        out.flush();
        return out.buffer().to_string();
    };
    struct row {
        int32_t w, h;
        bool served;
    };
    const row rows[] = {
        {16384, 16384, false}, {65534, 65534, false}, {16384, 8193, false}, {8193, 16384, false},
        {65534, 2049, false},  {16384, 8192, true},   {8192, 16384, true},  {65534, 2048, true},
        {23040, 4320, true},  // three 8K screens side by side
    };
    for (const bool monitors : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + (monitors ? " monitors" : " desktop size"));
            t = pelk::make_refc<recording_transport>();
            t->max_frame_side = 64;
            running(32, 32);
            // The layout, then one raw pixel that makes the host's frame.
            feed(bytes().update(2).raw(monitors ? two_monitors(r.w, r.h) : desktop_size(r.w, r.h))
                     .rect(0, 0, 1, 1, 0).px32(0x123456).s);
            t->with([&](recording_transport& rec) {
                const pelk_abi::Size size{r.w, r.h};
                const bool asked = std::find(rec.frame_sizes.begin(), rec.frame_sizes.end(), size) != rec.frame_sizes.end();
                const bool told = std::find(rec.monitor_sizes.begin(), rec.monitor_sizes.end(), size) != rec.monitor_sizes.end();
                EXPECT_EQ(asked, r.served);
                EXPECT_EQ(told, r.served);
                for (const pelk_abi::Size& s : rec.frame_sizes) EXPECT_LE(int64_t{s.w} * s.h, int64_t{1} << 27);
                EXPECT_EQ(rec.closed_calls, r.served ? 0 : 1);
                EXPECT_EQ(rec.states.back(), r.served ? 4 : 6);
                return 0;
            });
            if (r.served) {
                memory_image_frame* f = t->frame(0);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->at(0, 0), 0xFF123456u);
            }
            finish();
        }
    }
}

TEST_F(draw, monitor_streams_with_named_monitors) {
    pin("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", true);
    pin("2025-04-25 LIB-1552 fix monitor read", true);
    running(32, 32);
    kavu::desktop_regions m;
    m.regions.push_back({{0, 0, 100, 50}, 1});
    m.regions.push_back({{100, 0, 60, 50}, 1});
    m.names = {"left", ""};
    kavu::stream_out_nb out;
    kavu::write_monitor_streams(out, m);
    out.flush();
    const std::string rect = out.buffer().to_string();
    feed(bytes().update(1).raw(rect));
    t->with([](recording_transport& r) {
        EXPECT_EQ(r.region_begins, 1);
        EXPECT_EQ(r.monitor_sizes.back(), (pelk_abi::Size{160, 50}));
        EXPECT_EQ(r.last_regions.names, (std::vector<std::string>{"left", "monitor_1"}));
        return 0;
    });
    // The same layout again changes nothing.
    feed(bytes().update(1).raw(rect));
    EXPECT_EQ(t->with([](recording_transport& r) { return r.monitor_sizes.size(); }), 2u);
}

TEST_F(draw, change_borders) {
    running(32, 32);
    d->set_debug_changes(kavu::decoder::debug_view);
    feed(bytes().update(1).rect(8, 8, 8, 8, 0).px32(0x000000, 64));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    const uint32_t border = f->at(8, 8);
    EXPECT_EQ(border >> 24, 0xFFu);
    EXPECT_EQ(f->at(15, 15), border);
    EXPECT_EQ(f->at(10, 15), border);
    EXPECT_EQ(f->at(12, 12), 0xFF000000u);
}

} // namespace
} // namespace decoder_test
