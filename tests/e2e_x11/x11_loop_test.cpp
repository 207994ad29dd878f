// The X11 driver end to end: our encoder makes it through the installed
// factory on a private X server with two RandR monitors, a client paints the
// synthetic scene onto the screen, and our decoder shows it pixel for pixel;
// a click from the viewer lands on the server.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include <gtest/gtest.h>

#include "drivers/install_drivers.h"
#include "tests/e2e_loop/loop_session.h"
#include "tests/support/xvfb.h"
#include "tools/codec_demo/scene.h"

#include <string>
#include <vector>

namespace {

using namespace loop_test;

constexpr int32_t width = 640, height = 360;

TEST(x11_loop, viewer_shows_the_painted_screen_and_clicks_land) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server({std::to_string(width) + "x" + std::to_string(height) + "x24"},
                              {"+extension", "RECORD"});
    ASSERT_FALSE(server.display().empty());
    test_support::display_env env(server.display());
    test_support::randr_monitors monitors(server.display(), {{"LEFT", 0, 0, 400, 360}, {"RIGHT", 400, 0, 240, 300}});
    ASSERT_TRUE(monitors.ok());
    test_support::root_painter painter(server.display());
    ASSERT_TRUE(painter.ok());
    test_support::record_observer observer(server.display());
    ASSERT_TRUE(observer.running());

    // The strip below the right monitor is no monitor's: the scene shows
    // black there.
    codec_demo::scene s(width, height, 11);
    auto paint = [&] {
        std::vector<uint32_t> px(s.pixels(), s.pixels() + static_cast<size_t>(width) * height);
        painter.put(0, 0, width, height, px.data(), width);
    };
    // What the viewer must see: the scene inside the monitors.
    auto matches = [&](session& ses) {
        std::vector<uint32_t> got = ses.viewed();
        if (got.size() != static_cast<size_t>(width) * height) return false;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t want = x >= 400 && y >= 300 ? 0 : s.at(x, y) & 0x00FFFFFFu;
                if ((got[static_cast<size_t>(y) * width + x] & 0x00FFFFFFu) != want) return false;
            }
        return true;
    };

    // The sharing side draws its own pointer into the picture while the
    // viewer's pointer has not moved for half a second, as at the start when
    // the machine is slow: keep it in the strip that no monitor shows, where
    // nothing is drawn.
    XWarpPointer(painter.display(), 0, DefaultRootWindow(painter.display()), 0, 0, 0, 0, 610, 325);
    XSync(painter.display(), False);

    kavu_linux::install_drivers();
    paint();
    session ses("ZRLE_24", interactive());
    ASSERT_TRUE(poll_until([&] { return matches(ses); }));
    const auto layout = ses.dec_side->last_layout();
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->regions.regions.size(), 2u);
    EXPECT_EQ(layout->regions.regions[0].rect, (pelk_abi::Rect{0, 0, 400, 360}));
    EXPECT_EQ(layout->regions.regions[1].rect, (pelk_abi::Rect{400, 0, 240, 300}));

    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        s.step();
        paint();
        ASSERT_TRUE(poll_until([&] { return matches(ses); }));
    }

    ses.dec->pointer({100, 50}, 1);
    ses.dec->pointer({100, 50}, 0);
    EXPECT_EQ(observer.take(2), (std::vector<std::string>{"button 1 down", "button 1 up"}));
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned int mask;
    XQueryPointer(painter.display(), DefaultRootWindow(painter.display()), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
}

} // namespace
