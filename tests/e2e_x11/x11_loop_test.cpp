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
    // The sharing side draws its own pointer into the picture when the
    // viewer's pointer stands elsewhere and has not moved for half a second,
    // which at the start depends on how long the first picture takes. The
    // pointer is a white square of our own, in the strip that no monitor
    // shows: there the viewer sees either black or that square, whole.
    constexpr int32_t pointer_x = 610, pointer_y = 325, pointer_side = 8;
    Display* d = painter.display();
    const Window root = DefaultRootWindow(d);
    const char bits[pointer_side * pointer_side / 8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    const Pixmap shape = XCreateBitmapFromData(d, root, bits, pointer_side, pointer_side);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    white.flags = black.flags = DoRed | DoGreen | DoBlue;
    const Cursor square = XCreatePixmapCursor(d, shape, shape, &white, &black, 0, 0);
    XDefineCursor(d, root, square);  // freed with the painter's connection
    XWarpPointer(d, 0, root, 0, 0, 0, 0, pointer_x, pointer_y);
    XSync(d, False);
    auto in_pointer = [&](int32_t x, int32_t y) {
        return x >= pointer_x && x < pointer_x + pointer_side && y >= pointer_y && y < pointer_y + pointer_side;
    };

    // What the viewer must see: the scene inside the monitors.
    auto matches = [&](session& ses) {
        std::vector<uint32_t> got = ses.viewed();
        if (got.size() != static_cast<size_t>(width) * height) return false;
        const auto at = [&](int32_t x, int32_t y) { return got[static_cast<size_t>(y) * width + x] & 0x00FFFFFFu; };
        const uint32_t pointer = at(pointer_x, pointer_y);
        if (pointer != 0 && pointer != 0x00FFFFFFu) return false;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t want = in_pointer(x, y) ? pointer : x >= 400 && y >= 300 ? 0 : s.at(x, y) & 0x00FFFFFFu;
                if (at(x, y) != want) return false;
            }
        return true;
    };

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
    Window at_root, child;
    int x = 0, y = 0, wx, wy;
    unsigned int mask;
    XQueryPointer(d, root, &at_root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
}

} // namespace
