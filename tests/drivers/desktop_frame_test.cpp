#include "KAVU/cursor_image.h"
#include "KAVU/desktop_frame.h"
#include "drivers/linux_desktop_frame.h"
#include "drivers/mouse_activity.h"
#include "tests/support/scripted_desktop_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A cursor of w x h with every pixel word 0, then the given words set.
kavu::cursor_image make_cursor(int32_t w, int32_t h, int32_t hx, int32_t hy) {
    kavu::cursor_image c;
    c.width = w;
    c.height = h;
    c.hotspot_x = hx;
    c.hotspot_y = hy;
    c.pixels.resize(static_cast<size_t>(w) * h * 4);
    std::memset(c.pixels.data(), 0, c.pixels.size());
    return c;
}

void set_word(kavu::cursor_image& c, int32_t x, int32_t y, uint32_t v) {
    std::memcpy(c.pixels.data() + (static_cast<size_t>(y) * c.width + x) * 4, &v, 4);
}

uint32_t word(const kavu::cursor_image& c, int32_t x, int32_t y) {
    uint32_t v;
    std::memcpy(&v, c.pixels.data() + (static_cast<size_t>(y) * c.width + x) * 4, 4);
    return v;
}

uint8_t mask_byte(const kavu::cursor_image& c, int32_t row, int32_t index) {
    return static_cast<uint8_t>(c.mask.data()[row * ((c.width + 7) / 8) + index]);
}

TEST(CursorShape, FaintCursorBecomesTheArrow) {
    auto c = make_cursor(8, 8, 3, 3);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) set_word(c, x, y, 0x32FFFFFFu);  // alpha 50
    c.shape();
    EXPECT_TRUE(c.empty);
    EXPECT_EQ(c.width, 12);
    EXPECT_EQ(c.height, 19);
    EXPECT_EQ(c.hotspot_x, 0);
    EXPECT_EQ(c.hotspot_y, 0);
    ASSERT_EQ(c.mask.size(), 2u * 19);
    EXPECT_EQ(mask_byte(c, 0, 0), 0xC0);  // "DD.........."
    EXPECT_EQ(mask_byte(c, 10, 0), 0xFF);  // "DLLLLLLLLLDD"
    EXPECT_EQ(mask_byte(c, 10, 1), 0xF0);
    EXPECT_EQ(mask_byte(c, 18, 0), 0x01);  // ".......DD..."
    EXPECT_EQ(mask_byte(c, 18, 1), 0x80);
    EXPECT_EQ(word(c, 0, 0) >> 24, 0xFFu);
    EXPECT_EQ(word(c, 2, 0), 0u);
}

TEST(CursorShape, AlphaThresholdAndMask) {
    auto c = make_cursor(2, 1, 0, 0);
    set_word(c, 0, 0, 0x33123456u);  // alpha 51
    set_word(c, 1, 0, 0x32123456u);  // alpha 50
    c.shape();
    EXPECT_FALSE(c.empty);
    EXPECT_EQ(c.width, 1);
    EXPECT_EQ(c.height, 1);
    EXPECT_EQ(word(c, 0, 0), 0xFF123456u);
    EXPECT_EQ(mask_byte(c, 0, 0), 0x80);
}

TEST(CursorShape, CropsToVisiblePixelsAndHotspot) {
    struct Case {
        int32_t w, h, hx, hy;
        int32_t x0, y0, x1, y1;  // visible block, inclusive
        int32_t want_w, want_h, want_hx, want_hy;
    };
    const Case cases[] = {
        {32, 32, 5, 3, 4, 2, 11, 20, 8, 19, 1, 1},
        {16, 16, 0, 0, 10, 10, 10, 10, 11, 11, 0, 0},  // hot spot outside the pixels
        {16, 16, 16, 16, 2, 2, 3, 3, 15, 15, 14, 14},  // hot spot one past the image
        {4, 4, 0, 0, 0, 0, 3, 3, 4, 4, 0, 0},          // nothing to crop
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " hot " << k.hx << "," << k.hy);
        auto c = make_cursor(k.w, k.h, k.hx, k.hy);
        for (int y = k.y0; y <= k.y1; ++y)
            for (int x = k.x0; x <= k.x1; ++x) set_word(c, x, y, 0xFF00FF00u | static_cast<uint32_t>(x));
        c.shape();
        EXPECT_FALSE(c.empty);
        EXPECT_EQ(c.width, k.want_w);
        EXPECT_EQ(c.height, k.want_h);
        EXPECT_EQ(c.hotspot_x, k.want_hx);
        EXPECT_EQ(c.hotspot_y, k.want_hy);
        // The block's top-left pixel moved with the crop.
        const int32_t left = k.hx - c.hotspot_x, top = k.hy - c.hotspot_y;
        EXPECT_EQ(word(c, k.x0 - left, k.y0 - top), 0xFF00FF00u | static_cast<uint32_t>(k.x0));
        ASSERT_EQ(c.mask.size(), static_cast<size_t>((c.width + 7) / 8 * c.height));
    }
    // Beyond the image the box stays transparent.
    auto c = make_cursor(16, 16, 16, 16);
    set_word(c, 2, 2, 0xFF000001u);
    c.shape();
    EXPECT_EQ(word(c, c.width - 1, c.height - 1), 0u);
}

TEST(MouseActivity, SweepWithinTheWindow) {
    kavu_linux::mouse_activity a;
    a.add_mouse({0, 0}, 10000);
    a.add_mouse({30, 40}, 10100);  // exactly 50 pixels: not enough
    EXPECT_EQ(a.last_activity(), 0u);
    EXPECT_FALSE(a.active(10100));

    a.add_mouse({31, 40}, 10200);
    EXPECT_EQ(a.last_activity(), 10200u);
    EXPECT_TRUE(a.active(10200 + 2999));
    EXPECT_FALSE(a.active(10200 + 3000));
}

// No activity before a sweep was seen, however early the tick; after one at
// t, activity until t + 2999, also where the tick wraps.
TEST(MouseActivity, ActiveOnlyAfterASweep) {
    const kavu_linux::mouse_activity fresh;
    for (const uint32_t now : {0u, 1000u, 2999u}) EXPECT_FALSE(fresh.active(now)) << now;

    for (const uint32_t t : {1000u, 0xFFFFFF00u, 0x10u}) {
        kavu_linux::mouse_activity a;
        a.add_mouse({0, 0}, t - 100);
        a.add_mouse({31, 40}, t);
        EXPECT_TRUE(a.active(t)) << t;
        EXPECT_TRUE(a.active(t + 2999)) << t;
        EXPECT_FALSE(a.active(t + 3000)) << t;
    }
}

TEST(MouseActivity, OldPositionsDropOut) {
    kavu_linux::mouse_activity a;
    a.add_mouse({0, 0}, 20000);
    a.add_mouse({100, 100}, 20251);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.last_activity(), 0u);
    // Far-apart positions do not overflow the measure.
    a.add_mouse({INT32_MIN, INT32_MIN}, 20260);
    a.add_mouse({INT32_MAX, INT32_MAX}, 20261);
    EXPECT_EQ(a.last_activity(), 20261u);
    // The tick wraps.
    kavu_linux::mouse_activity w;
    w.add_mouse({0, 0}, 0xFFFFFFF0u);
    w.add_mouse({0, 60}, 0x10u);
    EXPECT_EQ(w.size(), 2u);
    EXPECT_TRUE(w.active(0x20u));
}

// A look counts the way from where the pointer was last seen, however long
// ago; the window's own rule still holds beside it.
TEST(MouseActivity, TheWayFromTheLastLookCountsWhateverItsAge) {
    struct row {
        const char* name;
        pelk_abi::Point from, to;
        uint32_t earlier_at;  // a position recorded before, at {1000, 1000}
        bool active;
    };
    const row rows[] = {
        {"31 and 40 from a look 10 s before", {0, 0}, {31, 40}, 0, true},
        {"exactly 50 from a look 10 s before", {0, 0}, {30, 40}, 0, false},
        {"51 straight up", {5, 100}, {5, 49}, 0, true},
        {"a nudge away from an old far position", {200, 200}, {201, 200}, 10000 - 300, false},
        {"a nudge with that position in the window", {200, 200}, {201, 200}, 10000 - 100, true},
        {"far-apart ends", {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kavu_linux::mouse_activity a;
        if (r.earlier_at != 0) a.add_mouse({1000, 1000}, r.earlier_at);
        a.add_mouse(r.to, 10000, r.from);
        EXPECT_EQ(a.active(10000), r.active);
        EXPECT_EQ(a.last_activity(), r.active ? 10000u : 0u);
    }
}

TEST(LinuxDesktopFrame, NewFrameIsAllChangedAndBuffersAlternate) {
    auto f = pelk::make_refc<kavu_linux::linux_desktop_frame>(pelk_abi::Rect{100, 50, 40, 20},
                                                              kavu::PixelFormat{});
    EXPECT_EQ(f->width, 40);
    EXPECT_EQ(f->height, 20);
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{0, 0, 40, 20})));
    EXPECT_EQ(f->reference_point, (pelk_abi::Point{-1, -1}));
    EXPECT_EQ(f->driver_id, 0);
    EXPECT_EQ(f->focus_rect(), nullptr);

    int32_t stride = 0;
    uint8_t* first = f->pixels(stride);
    EXPECT_EQ(stride, 160);

    // A grab: clear the tracker, draw into the other buffer, swap, compare.
    f->clear();
    uint8_t* next = f->next_buffer();
    ASSERT_NE(next, first);
    std::memcpy(next + 18 * stride + 33 * 4, "\x01\x02\x03\x00", 4);
    f->swap_and_compare();
    EXPECT_EQ(f->pixels(stride), next);
    EXPECT_EQ(f->grab_count(), 1);
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{32, 16, 8, 4})));

    // The same picture again into the old buffer differs from nothing but the
    // stale pixel that buffer lacks.
    f->clear();
    std::memcpy(f->next_buffer(), next, static_cast<size_t>(stride) * 20);
    f->swap_and_compare();
    EXPECT_EQ(f->pixels(stride), first);
    EXPECT_TRUE(f->changed().is_empty());
    EXPECT_TRUE(f->difference().is_empty());

    f->clear_buffers();
    EXPECT_EQ(f->pixels(stride)[18 * stride + 33 * 4], 0);
}

TEST(DesktopFrame, RegionsChangedOnlyWhenTheLayoutDiffers) {
    auto f = pelk::make_refc<test_support::scripted_frame>(10, 10);
    kavu::desktop_regions layout;
    layout.regions.push_back({{0, 0, 10, 10}, 1});
    layout.names.push_back("DP-1");
    f->set_regions(layout);
    EXPECT_TRUE(f->regions_changed);
    f->regions_changed = false;
    f->set_regions(layout);
    EXPECT_FALSE(f->regions_changed);
    layout.regions[0].flag = 0;
    f->set_regions(layout);
    EXPECT_TRUE(f->regions_changed);
}

TEST(ScriptedDesktopDriver, EachGrabReportsWhatWasPaintedSince) {
    auto d = pelk::make_refc<test_support::scripted_desktop_driver>(32, 16);
    auto f = d->grab(1000, {0, 0, 32, 16});
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{0, 0, 32, 16})));

    d->paint({30, 10, 8, 8}, 0x00FF0000u);  // cut to the frame
    f = d->grab(1000, {0, 0, 32, 16});
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{30, 10, 2, 6})));
    int32_t stride = 0;
    const auto* px = reinterpret_cast<const uint32_t*>(f->pixels(stride));
    EXPECT_EQ(stride, 128);
    EXPECT_EQ(px[15 * 32 + 31], 0x00FF0000u);
    EXPECT_EQ(px[15 * 32 + 29], 0u);

    d->add_copied({0, 0, 8, 8}, {4, 0});
    d->fail_next_grab(500, 7);
    EXPECT_THROW(d->grab(1000, {}), kavu::desktop_frame::grab_error);
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().is_empty());
    EXPECT_TRUE(f->copied().equals(kavu::Region(pelk_abi::Rect{0, 0, 8, 8})));
    EXPECT_EQ(f->delta(), (pelk_abi::Point{4, 0}));

    d->resize(8, 4);
    pelk_abi::Rect area;
    EXPECT_TRUE(d->get_info(&area, nullptr));
    EXPECT_EQ(area, (pelk_abi::Rect{0, 0, 8, 4}));
    d->set_size_known(false);
    EXPECT_FALSE(d->get_info(&area, nullptr));
    EXPECT_EQ(d->grabs().size(), 4u);
}

} // namespace
