/*
 * Tests cursor shaping, the pointer-activity detector, the Linux frame's double buffer, the
 * region-change flag and the scripted desktop driver. cursor_image::shape is checked for its alpha
 * threshold, for the arrow it substitutes when nothing is visible, and for crops that keep the
 * hotspot. mouse_activity is checked against fixed cases and against plain_activity, which
 * restates its rules by recomputing them from the whole look history on each look, over twenty
 * random seeds. The helpers address 32-bit pixel words at offset (y * width + x) * 4, and mask
 * rows are padded to whole bytes.
 */
#include "KAVU/cursor_image.h"
#include "KAVU/desktop_frame.h"
#include "drivers/linux_desktop_frame.h"
#include "drivers/mouse_activity.h"
#include "tests/support/scripted_desktop_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A cursor of w x h with every pixel word 0, then the given words set.
kavu::cursor_image make_cursor(int32_t w, int32_t h, int32_t hx, int32_t hy) {
    kavu::cursor_image c;
    c.width = w;
    c.height = h;
    c.hotspot_x = hx;
    c.hotspot_y = hy;
    // The size is computed in size_t, so w * h * 4 cannot overflow int.
    c.pixels.resize(static_cast<size_t>(w) * h * 4);
    // Every byte is zeroed, so each pixel starts with alpha 0 and counts as invisible.
    std::memset(c.pixels.data(), 0, c.pixels.size());
    return c;
}

void set_word(kavu::cursor_image& c, int32_t x, int32_t y, uint32_t v) {
    // For x 3, y 2 and width 8, the word sits at byte (2 * 8 + 3) * 4 = 76.
    std::memcpy(c.pixels.data() + (static_cast<size_t>(y) * c.width + x) * 4, &v, 4);
}

uint32_t word(const kavu::cursor_image& c, int32_t x, int32_t y) {
    uint32_t v;
    std::memcpy(&v, c.pixels.data() + (static_cast<size_t>(y) * c.width + x) * 4, 4);
    return v;
}

uint8_t mask_byte(const kavu::cursor_image& c, int32_t row, int32_t index) {
    // Each mask row takes (width + 7) / 8 bytes; for width 12 that is 2, so byte 1 of row 10 is at
    // index 21.
    return static_cast<uint8_t>(c.mask.data()[row * ((c.width + 7) / 8) + index]);
}

// Alpha 50 is not above the threshold, so no pixel is visible and shape puts a 12x19 arrow with
// its hotspot at 0,0 in its place.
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
    // 0xC0 is 11000000: the first two pixels of the row are in the mask.
    EXPECT_EQ(mask_byte(c, 0, 0), 0xC0);  // "DD.........."
    EXPECT_EQ(mask_byte(c, 10, 0), 0xFF);  // "DLLLLLLLLLDD"
    EXPECT_EQ(mask_byte(c, 10, 1), 0xF0);
    // Row 18 sets pixels 7 and 8, which are the low bit of byte 0 and the high bit of byte 1.
    EXPECT_EQ(mask_byte(c, 18, 0), 0x01);  // ".......DD..."
    EXPECT_EQ(mask_byte(c, 18, 1), 0x80);
    EXPECT_EQ(word(c, 0, 0) >> 24, 0xFFu);
    EXPECT_EQ(word(c, 2, 0), 0u);
}

// Alpha 51 is kept and 50 is dropped, so the crop leaves one pixel. That pixel's alpha is raised
// to 0xFF and its colour is kept.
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
    // In the first case the block spans x 4..11 and y 2..20 and holds the hotspot (5,3), so the
    // crop is 8x19 and the hotspot becomes (5-4, 3-2) = (1,1). When the hotspot lies outside the
    // block, the box grows to reach it: (0,0) and a block at (10,10) give 11x11, and a hotspot at
    // (16,16) with the block at 2..3 gives 15x15 with hotspot 14.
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
    // Only (2,2) is visible, but the box reaches the hotspot at (16,16), past the 16x16 pixels.
    // The last row and column of the 15x15 result therefore have no source pixel.
    set_word(c, 2, 2, 0xFF000001u);
    c.shape();
    EXPECT_EQ(word(c, c.width - 1, c.height - 1), 0u);
}

TEST(MouseActivity, SweepWithinTheWindow) {
    kavu_linux::mouse_activity a;
    a.add_mouse({0, 0}, 10000);
    // A sweep needs the spread of positions inside the window to exceed 50 pixels, meaning a
    // squared length above 2500; 30, 40 is exactly 2500.
    a.add_mouse({30, 40}, 10100);  // exactly 50 pixels: not enough
    EXPECT_EQ(a.last_activity(), 0u);
    EXPECT_FALSE(a.active(10100));

    // (0,0) is 200 ms old and still inside the 250 ms window, so the spread is 31²+40² = 2561 and
    // counts as a sweep. The look has also moved from (30,40), so activity is 10200.
    a.add_mouse({31, 40}, 10200);
    EXPECT_EQ(a.last_activity(), 10200u);
    // Activity holds while now minus the activity time is at most 2999.
    EXPECT_TRUE(a.active(10200 + 2999));
    EXPECT_FALSE(a.active(10200 + 3000));
}

// No activity before a sweep was seen, however early the tick; after one at
// t, activity until t + 2999, also where the tick wraps.
TEST(MouseActivity, ActiveOnlyAfterASweep) {
    const kavu_linux::mouse_activity fresh;
    // A fresh detector has no activity at all, even where now minus 0 would fall below 3000.
    for (const uint32_t now : {0u, 1000u, 2999u}) EXPECT_FALSE(fresh.active(now)) << now;

    // 0x10 makes t - 100 wrap below zero, and 0xFFFFFF00 makes t + 3000 wrap past zero; the
    // unsigned differences still come out right.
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
    // 20251 - 20000 = 251 ms, past the 250 ms window, so the first look drops out and no spread is
    // measured.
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
    // 0x10 - 0xFFFFFFF0 wraps to 32 ms, so both looks stay in the window; the 60-pixel step is a
    // sweep at 0x10.
    w.add_mouse({0, 60}, 0x10u);
    EXPECT_EQ(w.size(), 2u);
    EXPECT_TRUE(w.active(0x20u));
}

// A look counts the way from where the pointer was last seen, however long
// ago, and the window's own rule holds beside it; either sweep counts once a
// later look finds the pointer moved on from where the sweep left it.
TEST(MouseActivity, ASweepCountsOnceTheNextLookFindsThePointerMovedOn) {
    struct look {
        pelk_abi::Point at;
        uint32_t time;
        std::optional<pelk_abi::Point> from;  // seen or put there last
        bool forget_before = false;
    };
    struct row {
        const char* name;
        std::vector<look> looks;
        uint32_t activity;  // 0: none
    };
    const pelk_abi::Point far_low{INT32_MIN, INT32_MIN}, far_high{INT32_MAX, INT32_MAX};
    // Activity needs a look, no more than 3000 ms after the one before it, at a new position,
    // where either look was a sweep. A sweep alone counts for nothing. A pointer warped back to
    // 300,300 never moves on, although each way from the viewer's position is a sweep. The 9700
    // look is 300 ms old and outside the window, which leaves a 1-pixel nudge; at 9900 it widens
    // the spread instead.
    const row rows[] = {
        {"31 and 40 from a look 10 s before, then a pixel on", {{{31, 40}, 10000, {{0, 0}}}, {{32, 40}, 10100, {{31, 40}}}}, 10100},
        {"the same jump alone", {{{31, 40}, 10000, {{0, 0}}}}, 0},
        {"exactly 50 away, then a pixel on", {{{30, 40}, 10000, {{0, 0}}}, {{31, 40}, 10100, {{30, 40}}}}, 0},
        {"51 straight up, then a pixel on", {{{5, 49}, 10000, {{5, 100}}}, {{5, 48}, 10100, {{5, 49}}}}, 10100},
        // An application warps the pointer back to one place each time the
        // viewer moved it away.
        {"a jump that rests while the viewer moves",
         {{{300, 300}, 10000, {{0, 0}}}, {{300, 300}, 10100, {{10, 0}}}, {{300, 300}, 10200, {{20, 0}}}},
         0},
        {"moved on after that rest",
         {{{300, 300}, 10000, {{0, 0}}}, {{300, 300}, 10100, {{10, 0}}}, {{301, 300}, 10200, {{300, 300}}}},
         10200},
        {"moved on 3000 ms after the jump", {{{31, 40}, 10000, {{0, 0}}}, {{32, 40}, 13000, {{31, 40}}}}, 13000},
        {"moved on 3001 ms after the jump", {{{31, 40}, 10000, {{0, 0}}}, {{32, 40}, 13001, {{31, 40}}}}, 0},
        {"the shared area moved between", {{{31, 40}, 10000, {{0, 0}}}, {{32, 40}, 10100, std::nullopt, true}}, 0},
        {"a nudge away from an old far position", {{{1000, 1000}, 9700, {}}, {{201, 200}, 10000, {{200, 200}}}}, 0},
        {"a nudge with that position in the window", {{{1000, 1000}, 9900, {}}, {{201, 200}, 10000, {{200, 200}}}}, 10000},
        {"far-apart ends", {{far_low, 10000, {{0, 0}}}, {far_high, 10100, {far_low}}}, 10100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kavu_linux::mouse_activity a;
        for (const look& l : r.looks) {
            // Forgetting drops the earlier looks, so the next look has no previous look that it
            // could move on from.
            if (l.forget_before) a.forget();
            if (l.from)
                a.add_mouse(l.at, l.time, *l.from);
            else
                a.add_mouse(l.at, l.time);
        }
        const uint32_t end = r.looks.back().time;
        EXPECT_EQ(a.last_activity(), r.activity);
        EXPECT_EQ(a.active(end), r.activity != 0);
    }
}

// The rules restated over every look since the last forget, recomputed at
// each look.
class plain_activity {
public:
    void forget() { looks_.clear(); }
    // The rules: a look is a sweep when the bounding box of the window's positions, or the way
    // from `from`, is longer than 50. It sets activity to its own time when the previous look is
    // at most 3000 ms older, sits elsewhere, and either look was a sweep.
    void add(const pelk_abi::Point& p, uint32_t t, const std::optional<pelk_abi::Point>& from) {
        // The window: of the last 256 looks with this one, those at most
        // 250 ms old.
        const size_t first = looks_.size() >= 255 ? looks_.size() - 255 : 0;
        int64_t min_x = p.x, max_x = p.x, min_y = p.y, max_y = p.y;
        window_ = 1;
        for (size_t i = first; i < looks_.size(); ++i) {
            // The unsigned difference keeps the age right across a wrap: a look at 0xFFFFFFF0 seen
            // at 0x10 is 32 ms old.
            if (t - looks_[i].t > 250) continue;
            ++window_;
            min_x = std::min<int64_t>(min_x, looks_[i].p.x);
            max_x = std::max<int64_t>(max_x, looks_[i].p.x);
            min_y = std::min<int64_t>(min_y, looks_[i].p.y);
            max_y = std::max<int64_t>(max_y, looks_[i].p.y);
        }
        const auto far = [](int64_t dx, int64_t dy) {
            // The squared length is taken in double, because spans up to 2^32 would overflow
            // 64-bit squares; 2500 is 50 squared.
            const double fx = static_cast<double>(dx), fy = static_cast<double>(dy);
            return fx * fx + fy * fy > 2500.0;
        };
        bool swept = far(max_x - min_x, max_y - min_y);
        // Widening to int64 before subtracting keeps far-apart ends from overflowing int32.
        if (from) swept = swept || far(int64_t{p.x} - from->x, int64_t{p.y} - from->y);
        if (!looks_.empty()) {
            const entry& before = looks_.back();
            if (t - before.t <= 3000 && before.p != p && (swept || before.swept)) activity_ = t;
        }
        looks_.push_back({p, t, swept});
    }
    std::optional<uint32_t> activity() const { return activity_; }
    // After forget the window reads 0, as size() does on a cleared detector.
    size_t window() const { return looks_.empty() ? 0 : window_; }

private:
    struct entry {
        pelk_abi::Point p;
        uint32_t t;
        bool swept;
    };
    std::vector<entry> looks_;
    size_t window_ = 0;
    std::optional<uint32_t> activity_;
};

// Looks at random paces and places (rests, nudges, jumps, far-apart ends,
// floods of looks within a millisecond, a tick that wraps), with and
// without the way from the last position, and forgotten areas between.
TEST(MouseActivity, MatchesThePlainRulesOverRandomLooks) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        // A nudge from the far ends stays on the ends.
        const auto nudge = [](int32_t& v, int32_t by) {
            v = static_cast<int32_t>(std::clamp<int64_t>(int64_t{v} + by, INT32_MIN, INT32_MAX));
        };
        kavu_linux::mouse_activity a;
        plain_activity m;
        // Odd seeds start 20000 ms below the wrap, so the run crosses zero.
        uint32_t t = seed % 2 ? 0xFFFFFFFFu - 20000u : 1000u;
        pelk_abi::Point p{500, 500};
        for (int step = 0; step < 4000; ++step) {
            // One step in ten floods first. The gaps then come out 60% under 150 ms, 35% between
            // 150 and 549 ms, and 5% between 2500 and 3499 ms, so the 250 ms window and the 3000
            // ms limit are both reached from either side.
            const uint32_t pace = below(100);
            if (pace < 10) {
                // A flood: more looks than the window keeps.
                const int flood = 200 + static_cast<int>(below(200));
                for (int i = 0; i < flood; ++i) {
                    t += below(2);
                    nudge(p.x, static_cast<int32_t>(below(3)) - 1);
                    // A flood passes from = p, whose way is zero, so only the window's spread can
                    // make a sweep; 200 to 399 looks overrun the 256 kept.
                    a.add_mouse(p, t, p);
                    m.add(p, t, p);
                }
            }
            t += pace < 60 ? below(150) : pace < 95 ? 150 + below(400) : 2500 + below(1000);
            const uint32_t move = below(100);
            // The pointer rests 30% of the time, is nudged up to 20 pixels 40%, jumps inside
            // 2000x1000 25%, and goes to an int32 corner 5%.
            if (move < 30) {
                // rests
            } else if (move < 70) {
                nudge(p.x, static_cast<int32_t>(below(41)) - 20);
                nudge(p.y, static_cast<int32_t>(below(41)) - 20);
            } else if (move < 95) {
                p = {static_cast<int32_t>(below(2000)), static_cast<int32_t>(below(1000))};
            } else {
                p = below(2) ? pelk_abi::Point{INT32_MIN, INT32_MAX} : pelk_abi::Point{INT32_MAX, INT32_MIN};
            }
            if (below(100) < 3) {
                a.forget();
                m.forget();
            }
            std::optional<pelk_abi::Point> from;
            // Half the looks carry a way from somewhere: either the current position, giving a
            // zero way, or a random point.
            if (below(2)) from = below(2) ? p : pelk_abi::Point{static_cast<int32_t>(below(2000)), 10};
            if (from)
                a.add_mouse(p, t, *from);
            else
                a.add_mouse(p, t);
            m.add(p, t, from);

            ASSERT_EQ(a.last_activity(), m.activity().value_or(0)) << "step " << step;
            ASSERT_EQ(a.size(), m.window()) << "step " << step;
            const bool seen = m.activity().has_value();
            for (const uint32_t later : {0u, 2999u, 3000u})
                ASSERT_EQ(a.active(t + later), seen && t + later - *m.activity() <= 2999) << "step " << step;
        }
    }
}

TEST(LinuxDesktopFrame, NewFrameIsAllChangedAndBuffersAlternate) {
    // The frame's rectangle at 100,50 sets only its 40x20 size; the stride is 40 * 4 = 160.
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
    // One pixel changes at (33,18), and the change is reported as the 8x4 block 32..39 by 16..19
    // that holds it.
    std::memcpy(next + 18 * stride + 33 * 4, "\x01\x02\x03\x00", 4);
    f->swap_and_compare();
    EXPECT_EQ(f->pixels(stride), next);
    EXPECT_EQ(f->grab_count(), 1);
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{32, 16, 8, 4})));

    // The same picture again into the old buffer differs from nothing but the
    // stale pixel that buffer lacks.
    f->clear();
    // The other buffer receives the whole current picture, so the comparison after the swap finds
    // both buffers equal.
    std::memcpy(f->next_buffer(), next, static_cast<size_t>(stride) * 20);
    f->swap_and_compare();
    // The buffers alternate, so the first buffer is current again.
    EXPECT_EQ(f->pixels(stride), first);
    EXPECT_TRUE(f->changed().is_empty());
    EXPECT_TRUE(f->difference().is_empty());

    f->clear_buffers();
    // clear_buffers zeroes the pixels, including the byte written at (33,18).
    EXPECT_EQ(f->pixels(stride)[18 * stride + 33 * 4], 0);
}

// set_regions raises regions_changed only when the new layout differs from the stored one, and a
// changed flag counts as a difference; the test lowers the flag itself.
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

    // The paint is clipped to the 32x16 frame: {30,10,8,8} becomes {30,10,2,6}.
    d->paint({30, 10, 8, 8}, 0x00FF0000u);  // cut to the frame
    f = d->grab(1000, {0, 0, 32, 16});
    EXPECT_TRUE(f->changed().equals(kavu::Region(pelk_abi::Rect{30, 10, 2, 6})));
    int32_t stride = 0;
    const auto* px = reinterpret_cast<const uint32_t*>(f->pixels(stride));
    EXPECT_EQ(stride, 128);
    // With a stride of 32 * 4 = 128, index 15 * 32 + 31 is the bottom-right pixel, inside the
    // paint; column 29 is outside it.
    EXPECT_EQ(px[15 * 32 + 31], 0x00FF0000u);
    EXPECT_EQ(px[15 * 32 + 29], 0u);

    d->add_copied({0, 0, 8, 8}, {4, 0});
    d->fail_next_grab(500, 7);
    EXPECT_THROW(d->grab(1000, {}), kavu::desktop_frame::grab_error);
    // The failed grab did not use up the queued copy, so the next grab reports the copied area and
    // the delta of (4,0), with no painted change.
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
    // Each of the four grab calls is recorded, the one that threw included.
    EXPECT_EQ(d->grabs().size(), 4u);
}

} // namespace
