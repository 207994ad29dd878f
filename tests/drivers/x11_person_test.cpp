// The person at the shared computer against the viewer, through the encoder
// and the X11 driver on a nested server whose mouse the test moves as a
// person would (person_desktop.h): whoever sits at the computer takes it
// back from the viewer, however briefly or wherever they move, and nothing
// but the person's own mouse reads as a person: not the viewer's own
// injections, not an application's warps or confining grab, not a monitor
// switch or a new screen size.

// Before Xlib: its macros clash with names in gtest.
#include "tests/drivers/x11_viewer_session.h"

#include "tests/support/xephyr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace x11_test;

// A fresh session on the nested server for every test: one screen of
// width x height, or that screen split into two monitors side by side.
class PersonAtTheDesktop : public nested_session {
protected:
    PersonAtTheDesktop() {
        width_ = 640;
        height_ = 480;
        // These tests press where the driver last put the pointer.
        move_before_press_ = false;
    }
    void SetUp() override {
        if (two_monitors_) name_monitors();
        nested_session::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (two_monitors_) {
            monitors_ = std::make_unique<test_support::randr_monitors>(
                desktop_->display(), std::vector<test_support::randr_monitors::monitor>{
                                         {"LEFT", 0, 0, width_ / 2, height_}, {"RIGHT", width_ / 2, 0, width_ / 2, height_}});
            ASSERT_TRUE(monitors_->ok());
        }
    }

    // Starts a stream with control and waits for its first update; with a
    // monitor, switches to it then (a stream opened on one monitor stays on
    // it) and waits for its picture.
    void start(int monitor = -1) {
        ASSERT_TRUE(viewer_session::start());
        if (monitor >= 0) {
            ASSERT_TRUE(switch_to(monitor));
        }
    }

    // The viewer clicks at (x, y) until a click reaches the server: no
    // person is active any more.
    bool viewer_click_lands(test_support::record_observer& observer, int x, int y) {
        const auto end = steady_clock::now() + std::chrono::seconds(20);
        while (steady_clock::now() < end) {
            feed(client_msg().pointer(0, x, y).pointer(1, x, y).pointer(0, x, y));
            if (clicks(observed(observer, 2, milliseconds(50), milliseconds(500))) > 0) return true;
        }
        return false;
    }

    // What the observer saw: at least count events (waiting up to wait),
    // then whatever follows within settle. The server hands recorded events
    // on only when it has output for some client: a round trip of the probe
    // makes sure it has.
    std::vector<std::string> observed(test_support::record_observer& observer, size_t count, milliseconds settle,
                                      milliseconds wait = std::chrono::seconds(10)) {
        std::vector<std::string> seen;
        const auto poll = [&](milliseconds span) {
            XSync(probe_.get(), False);
            for (auto& e : observer.take_all(span)) seen.push_back(std::move(e));
        };
        const auto end = steady_clock::now() + wait;
        while (seen.size() < count && steady_clock::now() < end) poll(milliseconds(10));
        poll(settle);
        poll(milliseconds(0));
        return seen;
    }
    static long clicks(const std::vector<std::string>& events) {
        return std::count(events.begin(), events.end(), "button 1 down");
    }

    bool two_monitors_ = false;
    std::unique_ptr<test_support::randr_monitors> monitors_;
};

// 20 tries of each case, in batches of 5 that run side by side: a try takes
// seconds, as the person stays active for three after each.
constexpr int tries_per_batch = 5;
const auto batches = ::testing::Range(0, 4);

// ---- a flick, then rest

enum class viewer_does { drags_slowly, holds_still, clicks_after };

struct flick_case {
    const char* name;
    int motions;       // the person's 200 pixels in this many motions
    milliseconds span;  // over this long
    viewer_does viewer;
};

const flick_case flick_cases[] = {
    {"OneMotionAfterASlowDrag", 1, milliseconds(0), viewer_does::drags_slowly},
    {"OneMotionAfterAStillHold", 1, milliseconds(0), viewer_does::holds_still},
    {"OneMotionThenAClick", 1, milliseconds(0), viewer_does::clicks_after},
    {"FiveMotionsAfterASlowDrag", 5, milliseconds(40), viewer_does::drags_slowly},
    {"FiveMotionsAfterAStillHold", 5, milliseconds(40), viewer_does::holds_still},
    {"FiveMotionsThenAClick", 5, milliseconds(40), viewer_does::clicks_after},
};

void PrintTo(const flick_case& c, std::ostream* os) { *os << c.name; }

class AFlickThenRest : public PersonAtTheDesktop,
                       public ::testing::WithParamInterface<std::tuple<flick_case, int>> {};

// For 3.5 s the viewer holds button 1, moving every 300 ms or not at all,
// or clicks once and rests; then a person moves the mouse 200 pixels,
// quickly, and rests. The person is reported, and the viewer's button is up
// within 1 s; a viewer that held none clicks 300 ms after the flick, and
// that click does not reach the desktop.
TEST_P(AFlickThenRest, IsAPersonTakingOver) {
    const auto& [c, batch] = GetParam();
    test_support::record_observer observer(desktop_->display());
    ASSERT_TRUE(observer.running());
    // The person's mouse flicks between two rests, 200 pixels apart.
    const std::pair<int, int> rests[2] = {{250, 350}, {450, 350}};
    hand_rests_at(rests[0].first, rests[0].second);
    start();
    // The nested mouse reports places, not distances: a touch once the
    // session runs leaves where it rests known to whoever watches it.
    desktop_->move(rests[0].first + 1, rests[0].second);
    desktop_->move(rests[0].first, rests[0].second);

    int missed = 0, late = 0, clicks_through = 0;
    std::string missed_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        const long reported_before = takeovers();
        const auto [to_x, to_y] = rests[(i + 1) % 2];
        steady_clock::time_point flicked;
        if (c.viewer == viewer_does::clicks_after) {
            ASSERT_TRUE(viewer_click_lands(observer, 100, 100)) << "no click reached the desktop";
            const long before_flick = takeovers();
            std::this_thread::sleep_for(milliseconds(3500));
            ASSERT_EQ(takeovers(), before_flick);
            desktop_->glide(to_x, to_y, c.motions, c.span);
            flicked = steady_clock::now();
            std::this_thread::sleep_until(flicked + milliseconds(300));
            feed(client_msg().pointer(1, 100, 100).pointer(0, 100, 100));
            const long through = clicks(observed(observer, 1, milliseconds(300), milliseconds(500)));
            clicks_through += through > 0;
            const bool reported = eventually([&] { return takeovers() > reported_before; }, 2000);
            if (!reported || through > 0) {
                ++missed;
                missed_tries += " " + std::to_string(try_number);
            }
            continue;
        }
        ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
        if (c.viewer == viewer_does::drags_slowly)
            viewer_ = std::make_unique<paced_viewer>(
                milliseconds(300), [&](int n) { feed(client_msg().pointer(1, 100 + 10 * (n % 2), 100)); });
        std::this_thread::sleep_for(milliseconds(3500));
        desktop_->glide(to_x, to_y, c.motions, c.span);
        flicked = steady_clock::now();
        const bool released = eventually([&] { return buttons() == 0; }, 3000);
        const auto release_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - flicked).count();
        const bool reported = eventually([&] { return takeovers() > reported_before; }, 1000);
        viewer_.reset();
        if (!released || !reported) {
            ++missed;
            missed_tries += " " + std::to_string(try_number);
        } else if (release_ms > 1000) {
            ++late;
        }
        if (buttons() != 0) viewer_lets_go(100, 100);
    }
    RecordProperty("missed", missed);
    RecordProperty("released_late", late);
    RecordProperty("clicks_through", clicks_through);
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries_per_batch << " (tries" << missed_tries
                         << "); clicks that reached the desktop: " << clicks_through;
    EXPECT_EQ(late, 0) << late << " of " << tries_per_batch << " released after more than 1 s";
}

INSTANTIATE_TEST_SUITE_P(Person, AFlickThenRest, ::testing::Combine(::testing::ValuesIn(flick_cases), batches),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_Batch" +
                                    std::to_string(std::get<1>(test.param));
                         });

// ---- two monitors, monitor 0 shared

class TwoMonitors : public PersonAtTheDesktop {
protected:
    TwoMonitors() {
        width_ = 1280;
        two_monitors_ = true;
    }
};

class APersonOnAMonitorNotShared : public TwoMonitors, public ::testing::WithParamInterface<int> {};

// Only the left monitor is shared; the viewer holds button 1 on it, moving
// every 300 ms, when the person sweeps the pointer around on the right one:
// the person is reported and the button up within 1 s.
TEST_P(APersonOnAMonitorNotShared, IsAPersonTakingOver) {
    const int batch = GetParam();
    // Around the middle of the right monitor.
    constexpr int cx = 960, cy = 240;
    hand_rests_at(cx + 80, cy);
    start(0);
    int missed = 0, late = 0;
    std::string missed_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        const long reported_before = takeovers();
        ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
        viewer_ = std::make_unique<paced_viewer>(
            milliseconds(300), [&](int n) { feed(client_msg().pointer(1, 100 + 10 * (n % 2), 100)); });
        std::this_thread::sleep_for(milliseconds(500));
        const auto swept = steady_clock::now();
        std::optional<milliseconds> released;
        for (int step = 1; !released && steady_clock::now() - swept < std::chrono::seconds(2); ++step) {
            desktop_->circle_step(cx, cy, step);
            if (buttons() == 0) released = std::chrono::duration_cast<milliseconds>(steady_clock::now() - swept);
            std::this_thread::sleep_for(milliseconds(10));
        }
        desktop_->circle_step(cx, cy, 0);
        const bool reported = eventually([&] { return takeovers() > reported_before; }, 1000);
        viewer_.reset();
        if (!released || !reported) {
            ++missed;
            missed_tries += " " + std::to_string(try_number);
        } else if (*released > milliseconds(1000)) {
            ++late;
        }
        if (buttons() != 0) viewer_lets_go(100, 100);
    }
    RecordProperty("missed", missed);
    RecordProperty("released_late", late);
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries_per_batch << " (tries" << missed_tries << ")";
    EXPECT_EQ(late, 0) << late << " of " << tries_per_batch << " released after more than 1 s";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonOnAMonitorNotShared, batches);

class APersonsMoveAtAMonitorSwitch : public TwoMonitors, public ::testing::WithParamInterface<int> {};

// The sharing side switches the shared monitor in the middle of the
// person's quick move (200 pixels in 5 motions over 40 ms) on the right
// monitor, shared before or after the switch; the viewer asks for pictures
// every 100 ms: the person is reported.
TEST_P(APersonsMoveAtAMonitorSwitch, IsReported) {
    const int batch = GetParam();
    const std::pair<int, int> rests[2] = {{860, 240}, {1060, 240}};
    hand_rests_at(rests[0].first, rests[0].second);
    start(0);
    desktop_->move(rests[0].first + 1, rests[0].second);
    desktop_->move(rests[0].first, rests[0].second);
    int missed = 0;
    std::string missed_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        // No person active any more: the encoder said so at a request.
        const bool idle = eventually(
            [&] {
                feed(client_msg().request({0, 0, 640, 480}, 0));
                return eventually([&] { return !reported_active(); }, 200);
            },
            20000);
        ASSERT_TRUE(idle) << "the person stayed active";
        const long reported_before = takeovers();
        const int monitor = (try_number + 1) % 2;
        const auto [from_x, from_y] = desktop_->hand();
        const auto [to_x, to_y] = rests[(i + 1) % 2];
        // Motions at 0, 10, ... 40 ms; the switch right after the third.
        const auto moved = steady_clock::now();
        for (int m = 1; m <= 5; ++m) {
            std::this_thread::sleep_until(moved + milliseconds(10) * (m - 1));
            desktop_->move(from_x + (to_x - from_x) * m / 5, from_y + (to_y - from_y) * m / 5);
            if (m == 3) enc_->apply_settings(settings(monitor));
        }
        const bool reported = eventually(
            [&] {
                feed(client_msg().request({0, 0, 640, 480}, 0));
                return eventually([&] { return takeovers() > reported_before; }, 100);
            },
            2000);
        if (!reported) {
            ++missed;
            missed_tries += " " + std::to_string(try_number);
        }
    }
    RecordProperty("missed", missed);
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries_per_batch << " (tries" << missed_tries << ")";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonsMoveAtAMonitorSwitch, batches);

// ---- a nudge

class APersonsNudge : public PersonAtTheDesktop, public ::testing::WithParamInterface<bool> {};

// 20 nudges of the person's mouse, 30 pixels each within 250 ms (three
// motions 100 ms apart) and back, with 400 ms of rest between, while the
// viewer holds button 1 still or drags fast (10 pixels every 8 ms): no
// takeover, and the viewer's button stays down. The shared pointer then
// jumps between the viewer's places and the person's.
TEST_P(APersonsNudge, IsNoTakeover) {
    const bool drags_fast = GetParam();
    constexpr int rest_x = 400, rest_y = 350;
    hand_rests_at(rest_x, rest_y);
    start();
    desktop_->move(rest_x + 1, rest_y);
    desktop_->move(rest_x, rest_y);
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    if (drags_fast)
        viewer_ = std::make_unique<paced_viewer>(milliseconds(8), [&](int n) {
            const int step = n % 40;
            feed(client_msg().pointer(1, 100 + 10 * (step < 20 ? step : 40 - step), 100));
        });
    int samples_up = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(milliseconds(400));
        desktop_->glide(i % 2 == 0 ? rest_x + 30 : rest_x, rest_y, 3, milliseconds(200));
        samples_up += buttons() == 0;
    }
    std::this_thread::sleep_for(milliseconds(400));
    samples_up += buttons() == 0;
    const long nudge_takeovers = takeovers();
    viewer_.reset();
    RecordProperty("takeovers", static_cast<int>(nudge_takeovers));
    EXPECT_EQ(nudge_takeovers, 0) << "nudges read as a person taking over";
    EXPECT_EQ(samples_up, 0) << "the viewer's button was up at " << samples_up << " of 21 looks";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonsNudge, ::testing::Values(false, true), [](const auto& test) {
    return std::string(test.param ? "WhileTheViewerDragsFast" : "WhileTheViewerHoldsStill");
});

// ---- nothing else is a person

// Another client warps the pointer to the middle whenever button 1 is down
// and the pointer elsewhere, from before the session's first look, while the
// viewer drags for 10 s: no takeover, the button down at least 90% of the
// time. The person's sweep then ends the drag.
TEST_F(PersonAtTheDesktop, AnApplicationsWarpsAreNoPerson) {
    constexpr int mx = 320, my = 240;
    hand_rests_at(mx + 80, my);
    std::atomic<bool> warping{true};
    std::thread application([&] {
        std::unique_ptr<Display, display_closer> d(XOpenDisplay(desktop_->display().c_str()));
        if (!d) return;
        const Window root = DefaultRootWindow(d.get());
        while (warping) {
            Window r = 0, child = 0;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned int mask = 0;
            if (XQueryPointer(d.get(), root, &r, &child, &x, &y, &wx, &wy, &mask) && (mask & Button1Mask) &&
                (x != mx || y != my)) {
                XWarpPointer(d.get(), 0, root, 0, 0, 0, 0, mx, my);
                XSync(d.get(), False);
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    struct joiner {
        std::atomic<bool>& flag;
        std::thread& t;
        ~joiner() {
            flag = false;
            t.join();
        }
    } join_application{warping, application};
    start();
    // Button 1 held, moving back and forth along a row every 16 ms.
    viewer_ = std::make_unique<paced_viewer>(milliseconds(16), [&](int n) {
        const int step = n % 80;
        feed(client_msg().pointer(1, 20 + 3 * (step < 40 ? step : 80 - step), 40));
    });
    ASSERT_TRUE(eventually([&] { return buttons() == Button1Mask; })) << "the viewer's button never went down";
    int down = 0, up = 0;
    const auto drag_end = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < drag_end) {
        ++(buttons() == Button1Mask ? down : up);
        std::this_thread::sleep_for(milliseconds(8));
    }
    const long warp_takeovers = takeovers();
    RecordProperty("takeovers", static_cast<int>(warp_takeovers));
    RecordProperty("samples_down", down);
    RecordProperty("samples_up", up);
    EXPECT_EQ(warp_takeovers, 0) << "the warps read as a person";
    EXPECT_GE(down, 9 * (down + up) / 10) << down << " samples down, " << up << " up";

    bool released = false;
    const auto sweep_end = steady_clock::now() + std::chrono::seconds(3);
    for (int step = 1; !released && steady_clock::now() < sweep_end; ++step) {
        desktop_->circle_step(mx, my, step);
        released = buttons() == 0;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(released) << "the person's sweep left the viewer's button down";
}

// The viewer's own jumps of 300 pixels every 8 ms for 5 s, button 1 held:
// no takeover, the button down throughout.
TEST_F(PersonAtTheDesktop, TheViewersOwnJumpsAreNoPerson) {
    start();
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    viewer_ = std::make_unique<paced_viewer>(milliseconds(8),
                                             [&](int n) { feed(client_msg().pointer(1, n % 2 ? 400 : 100, 100)); });
    int up = 0;
    const auto end = steady_clock::now() + std::chrono::seconds(5);
    while (steady_clock::now() < end) {
        up += buttons() == 0;
        std::this_thread::sleep_for(milliseconds(8));
    }
    viewer_.reset();
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    EXPECT_EQ(takeovers(), 0) << "the viewer's jumps read as a person";
    EXPECT_EQ(up, 0) << "the viewer's button was up at " << up << " looks";
}

// Another client grabs the pointer confined to a 200 x 200 window, as
// applications that capture the pointer do, while the viewer drags across
// the whole screen for 10 s: the server keeps the pointer inside, away from
// where the viewer put it, and no takeover is reported.
TEST_F(PersonAtTheDesktop, AnApplicationsConfiningGrabIsNoPerson) {
    std::unique_ptr<Display, display_closer> app(XOpenDisplay(desktop_->display().c_str()));
    ASSERT_TRUE(app);
    const Window root = DefaultRootWindow(app.get());
    const Window box = XCreateSimpleWindow(app.get(), root, 220, 140, 200, 200, 0, 0, 0);
    XSelectInput(app.get(), box, StructureNotifyMask);
    XMapWindow(app.get(), box);
    XEvent ev;
    do XNextEvent(app.get(), &ev);
    while (ev.type != MapNotify);
    start();
    ASSERT_EQ(XGrabPointer(app.get(), box, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                           GrabModeAsync, GrabModeAsync, box, 0, CurrentTime),
              GrabSuccess);
    XSync(app.get(), False);
    viewer_ = std::make_unique<paced_viewer>(milliseconds(16), [&](int n) {
        const int step = n % 120;
        feed(client_msg().pointer(1, 20 + 10 * (step < 60 ? step : 120 - step), 240));
    });
    ASSERT_TRUE(eventually([&] { return buttons() == Button1Mask; })) << "the viewer's button never went down";
    int confined = 0;
    const auto end = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < end) {
        const auto [x, y] = pointer();
        confined += x >= 220 && x < 420 && y >= 140 && y < 340;
        std::this_thread::sleep_for(milliseconds(50));
    }
    viewer_.reset();
    XUngrabPointer(app.get(), CurrentTime);
    XSync(app.get(), False);
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    EXPECT_GT(confined, 0) << "the grab did not confine the pointer";
    EXPECT_EQ(takeovers(), 0) << "the confined pointer read as a person";
}

// Whether the output from offset on holds a desktop size rectangle of
// width x height.
bool desktop_size_sent(const std::string& out, size_t offset, int width, int height) {
    const char header[12] = {0, 0, 0, 0, static_cast<char>(width >> 8), static_cast<char>(width & 0xFF),
                             static_cast<char>(height >> 8), static_cast<char>(height & 0xFF), '\xFF', '\xFF',
                             '\xFF', '\x21'};
    return out.find(std::string(header, sizeof header), offset) != std::string::npos;
}

// 12 switches of the shared monitor with no person at the computer, each
// followed by a click at the same place of the monitor now shared: no
// takeover, and every click lands on that monitor, at that place.
TEST_F(TwoMonitors, MonitorSwitchesAreNoPerson) {
    test_support::record_observer observer(desktop_->display());
    ASSERT_TRUE(observer.running());
    start(0);
    int in_place = 0;
    for (int i = 0; i < 12; ++i) {
        const int monitor = (i + 1) % 2;
        SCOPED_TRACE("switch " + std::to_string(i) + " to monitor " + std::to_string(monitor));
        ASSERT_TRUE(switch_to(monitor));
        feed(client_msg().pointer(0, 100, 100).pointer(1, 100, 100).pointer(0, 100, 100));
        const auto seen = observed(observer, 2, milliseconds(100));
        const bool landed = seen == std::vector<std::string>{"button 1 down", "button 1 up"} &&
                            pointer() == std::pair{640 * monitor + 100, 100};
        in_place += landed;
        EXPECT_TRUE(landed) << seen.size() << " events; pointer at " << pointer().first << "," << pointer().second;
    }
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    RecordProperty("clicks_in_place", in_place);
    EXPECT_EQ(takeovers(), 0) << "switches read as a person";
}

// Six new screen sizes with no person at the computer, each followed, once
// the viewer was told the size, by a click: no takeover, and every click
// lands at its place.
TEST_F(PersonAtTheDesktop, ScreenSizeChangesAreNoPerson) {
    test_support::record_observer observer(desktop_->display());
    ASSERT_TRUE(observer.running());
    start();
    const std::pair<int, int> sizes[] = {{800, 600}, {1024, 768}, {640, 480}, {1024, 768}, {800, 600}, {640, 480}};
    int in_place = 0;
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const size_t before = output_size();
        ASSERT_TRUE(test_support::set_screen_size(probe_.get(), w, h));
        // The driver looks at the layout every few seconds.
        ASSERT_TRUE(eventually(
            [&] {
                feed(client_msg().request({0, 0, w, h}, 1));
                return eventually(
                    [&] { return desktop_size_sent(transport_->get(&recording_transport::out), before, w, h); }, 200);
            },
            20000))
            << "the viewer was not told the new size";
        feed(client_msg().pointer(0, 100, 100).pointer(1, 100, 100).pointer(0, 100, 100));
        const auto seen = observed(observer, 2, milliseconds(100));
        const bool landed =
            seen == std::vector<std::string>{"button 1 down", "button 1 up"} && pointer() == std::pair{100, 100};
        in_place += landed;
        EXPECT_TRUE(landed) << seen.size() << " events; pointer at " << pointer().first << "," << pointer().second;
    }
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    RecordProperty("clicks_in_place", in_place);
    EXPECT_EQ(takeovers(), 0) << "size changes read as a person";
}

} // namespace
