#include "drivers/mock_desktop_driver.h"

#include "KAVU/desktop_frame.h"
#include "KAVU/region.h"
#include "flag/item.h"
#include "tests/support/error_text.h"
#include "tests/support/mock_desktop_config.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using test_support::error_text;

constexpr const char* kUnifiedFlag = "2025-03-20 LIB-1535 unify mock desktop driver behaviour with other drivers";

class MockDesktop : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_ETC(); }
    void TearDown() override { flag::testing::unpin(kUnifiedFlag); }

    // The two monitors the examples use: "a" on the left, "b" lower down.
    void two_monitors() {
        config.monitor("a", 1920, 1080, 0, "0xff0000");
        config.monitor("b", 1280, 1024, 56, "0x00ff00");
    }

    test_support::mock_desktop_config config;
};

uint32_t pixel(kavu::desktop_frame& f, int32_t x, int32_t y) {
    int32_t stride = 0;
    const uint8_t* row = f.pixels(stride) + static_cast<ptrdiff_t>(y) * stride;
    return reinterpret_cast<const uint32_t*>(row)[x];
}

kavu::Region region_of(std::initializer_list<pelk_abi::Rect> rects) {
    kavu::Region r;
    for (const auto& rect : rects) r.add_rect(rect);
    return r;
}

TEST_F(MockDesktop, MonitorListsKeepUsableMonitorsSideBySide) {
    std::vector<std::string> names;
    EXPECT_FALSE(kavu_linux::mock_monitor_names(names));
    std::vector<kavu::monitor_description> monitors;
    EXPECT_FALSE(kavu::get_mock_monitors(monitors));

    two_monitors();
    config.monitor("abc-height", 100, 100, 0, "1");
    config.set("abc-height", "height", "abc");
    config.monitor("negative", 100, 100, -1, "1");
    config.monitor("zero-width", 0, 100, 0, "1");
    config.monitor("\xc3\xa9" "cran", 100, 100, 0, "1");  // a byte above 0x7f sorts last
    config.monitor("Upper", 10, 20, 0, "1");               // capitals sort before small letters
    // Past the 32-bit desktop: the bottom edge, or the left edge once
    // placed after the others.
    config.monitor("too-low", 10, 10, 2147483647, "1");
    config.monitor("too-wide", 2147483000, 10, 0, "1");

    ASSERT_TRUE(kavu_linux::mock_monitor_names(names));
    EXPECT_EQ(names, (std::vector<std::string>{"Upper", "a", "abc-height", "b", "negative", "too-low", "too-wide",
                                               "zero-width", "\xc3\xa9" "cran"}));

    ASSERT_TRUE(kavu::get_mock_monitors(monitors));
    const std::vector<kavu::monitor_description> want = {{"Upper", {0, 0, 10, 20}},
                                                         {"a", {10, 0, 1920, 1080}},
                                                         {"b", {1930, 56, 1280, 1024}},
                                                         {"\xc3\xa9" "cran", {3210, 0, 100, 100}}};
    EXPECT_EQ(monitors, want);
}

// The frame of each selection, with the unified layout and without: its
// size, its monitor layout, where each colour lands and what the first grab
// reports as changed.
struct layout_case {
    const char* name;
    bool unified;
    std::string selected;
    int32_t width, height;
    std::vector<kavu::desktop_region> regions;
    bool regions_changed;
    pelk_abi::Rect a, b;  // where the monitors are painted; w 0 = not shown
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class MockLayout : public MockDesktop, public ::testing::WithParamInterface<layout_case> {};

TEST_P(MockLayout, FrameShowsTheSelection) {
    const layout_case& c = GetParam();
    flag::testing::pin(kUnifiedFlag, c.unified);
    two_monitors();
    auto d = kavu_linux::alloc_mock_desktop_driver({"a", "b"});
    d->open_device(c.selected);

    pelk_abi::Rect area;
    kavu::PixelFormat format;
    ASSERT_TRUE(d->get_info(&area, &format));
    EXPECT_EQ(area, (pelk_abi::Rect{0, 0, c.width, c.height}));
    EXPECT_EQ(format.bpp, 32);
    EXPECT_EQ(format.red.shift, 16);
    EXPECT_EQ(format.green.shift, 8);
    EXPECT_EQ(format.blue.shift, 0);

    auto f = d->grab(1000, area);
    ASSERT_EQ(f->width, c.width);
    ASSERT_EQ(f->height, c.height);
    ASSERT_EQ(f->regions.regions.size(), c.regions.size());
    for (size_t i = 0; i < c.regions.size(); ++i) {
        EXPECT_EQ(f->regions.regions[i].rect, c.regions[i].rect) << i;
        EXPECT_EQ(f->regions.regions[i].flag, c.regions[i].flag) << i;
    }
    EXPECT_EQ(f->regions_changed, c.regions_changed);

    kavu::Region painted;
    for (const auto& [r, colour] : {std::pair{c.a, 0x00FF0000u}, std::pair{c.b, 0x0000FF00u}}) {
        if (r.w == 0) continue;
        painted.add_rect(r);
        EXPECT_EQ(pixel(*f, r.x, r.y), colour);
        EXPECT_EQ(pixel(*f, r.x + r.w - 1, r.y + r.h - 1), colour);
    }
    EXPECT_TRUE(f->changed().equals(painted));
    // Rows of the frame above the lower monitor stay black.
    if (c.b.y > 0) {
        EXPECT_EQ(pixel(*f, c.b.x, c.b.y - 1), 0u);
    }

    f = d->grab(1000, area);
    EXPECT_TRUE(f->changed().is_empty());
}

const pelk_abi::Rect a_rect{0, 0, 1920, 1080}, b_rect{1920, 56, 1280, 1024}, b_alone{0, 0, 1280, 1024};

INSTANTIATE_TEST_SUITE_P(
    Layouts, MockLayout,
    ::testing::Values(layout_case{"whole", false, "", 3200, 1080, {{a_rect, 0}, {b_rect, 0}}, false, a_rect, b_rect},
                      layout_case{"whole_unified", true, "", 3200, 1080, {{a_rect, 1}, {b_rect, 1}}, true, a_rect,
                                  b_rect},
                      layout_case{"b", false, "b", 1280, 1024, {{b_alone, 0}}, false, {}, b_alone},
                      layout_case{"b_unified", true, "b", 1280, 1024, {{a_rect, 0}, {b_rect, 1}}, true, {}, b_alone},
                      layout_case{"unknown", false, "c", 0, 0, {}, false, {}, {}}),
    [](const ::testing::TestParamInfo<layout_case>& p) { return std::string(p.param.name); });

// With the unified layout and every monitor below the top edge, the whole
// desktop starts at the highest monitor; without it the rows above belong
// to the frame.
TEST_F(MockDesktop, UnifiedLayoutStartsAtTheHighestMonitor) {
    config.monitor("p", 40, 30, 10, "1");
    config.monitor("q", 20, 10, 25, "2");
    for (const bool unified : {true, false}) {
        SCOPED_TRACE(unified);
        flag::testing::pin(kUnifiedFlag, unified);
        auto d = kavu_linux::alloc_mock_desktop_driver({"p", "q"});
        d->open_device("");
        auto f = d->grab(1000, {});
        const int32_t top = unified ? 0 : 10;
        EXPECT_EQ(f->width, 60);
        EXPECT_EQ(f->height, unified ? 30 : 40);
        EXPECT_EQ(pixel(*f, 0, top), 1u);
        EXPECT_EQ(pixel(*f, 40, top + 15), 2u);
        EXPECT_EQ(pixel(*f, 40, top + 14), 0u);
        EXPECT_TRUE(f->changed().equals(region_of({{0, top, 40, 30}, {40, top + 15, 20, 10}})));
    }
}

TEST_F(MockDesktop, ColourTextIsPaintedWhenItChanges) {
    config.monitor("m", 101, 51, 0, "0xff0000");
    auto d = kavu_linux::alloc_mock_desktop_driver({"m"});
    d->open_device("m");
    const kavu::Region whole(pelk_abi::Rect{0, 0, 101, 51});

    auto f = d->grab(1000, {});
    EXPECT_EQ(pixel(*f, 0, 0), 0x00FF0000u);
    EXPECT_EQ(pixel(*f, 100, 50), 0x00FF0000u);
    EXPECT_TRUE(f->changed().equals(whole));
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().is_empty());

    // Quarters of 50 x 25: top right, top left, bottom left, bottom right;
    // the last column and row keep their pixels.
    config.set("m", "color", "1,2,0x3,4");
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().equals(whole));
    EXPECT_EQ(pixel(*f, 50, 0), 1u);
    EXPECT_EQ(pixel(*f, 99, 24), 1u);
    EXPECT_EQ(pixel(*f, 0, 0), 2u);
    EXPECT_EQ(pixel(*f, 49, 24), 2u);
    EXPECT_EQ(pixel(*f, 0, 25), 3u);
    EXPECT_EQ(pixel(*f, 49, 49), 3u);
    EXPECT_EQ(pixel(*f, 50, 25), 4u);
    EXPECT_EQ(pixel(*f, 99, 49), 4u);
    EXPECT_EQ(pixel(*f, 100, 0), 0x00FF0000u);
    EXPECT_EQ(pixel(*f, 0, 50), 0x00FF0000u);

    // Two fields paint nothing and are not kept: going back to the last
    // painted text is no change.
    config.set("m", "color", "5,6");
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().is_empty());
    EXPECT_EQ(pixel(*f, 0, 0), 2u);
    config.set("m", "color", "1,2,0x3,4");
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().is_empty());

    // The low 32 bits of a number; decimal; an empty text paints 0.
    for (const auto& [text, want] : {std::pair<std::string, uint32_t>{"0x1FF0000FF", 0xFF0000FFu},
                                     {"255", 255u},
                                     {"", 0u},
                                     {"green", 0u}}) {
        config.set("m", "color", "7");
        d->grab(1000, {});
        config.set("m", "color", text);
        f = d->grab(1000, {});
        EXPECT_EQ(pixel(*f, 100, 50), want) << text;
        EXPECT_TRUE(f->changed().equals(whole)) << text;
    }

    // A new opening starts black with nothing painted.
    config.set("m", "color", "9");
    d->grab(1000, {});
    config.set("m", "color", "1,2,3,4");
    d->open_device("m");
    f = d->grab(1000, {});
    EXPECT_TRUE(f->changed().equals(whole));
    EXPECT_EQ(pixel(*f, 0, 0), 2u);
    EXPECT_EQ(pixel(*f, 100, 50), 0u);
    int32_t stride = 0;
    f->pixels(stride);
    EXPECT_EQ(stride, 101 * 4);
}

TEST_F(MockDesktop, DriverBeforeOpeningAndItsQuietOperations) {
    two_monitors();
    config.set("b", "width", "wide");
    auto d = kavu_linux::alloc_mock_desktop_driver({"b", "a", "missing"});
    pelk_abi::Rect area{1, 2, 3, 4};
    EXPECT_FALSE(d->get_info(&area, nullptr));
    EXPECT_EQ(error_text([&] { d->grab(1000, {}); }), "get");
    EXPECT_FALSE(d->local_mouse_activity());
    d->clipboard_event("text");
    d->mouse_event(1, {5, 5});
    d->key_event(true, 0, 'a');

    // Only "a" is usable.
    d->open_device("");
    ASSERT_TRUE(d->get_info(&area, nullptr));
    EXPECT_EQ(area, (pelk_abi::Rect{0, 0, 1920, 1080}));
}

} // namespace
