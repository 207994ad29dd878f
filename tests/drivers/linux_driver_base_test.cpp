// What the Linux drivers share, on a private X server: the monitor listing,
// pointer injection and reading, the cursor image and key passing.
#include "KAVU/log_mask.h"
#include "tests/drivers/x11_desktop.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace x11_test;
using strings = std::vector<std::string>;

struct listing_case {
    const char* name;
    std::vector<std::string> screens;
    std::vector<std::string> extra;
    std::vector<test_support::randr_monitors::monitor> monitors;
    std::vector<kavu_linux::monitor_entry> entries;
    pelk_abi::Rect bounds;
    std::vector<kavu::monitor_description> described;  // relative to the bounds' origin
    strings log_lines;
};

std::string describe(const std::vector<kavu_linux::monitor_entry>& entries) {
    std::ostringstream out;
    for (const auto& e : entries)
        out << e.id << " " << e.name << " (" << e.rect.x << "," << e.rect.y << " " << e.rect.w << "x" << e.rect.h
            << ") " << e.scale << "; ";
    return out.str();
}

const listing_case listing_cases[] = {
    {"xinerama_two_monitors",
     {"3200x1080x24"},
     {},
     {{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1280, 1024}},
     {{0, {0, 0, 1920, 1080}, 1.0f, "0"}, {1, {1920, 0, 1280, 1024}, 1.0f, "1"}},
     {0, 0, 3200, 1080},
     {{"0", {0, 0, 1920, 1080}}, {"1", {1920, 0, 1280, 1024}}},
     {"desktop_conf: XineramaScreenInfo count: 2", "desktop_conf: screen 0, (0,0)(1920,1080)",
      "desktop_conf: screen 1, (1920,0)(1280,1024)"}},
    {"desktop_not_at_origin",
     {"2100x800x24"},
     {},
     {{"A", 100, 0, 1000, 800}, {"B", 1100, 50, 1000, 700}},
     {{0, {100, 0, 1000, 800}, 1.0f, "0"}, {1, {1100, 50, 1000, 700}, 1.0f, "1"}},
     {100, 0, 2000, 800},
     {{"0", {0, 0, 1000, 800}}, {"1", {1000, 50, 1000, 700}}},
     {}},
    // Without Xinerama the screens stand at x 0, bottoms level with the
    // default screen's.
    {"x_screens_stacked",
     {"1920x1080x24", "1280x768x24"},
     {"-extension", "XINERAMA"},
     {},
     {{0, {0, 0, 1920, 1080}, 1.0f, "0"}, {1, {0, 312, 1280, 768}, 1.0f, "1"}},
     {0, 0, 1920, 1080},
     {{"0", {0, 0, 1920, 1080}}, {"1", {0, 312, 1280, 768}}},
     {"desktop_conf: XScreenCount count: 2 default screen: 0"}},
};

// The log switches are read once per process, and a forked child keeps its
// parent's reading: the listing runs in a child that sets the driver switch
// on. The parent reads its own first, as any encoder made before does.
TEST(MonitorListing, XineramaScreensOrStackedXScreens) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    kavu::init_log_mask();
    for (const auto& c : listing_cases) {
        SCOPED_TRACE(c.name);
        test_support::xvfb server(c.screens, c.extra);
        ASSERT_FALSE(server.display().empty());
        test_support::display_env env(server.display());
        std::optional<test_support::randr_monitors> monitors;
        if (!c.monitors.empty()) {
            monitors.emplace(server.display(), c.monitors);
            ASSERT_TRUE(monitors->ok());
        }
        EXPECT_EQ(test_support::failures_in_child([&](std::ostringstream& failures) {
                      kavu::detail::set_log_mask(kavu::log_lnx);
                      test_support::log_capture logs;
                      kavu_linux::desktop_conf conf;
                      conf.list();
                      if (describe(conf.entries()) != describe(c.entries))
                          failures << "entries " << describe(conf.entries());
                      if (conf.bounds() != c.bounds) failures << " bounds";
                      std::vector<kavu::monitor_description> described;
                      kavu_linux::get_monitors(described);
                      if (described != c.described) failures << " get_monitors";
                      const auto lines = logs.take();
                      for (const auto& want : c.log_lines)
                          if (std::find(lines.begin(), lines.end(), want) == lines.end())
                              failures << " no log line '" << want << "'";
                  }),
                  "");
    }
}

TEST(MonitorListing, NoDisplayNoMonitors) {
    test_support::display_env env(std::nullopt);
    test_support::log_capture logs;
    std::vector<kavu::monitor_description> described{{"stale", {}}};
    kavu_linux::get_monitors(described);
    EXPECT_TRUE(described.empty());
    EXPECT_EQ(logs.count("desktop_conf: error: unable to get X display"), 1u);
}

// Runs with either evidence of a local user. The local user is another
// client's XTest motion, which both count; warps only place the pointer.
class PointerInput : public two_monitor_desktop, public ::testing::WithParamInterface<evidence> {
protected:
    void SetUp() override {
        two_monitor_desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        observer_ = std::make_unique<test_support::record_observer>(server_->display());
        ASSERT_TRUE(observer_->running());
    }
    // Where the server has the pointer, seen from another client.
    pelk_abi::Point server_pointer() {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned int mask;
        XQueryPointer(painter_->display(), DefaultRootWindow(painter_->display()), &root, &child, &x, &y, &wx, &wy,
                      &mask);
        return {x, y};
    }
    // An application puts the pointer there: no person's motion.
    void warp(int32_t x, int32_t y) {
        Display* d = painter_->display();
        XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
    }
    // The local user moves the pointer there: another client's XTest
    // motion, which both evidences count.
    void local_user_moves(int32_t x, int32_t y) {
        Display* d = painter_->display();
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
    }
    // Raw motion is read on the watch's own connection a few ms after it
    // happened: a local user's move shows within seconds, and one that
    // must not count still does not after a while.
    bool activity_within(std::chrono::milliseconds wait, const pelk::refc_obj<kavu_linux::linux_x11_driver>& d) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (d->local_mouse_activity()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static constexpr std::chrono::milliseconds shows{10000}, stays{500};

    evidence_scope evidence_{GetParam()};
    std::unique_ptr<test_support::record_observer> observer_;
};

TEST_P(PointerInput, MotionOnlyInsideAMonitorAndOnlyWhenMovedButtonsAlways) {
    auto d = make_driver();
    struct step {
        int32_t mask;
        pelk_abi::Point p;
        std::optional<pelk_abi::Point> local_before;  // a local user moves the pointer first
        pelk_abi::Point pointer_after;                 // on the server
        strings buttons;
    };
    const step steps[] = {
        {0, {100, 200}, std::nullopt, {100, 200}, {}},
        // The same position again injects no motion.
        {0, {100, 200}, pelk_abi::Point{500, 500}, {500, 500}, {}},
        {1, {100, 200}, std::nullopt, {500, 500}, {"button 1 down"}},
        // Below the right monitor: no monitor holds it, the button still goes.
        {0, {2000, 1050}, std::nullopt, {500, 500}, {"button 1 up"}},
        {8, {1921, 10}, std::nullopt, {1921, 10}, {"button 4 down"}},
        {0, {1921, 10}, std::nullopt, {1921, 10}, {"button 4 up"}},
        {2 | 16, {1921, 10}, std::nullopt, {1921, 10}, {"button 2 down", "button 5 down"}},
        {0, {1921, 10}, std::nullopt, {1921, 10}, {"button 2 up", "button 5 up"}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE(i);
        if (s.local_before) local_user_moves(s.local_before->x, s.local_before->y);
        d->mouse_event(s.mask, s.p);
        d->pointer_position();  // a round trip sends what the driver queued
        EXPECT_EQ(server_pointer(), s.pointer_after);
        EXPECT_EQ(observer_->take(s.buttons.size(), std::chrono::seconds(2)), s.buttons);
    }
}

TEST_P(PointerInput, PositionsAreRelativeToTheSharedMonitor) {
    auto d = make_driver();
    d->open_device("1");
    d->mouse_event(0, {10, 20});
    EXPECT_EQ(d->pointer_position(), (pelk_abi::Point{10, 20}));
    EXPECT_EQ(server_pointer(), (pelk_abi::Point{1930, 20}));
    // Outside the shared monitor the driver reads (0, 0).
    warp(100, 100);
    EXPECT_EQ(d->pointer_position(), (pelk_abi::Point{0, 0}));

    auto f = d->grab_frame(1000, {});
    warp(1930 + 5, 20 + 6);
    f = d->grab_frame(1000, {});
    EXPECT_EQ(f->pointer_pos, (pelk_abi::Point{15, 26}));
    EXPECT_TRUE(f->pointer_moved);
    f = d->grab_frame(1000, {});
    EXPECT_FALSE(f->pointer_moved);
}

TEST_P(PointerInput, DestroyingTheDriverReleasesHeldButtons) {
    {
        auto d = make_driver();
        d->mouse_event(4, {50, 50});
        d->pointer_position();
        EXPECT_EQ(observer_->take(1, std::chrono::seconds(2)), strings{"button 3 down"});
    }
    EXPECT_EQ(observer_->take(1, std::chrono::seconds(2)), strings{"button 3 up"});
}

TEST_P(PointerInput, OnlyALocalSweepCountsAsLocalActivity) {
    auto d = make_driver();
    d->mouse_event(0, {300, 300});
    d->mouse_event(0, {900, 900});
    // A round trip: the server has the viewer's moves before the local
    // user's.
    d->pointer_position();
    EXPECT_FALSE(activity_within(stays, d));
    local_user_moves(100, 100);
    d->local_mouse_activity();
    local_user_moves(400, 400);
    EXPECT_TRUE(activity_within(shows, d));
}

// Looks more than a sweep's window (250 ms) apart: a jump from where the
// viewer put the pointer counts, a nudge from there does not, though a far
// local position was recorded before the viewer moved. The far position is
// taken before the driver is made: raw motion would count the way there.
TEST_P(PointerInput, AJumpFromTheViewersPositionCountsHoweverLongSinceTheLastLook) {
    local_user_moves(900, 900);
    auto d = make_driver();
    EXPECT_FALSE(d->local_mouse_activity());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d->mouse_event(0, {100, 100});
    d->pointer_position();  // the viewer's move reaches the server first
    local_user_moves(101, 100);
    EXPECT_FALSE(activity_within(stays, d));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    local_user_moves(400, 400);
    EXPECT_TRUE(activity_within(shows, d));
}

TEST_P(PointerInput, KeysGoToTheKeyboardHandler) {
    auto d = make_driver();
    d->key_event(true, 0, 'a');
    d->key_event(false, 0, 'a');
    // The evdev keymap's keycode of a.
    EXPECT_EQ(observer_->take(2, std::chrono::seconds(2)), (strings{"key 38 down", "key 38 up"}));
}

// The keyboard injects through a connection of its own: a click queued on the
// driver's connection must still reach the server before the keys after it.
TEST_P(PointerInput, AClickReachesTheServerBeforeTheKeysSentAfterIt) {
    auto d = make_driver();
    d->mouse_event(1, {30, 40});
    d->mouse_event(0, {30, 40});
    d->key_event(true, 0, 'a');
    d->key_event(false, 0, 'a');
    EXPECT_EQ(observer_->take(4, std::chrono::seconds(2)),
              (strings{"button 1 down", "button 1 up", "key 38 down", "key 38 up"}));
}

TEST_P(PointerInput, ViewerTextGoesOntoTheLocalClipboard) {
    auto d = make_driver();
    Display* other = painter_->display();
    const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
    ASSERT_EQ(XGetSelectionOwner(other, clipboard), static_cast<Window>(0));
    d->clipboard_event("from the viewer");
    bool owned = false;
    for (int i = 0; i < 500 && !owned; ++i) {
        owned = XGetSelectionOwner(other, clipboard) != 0;
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(owned);
}

// A client that sets the cursor of a window covering the screen.
class cursor_window {
public:
    explicit cursor_window(Display* d) : d_(d) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 3200, 1080, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWOverrideRedirect, &a);
        XMapWindow(d_, w_);
        XSync(d_, False);
    }
    ~cursor_window() {
        XDestroyWindow(d_, w_);
        for (Cursor c : cursors_) XFreeCursor(d_, c);
        XSync(d_, False);
    }
    // An 8 x 8 cursor, hot spot (0, 0), every pixel shown: with all_bits the
    // foreground (white), else the background (black).
    void define(bool all_bits) {
        const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const unsigned char zeros[8] = {};
        const Window root = DefaultRootWindow(d_);
        Pixmap source = XCreateBitmapFromData(d_, root, reinterpret_cast<const char*>(all_bits ? ones : zeros), 8, 8);
        Pixmap mask = XCreateBitmapFromData(d_, root, reinterpret_cast<const char*>(ones), 8, 8);
        XColor white{}, black{};
        white.red = white.green = white.blue = 0xFFFF;
        Cursor c = XCreatePixmapCursor(d_, source, mask, &white, &black, 0, 0);
        XFreePixmap(d_, source);
        XFreePixmap(d_, mask);
        cursors_.push_back(c);
        XDefineCursor(d_, w_, c);
        XSync(d_, False);
    }

private:
    Display* d_;
    Window w_;
    std::vector<Cursor> cursors_;
};

uint32_t cursor_word(const kavu::cursor_image& c, size_t i) {
    uint32_t v = 0;
    std::memcpy(&v, c.pixels.data() + i * 4, 4);
    return v;
}

TEST_P(PointerInput, ANewCursorPictureIsTakenOverAnEqualOneIsNot) {
    auto d = make_driver();
    warp(200, 200);
    auto f = d->grab_frame(1000, {});
    EXPECT_TRUE(f->cursor_changed);  // the server's first cursor

    cursor_window window(painter_->display());
    struct step {
        bool white;
        bool changed;
    };
    // The second white cursor is another cursor with the same picture; the
    // black one has the geometry the white one has after shaping.
    for (const step s : {step{true, true}, step{true, false}, step{false, true}}) {
        window.define(s.white);
        f = d->grab_frame(1000, {});
        EXPECT_EQ(f->cursor_changed, s.changed);
        ASSERT_EQ(f->cursor.width, 8);
        ASSERT_EQ(f->cursor.height, 8);
        EXPECT_EQ(f->cursor.hotspot_x, 0);
        EXPECT_EQ(f->cursor.hotspot_y, 0);
        EXPECT_EQ(cursor_word(f->cursor, 9), s.white ? 0xFFFFFFFFu : 0xFF000000u);
    }
    EXPECT_FALSE(d->grab_frame(1000, {})->cursor_changed);
}

// The verbose lines follow the codec's switches, read once per process; a
// forked child keeps its parent's reading (here made first, as any encoder
// made before makes it): a child that sets the driver, input and clipboard
// switches on.
TEST_P(PointerInput, VerboseLinesOfInputCursorAndSettings) {
    kavu::init_log_mask();
    EXPECT_EQ(test_support::failures_in_child([&](std::ostringstream& failures) {
                  kavu::detail::set_log_mask(kavu::log_lnx | kavu::log_encoder_out_kbd | kavu::log_clipboard);
                  auto d = make_driver();
                  test_support::log_capture logs;
                  d->mouse_event(1, {10, 20});
                  d->mouse_event(0, {10, 20});
                  kavu::encoder_settings s;
                  s.control_clipboard = s.clipboard_accept = true;
                  d->update(s);
                  d->grab_frame(1000, {});
                  const auto lines = logs.take();
                  for (const char* want :
                       {"linux_driver_base: mouse_event 1 (10,20)", "linux_driver_base: posting Button1 change down",
                        "linux_driver_base: posting Button1 change up", "linux_driver_base: update",
                        "linux_driver_base: m_clip: 0 t_clip: 1", "linux_driver_base: m_clip_not: 0 t_clip_not: 0",
                        "linux_driver_base: m_clip_acc: 0 t_clip_acc: 1"})
                      if (std::find(lines.begin(), lines.end(), want) == lines.end())
                          failures << " no line '" << want << "'";
                  if (std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
                          return l.rfind("linux_driver_base: updating cursor: ", 0) == 0;
                      }))
                      failures << " no cursor line";
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Evidence, PointerInput, both_evidences, evidence_test_name);

} // namespace
