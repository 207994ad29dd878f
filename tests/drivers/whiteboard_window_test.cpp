// The whiteboard window under a private Xvfb: which drawing implementation
// a board picks, what it shows on the root window, and that pointer input
// passes through it.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include "tests/support/eventually.h"
#include <gtest/gtest.h>

#include "drivers/whiteboard_driver_imp.h"

#include "KAVU/x_error_trap.h"
#include "tests/support/pinned_flag.h"
#include "pelk/exception.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <stb_image_write.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* proxy_flag = "2022-08-02 LIB-1263 add whiteboard proxy on linux";
constexpr const char* new_flag = "2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image";
constexpr const char* multi_flag = "2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support";

constexpr unsigned long red = 0xFF0000, blue = 0x0000FF, green = 0x00FF00;

using test_support::eventually;

using flag_scope = test_support::pinned_flag;

// Writes a w x h picture with `channels` channels: opaque green in the top
// half, fully transparent white in the bottom half.
void write_png(const std::string& path, int w, int h, int channels) {
    std::vector<unsigned char> pixels(static_cast<size_t>(w * h * channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &pixels[static_cast<size_t>((y * w + x) * channels)];
            const bool top = y < h / 2;
            p[0] = top ? 0 : 255;
            p[1] = 255;
            p[2] = top ? 0 : 255;
            if (channels == 4) p[3] = top ? 255 : 0;
        }
    ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, pixels.data(), w * channels), 0);
}

class WhiteboardWindow : public ::testing::Test {
public:
    void SetUp() override {
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        start({"640x480x24"});
    }
    void TearDown() override {
        if (compositor_) XDestroyWindow(probe_, compositor_);
        kavu::close_own_display(probe_);
    }

    void start(const std::vector<std::string>& screens) {
        kavu::close_own_display(std::exchange(probe_, nullptr));
        env_.reset();
        server_ = std::make_unique<test_support::xvfb>(screens);
        ASSERT_FALSE(server_->display().empty());
        env_ = std::make_unique<test_support::display_env>(server_->display());
        // Errors stay with the probe: a board may destroy a window while
        // the probe looks at it.
        probe_ = kavu::open_own_display(server_->display().c_str());
        ASSERT_NE(probe_, nullptr);
    }

    // Takes the compositing manager's selection, as a running compositor does.
    void pretend_compositor() {
        compositor_ = XCreateSimpleWindow(probe_, DefaultRootWindow(probe_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(probe_, XInternAtom(probe_, "_NET_WM_CM_S0", False), compositor_, CurrentTime);
        XSync(probe_, False);
    }

    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(probe_, DefaultRootWindow(probe_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xDEADBEEF;
        const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return value;
    }
    bool pixel_becomes(int x, int y, unsigned long value) {
        return eventually([&] { return pixel(x, y) == value; });
    }

    // Mapped override-redirect children of the root: the overlays.
    std::vector<Window> overlays() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::vector<Window> found;
        if (!XQueryTree(probe_, DefaultRootWindow(probe_), &root, &parent, &children, &count)) return found;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(probe_, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
                found.push_back(children[i]);
        }
        if (children) XFree(children);
        return found;
    }

    std::unique_ptr<test_support::xvfb> server_;
    std::unique_ptr<test_support::display_env> env_;
    Display* probe_ = nullptr;
    Window compositor_ = 0;
    test_support::temp_dir dir_;
};

using board_ref = pelk::refc_obj<kavu::whiteboard_driver>;

// Without a compositor the shaped window is used even with the new drawing
// switched on: only the drawn pixels cover the desktop, in the board's colour.
TEST_F(WhiteboardWindow, ShapedWindowShowsOnlyTheStrokes) {
    for (const bool proxied : {true, false}) {
        SCOPED_TRACE(proxied ? "proxy" : "direct");
        flag_scope proxy(proxy_flag, proxied);
        flag_scope wanted(new_flag, true);
        const unsigned long background = pixel(400, 400);
        board_ref board = kavu_linux::alloc_whiteboard_driver(false);
        board->pen(1, {100, 100});
        board->pen(1, {200, 100});
        board->pen(0x80, {300, 200});  // release: a marker
        EXPECT_TRUE(pixel_becomes(150, 100, red));
        EXPECT_EQ(pixel(150, 101), red) << "3-pixel line";
        EXPECT_NE(pixel(150, 104), red);
        // A cross 20 pixels across, centred on the marker.
        EXPECT_TRUE(pixel_becomes(300, 200, red));
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{292, 200}, {308, 200}, {300, 192}, {300, 208}})
            EXPECT_EQ(pixel(x, y), red) << x << "," << y;
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{314, 200}, {300, 214}, {306, 206}})
            EXPECT_NE(pixel(x, y), red) << x << "," << y;
        EXPECT_EQ(pixel(400, 400), background);

        const auto windows = overlays();
        ASSERT_EQ(windows.size(), 1u);
        XWindowAttributes a;
        XGetWindowAttributes(probe_, windows[0], &a);
        EXPECT_EQ(a.depth, 24);
        EXPECT_EQ(a.width, 640);
        // The shape leaves the undrawn desktop to the windows below.
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(probe_, windows[0], ShapeBounding, &count, &ordering);
        int covered = 0;
        for (int i = 0; i < count; ++i) covered += rects[i].width * rects[i].height;
        if (rects) XFree(rects);
        EXPECT_GT(covered, 0);
        EXPECT_LT(covered, 640 * 480 / 100);

        // A clear hides the board: the window goes.
        board->pen(0x40, {0, 0});
        EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
        board->stop();
    }
}

// The refresh timer expires strokes: with a 1 s lifetime the line goes
// within about 2 s, while the board stays shown.
TEST_F(WhiteboardWindow, StrokesFadeAfterTheirLifetime) {
    flag_scope proxy(proxy_flag, true);
    const unsigned long background = pixel(150, 100);
    board_ref board = kavu_linux::alloc_whiteboard_driver(false);
    board->set_timeout(1);
    board->pen(1, {100, 100});
    board->pen(1, {200, 100});
    ASSERT_TRUE(pixel_becomes(150, 100, red));
    EXPECT_TRUE(eventually([&] { return pixel(150, 100) == background; }, 6000));
    EXPECT_EQ(overlays().size(), 1u);
}

// Calls still queued when the encoder lets go of a proxied board must not
// start its timer again: the timer's reference would keep the board, and its
// window, forever. Checked as soon as the release returns, with the proxy
// and without: the board has closed its display by then, so a host may end
// right after.
TEST_F(WhiteboardWindow, ReleasedBoardTakesItsWindowAlong) {
    for (const bool proxied : {true, false}) {
        SCOPED_TRACE(proxied ? "proxy" : "direct");
        flag_scope proxy(proxy_flag, proxied);
        board_ref board = kavu_linux::alloc_whiteboard_driver(false);
        for (int i = 0; i < 20; ++i) board->pen(1, {100 + i, 100});
        ASSERT_TRUE(eventually([&] { return overlays().size() == 1; }));
        board.reset();
        EXPECT_TRUE(overlays().empty());
    }
}

TEST_F(WhiteboardWindow, PointerBoardDrawsBlue) {
    flag_scope proxy(proxy_flag, true);
    board_ref board = kavu_linux::alloc_whiteboard_driver(true);
    board->pointer_buttons(1);
    board->pointer_buttons(0x80);  // the release: a marker at the origin
    EXPECT_TRUE(pixel_becomes(5, 0, blue));
    board->pointer_buttons(0);
    EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
}

// With a compositor and a 4-channel picture: a transparent 32-bit window
// with an empty input shape, lines in red and the picture at the marker.
TEST_F(WhiteboardWindow, TranslucentWindowCompositesThePicture) {
    pretend_compositor();
    flag_scope proxy(proxy_flag, true);
    flag_scope wanted(new_flag, true);
    const std::string png = (dir_ / "pointer.png").string();
    write_png(png, 16, 16, 4);
    board_ref board = kavu_linux::alloc_whiteboard_driver(false);
    board->set_pointer_image(pelk::make_refc<kavu::whiteboard_pointer>(png));
    board->pen(1, {100, 100});
    board->pen(1, {100, 200});
    board->pen(0x80, {300, 200});
    EXPECT_TRUE(pixel_becomes(100, 150, red));
    // The picture's top-left corner sits at the marker; its transparent
    // half leaves the window's own (black, as nothing composites) pixels.
    EXPECT_TRUE(pixel_becomes(304, 203, green));
    EXPECT_EQ(pixel(304, 212), 0u);
    EXPECT_EQ(pixel(298, 200), 0u);

    const auto windows = overlays();
    ASSERT_EQ(windows.size(), 1u);
    XWindowAttributes a;
    XGetWindowAttributes(probe_, windows[0], &a);
    EXPECT_EQ(a.depth, 32);
    int count = -1, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(probe_, windows[0], ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    EXPECT_EQ(count, 0) << "pointer input must pass through";
}

TEST_F(WhiteboardWindow, UnusablePicturesFallBackToTheShapedWindow) {
    pretend_compositor();
    flag_scope wanted(new_flag, true);
    struct picture_case {
        const char* name;
        int w, h, channels;
        bool fits;
    };
    const std::vector<picture_case> cases = {
        {"rgba", 16, 16, 4, true},
        {"rgb", 16, 16, 3, false},
        {"too wide", 300, 8, 4, false},
        {"missing", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = (dir_ / (std::string(c.name) + ".png")).string();
        if (c.channels) write_png(png, c.w, c.h, c.channels);
        pelk::refc_obj<kavu_linux::whiteboard_driver_imp> board(new kavu_linux::whiteboard_driver_imp(false, true));
        ASSERT_TRUE(board->new_implementation());
        EXPECT_EQ(board->colour(), 0xFFFF0000ul);
        board->set_pointer_image(pelk::make_refc<kavu::whiteboard_pointer>(png));
        EXPECT_EQ(board->new_implementation(), c.fits);
        // Once fallen back, a good picture does not bring the new drawing back.
        write_png((dir_ / "good.png").string(), 8, 8, 4);
        board->set_pointer_image(pelk::make_refc<kavu::whiteboard_pointer>((dir_ / "good.png").string()));
        EXPECT_EQ(board->new_implementation(), c.fits);
        EXPECT_EQ(board->colour(), c.fits ? 0xFFFF0000ul : 0xFF0000ul);
    }
}

TEST_F(WhiteboardWindow, MultiMonitorWindowFollowsTheViewer) {
    start({"3840x1080x24"});
    flag_scope proxy(proxy_flag, true);
    flag_scope multi(multi_flag, true);
    board_ref board = kavu_linux::alloc_whiteboard_driver(false);
    board->set_location({1920, 0, 1920, 1080});
    board->pen(1, {10, 10});
    board->pen(1, {60, 10});
    ASSERT_TRUE(eventually([&] { return overlays().size() == 1; }));
    const Window w = overlays()[0];
    auto geometry = [&] {
        XWindowAttributes a;
        XGetWindowAttributes(probe_, w, &a);
        return pelk_abi::Rect{a.x, a.y, a.width, a.height};
    };
    EXPECT_EQ(geometry(), (pelk_abi::Rect{1920, 0, 1920, 1080}));
    // Lines are drawn relative to the viewer's area.
    EXPECT_TRUE(pixel_becomes(1950, 10, red));

    // Hiding keeps the window for the next show, which moves it.
    board->pen(0x40, {0, 0});
    EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
    board->set_location({0, 0, 1920, 1080});
    board->pen(1, {10, 10});
    board->pen(1, {60, 10});
    ASSERT_TRUE(eventually([&] { return overlays().size() == 1; }));
    EXPECT_EQ(overlays()[0], w);
    EXPECT_TRUE(eventually([&] { return geometry() == pelk_abi::Rect{0, 0, 1920, 1080}; }));
}

TEST(WhiteboardDisplay, NoDisplayNoBoard) {
    test_support::display_env none(std::nullopt);
    EXPECT_THROW(kavu_linux::alloc_whiteboard_driver(false), pelk::exception);
}

} // namespace
