// The mock desktop driver end to end: our encoder makes it through the
// installed factory, selects, updates and grabs it, and our decoder shows
// what it painted. No X server.

#include "KAVU/region.h"
#include "drivers/install_drivers.h"
#include "flag/item.h"
#include "tests/e2e_loop/loop_session.h"
#include "tests/support/mock_desktop_config.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace loop_test;

constexpr const char* kMockFlag = "2024-12-05 LIB-1506 implement mock kavu desktop driver";
constexpr const char* kUnifiedFlag = "2025-03-20 LIB-1535 unify mock desktop driver behaviour with other drivers";

struct mock_case {
    const char* name;
    bool unified;
    int32_t select_monitor;
    int32_t width, height;
    std::vector<kavu::desktop_region> layout;  // the monitors the viewer is told of
    pelk_abi::Rect a, b;  // where the monitors appear in the view; w 0 = not shown
};

void PrintTo(const mock_case& c, std::ostream* os) { *os << c.name; }

// w x h of black with the rectangles filled.
std::vector<uint32_t> picture(int32_t w, int32_t h, const std::vector<std::pair<pelk_abi::Rect, uint32_t>>& fills) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0);
    for (const auto& [r, colour] : fills)
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            for (int32_t x = r.x; x < r.x + r.w; ++x) px[static_cast<size_t>(y) * w + x] = colour;
    return px;
}

// The view's colours without the alpha byte the decoder adds.
bool shows(session& ses, const std::vector<uint32_t>& want) {
    std::vector<uint32_t> got = ses.viewed();
    if (got.size() != want.size()) return false;
    for (auto& p : got) p &= 0x00FFFFFFu;
    return got == want;
}

class mock_loop : public ::testing::TestWithParam<mock_case> {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        kavu_linux::install_drivers();
        flag::testing::pin(kMockFlag, true);
    }
    void TearDown() override {
        flag::testing::unpin(kMockFlag);
        flag::testing::unpin(kUnifiedFlag);
    }
    test_support::mock_desktop_config config;
};

TEST_P(mock_loop, viewer_sees_the_configured_monitors) {
    const mock_case& c = GetParam();
    flag::testing::pin(kUnifiedFlag, c.unified);
    config.monitor("a", 64, 48, 0, "0xff0000");
    config.monitor("b", 40, 32, 8, "0x0000ff");

    kavu::encoder_settings s = interactive();
    s.select_monitor = c.select_monitor;
    session ses("ZRLE_24", s);

    std::vector<std::pair<pelk_abi::Rect, uint32_t>> fills;
    if (c.a.w) fills.push_back({c.a, 0xFF0000u});
    fills.push_back({c.b, 0x0000FFu});
    ASSERT_TRUE(poll_until([&] { return shows(ses, picture(c.width, c.height, fills)); }));
    ASSERT_TRUE(ses.dec_side->view());
    EXPECT_EQ(ses.dec_side->view()->width(), c.width);
    EXPECT_EQ(ses.dec_side->view()->height(), c.height);

    const auto layout = ses.dec_side->last_layout();
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->size.w, c.width);
    EXPECT_EQ(layout->size.h, c.height);
    ASSERT_EQ(layout->regions.regions.size(), c.layout.size());
    for (size_t i = 0; i < c.layout.size(); ++i) {
        EXPECT_EQ(layout->regions.regions[i].rect, c.layout[i].rect) << i;
        EXPECT_EQ(layout->regions.regions[i].flag, c.layout[i].flag) << i;
    }

    // A new colour text on "b" while the session runs: quarters of 20 x 16
    // (top right, top left, bottom left, bottom right), and nothing but
    // b's area is sent again.
    ses.dec_side->view()->take_drawn();
    config.set("b", "color", "0x111111,0x222222,0x333333,0x444444");
    const pelk_abi::Rect& b = c.b;
    fills.push_back({{b.x + 20, b.y, 20, 16}, 0x111111u});
    fills.push_back({{b.x, b.y, 20, 16}, 0x222222u});
    fills.push_back({{b.x, b.y + 16, 20, 16}, 0x333333u});
    fills.push_back({{b.x + 20, b.y + 16, 20, 16}, 0x444444u});
    ASSERT_TRUE(poll_until([&] { return shows(ses, picture(c.width, c.height, fills)); }));
    kavu::Region drawn;
    for (const auto& r : ses.dec_side->view()->take_drawn()) drawn.add_rect(r);
    EXPECT_TRUE(drawn.equals(kavu::Region(b))) << "drawn bounds " << drawn.bounds().x << "," << drawn.bounds().y
                                                << " " << drawn.bounds().w << "x" << drawn.bounds().h;
}

// "a" is 64 x 48 at the top, "b" 40 x 32 eight rows lower. Without the
// unified layout the encoder sends no monitors, so the viewer knows only the
// one its decoder makes of the whole picture.
const pelk_abi::Rect a_rect{0, 0, 64, 48}, b_rect{64, 8, 40, 32}, b_alone{0, 0, 40, 32};
const std::vector<kavu::desktop_region> whole_picture{{{0, 0, 104, 48}, 1}}, b_picture{{b_alone, 1}};

INSTANTIATE_TEST_SUITE_P(
    layouts, mock_loop,
    ::testing::Values(mock_case{"whole", false, -1, 104, 48, whole_picture, a_rect, b_rect},
                      mock_case{"whole_unified", true, -1, 104, 48,
                                {{a_rect, 1}, {b_rect, 1}}, a_rect, b_rect},
                      mock_case{"b", false, 1, 40, 32, b_picture, {}, b_alone},
                      mock_case{"b_unified", true, 1, 40, 32,
                                {{a_rect, 0}, {b_rect, 1}}, {}, b_alone}),
    [](const ::testing::TestParamInfo<mock_case>& p) { return std::string(p.param.name); });

} // namespace
