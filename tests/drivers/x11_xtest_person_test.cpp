// Other clients' XTest motion and the viewer's own, end to end through the
// encoder and the X11 driver on a private Xvfb (whose pointer moves only
// through XTest) or on the nested server of person_desktop.h: another
// client's quick sweep (a software KVM, an assistive pointer, a script) takes
// over from the viewer as a person's mouse does, its nudge does not; nothing
// the viewer's own injections make reads as a person, wherever the server
// puts the pointer, whoever holds the server and however many come at once,
// nor another client's nudge in the middle of such a backlog, which leaves
// the pointer where the viewer put it last; a person's sweep right after such
// a backlog counts, and a flick while the viewer floods the driver is
// reported within a second; a mouse that declares steps is read as steps even
// when its first steps leave the corner or the top edge, where places would
// explain them as well; a person's first report of a session counts; and no
// look finds nobody while the person moves on.

// Before Xlib: its macros clash with names in gtest.
#include "tests/drivers/x11_viewer_session.h"

#include "drivers/raw_motion_watch.h"
#include "tests/support/xephyr.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace x11_test;

long since_ms(steady_clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}


// Another client of the server, moving the shared pointer through XTest to
// places or by steps; every motion reaches the server before it returns.
class xtest_client {
public:
    explicit xtest_client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    bool ok() const { return d_ != nullptr; }
    Display* display() const { return d_.get(); }

    std::pair<int, int> pointer() const {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }
    void move_to(int x, int y, Atom then_stamp = None) const {
        XTestFakeMotionEvent(d_.get(), -1, x, y, CurrentTime);
        stamp(then_stamp);
        XSync(d_.get(), False);
    }
    void move_by(int dx, int dy, Atom then_stamp = None) const {
        XTestFakeRelativeMotionEvent(d_.get(), dx, dy, CurrentTime);
        stamp(then_stamp);
        XSync(d_.get(), False);
    }
    // An atom whose property change on the root window the server stamps
    // with its time.
    Atom stamp_atom() const { return XInternAtom(d_.get(), "REMOTE_TEST_STAMP", False); }
    // From where the pointer is now, (dx, dy) in `motions` equal motions
    // spread evenly over span, as places or as steps; with then_stamp, the
    // last motion is followed at once by a change of that property. Returns
    // the longest time between two motions reaching the server, as a busy
    // machine may stretch them.
    milliseconds glide(int dx, int dy, int motions, milliseconds span, bool steps, Atom then_stamp = None) const {
        const auto [x0, y0] = pointer();
        const auto start = steady_clock::now();
        steady_clock::time_point last;
        milliseconds longest{0};
        for (int i = 1; i <= motions; ++i) {
            if (i > 1) std::this_thread::sleep_until(start + span * (i - 1) / (motions - 1));
            const Atom stamp_now = i == motions ? then_stamp : None;
            if (steps)
                move_by(dx * i / motions - dx * (i - 1) / motions, dy * i / motions - dy * (i - 1) / motions,
                        stamp_now);
            else
                move_to(x0 + dx * i / motions, y0 + dy * i / motions, stamp_now);
            const auto now = steady_clock::now();
            if (i > 1) longest = std::max(longest, std::chrono::duration_cast<milliseconds>(now - last));
            last = now;
        }
        return longest;
    }

private:
    // Appends nothing: a change all the same, stamped when processed.
    void stamp(Atom a) const {
        if (a != None) XChangeProperty(d_.get(), DefaultRootWindow(d_.get()), a, XA_STRING, 8, PropModeAppend, nullptr, 0);
    }

    display_ptr d_;
};

// What the server stamps with its own time, for a client that selected the
// pointer's motions, button releases and property changes on the root
// window: how long the server took from one to the other does not depend on
// when the test's own thread gets its turn, which on a busy machine can come
// hundreds of ms late.
class server_times {
public:
    explicit server_times(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        XSelectInput(d_.get(), DefaultRootWindow(d_.get()), PointerMotionMask | ButtonReleaseMask | PropertyChangeMask);
        XSync(d_.get(), False);
    }
    bool ok() const { return d_ != nullptr; }
    // Drops what the server sent so far.
    void forget() { XSync(d_.get(), True); }
    // The server's milliseconds from the last event that `starts` until
    // button 1's first release since forget(), 0 when the release came
    // first; none when either has not come within ms.
    std::optional<long> until_release(const std::function<bool(const XEvent&)>& starts, milliseconds ms) {
        const auto end = steady_clock::now() + ms;
        std::optional<Time> from, released;
        for (;;) {
            while (XPending(d_.get()) > 0) {
                XEvent e;
                XNextEvent(d_.get(), &e);
                // The last start before the release, or the first after it.
                if (starts(e) && (!released || !from))
                    from = e.type == PropertyNotify ? e.xproperty.time : e.xmotion.time;
                else if (e.type == ButtonRelease && e.xbutton.button == Button1 && !released)
                    released = e.xbutton.time;
                if (from && released) {
                    // Server milliseconds wrap as unsigned 32-bit numbers.
                    const auto diff = static_cast<int32_t>(static_cast<uint32_t>(*released - *from));
                    return std::max<long>(diff, 0);
                }
            }
            if (steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

private:
    display_ptr d_;
};

// 20 tries of a case, in instances of 5 that run side by side: a try takes
// seconds, as the person stays active for three after each.
constexpr int tries_per_batch = 5;
const auto batches = ::testing::Range(0, 4);

std::string batch_name(const char* name, int batch) { return std::string(name) + "_Batch" + std::to_string(batch); }

// A plain Xvfb: every motion on it is XTest's, the viewer's or another
// client's.
class OnXvfb : public viewer_session {
protected:
    void SetUp() override {
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = std::make_unique<test_support::xvfb>(
            std::vector<std::string>{std::to_string(width_) + "x" + std::to_string(height_) + "x24"});
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        open(server_->display());
    }
    std::unique_ptr<test_support::xvfb> server_;
};

using OnTheNestedServer = nested_session;

pelk::refc_obj<kavu_linux::linux_x11_driver> make_driver() {
    return pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
}

// ---- another client's sweep

enum class viewer_does { holds_still, drags_fast, moves_every_300ms, moves_every_1s };

struct sweep_case {
    const char* name;
    bool steps;  // XTest motions by steps, else to places
    viewer_does viewer;
};

const sweep_case sweep_cases[] = {
    {"PlacesWhileTheViewerHoldsStill", false, viewer_does::holds_still},
    {"StepsWhileTheViewerHoldsStill", true, viewer_does::holds_still},
    {"PlacesWhileTheViewerDragsFast", false, viewer_does::drags_fast},
    {"StepsWhileTheViewerDragsFast", true, viewer_does::drags_fast},
    {"PlacesWhileTheViewerMovesEvery300ms", false, viewer_does::moves_every_300ms},
    {"StepsWhileTheViewerMovesEvery300ms", true, viewer_does::moves_every_300ms},
    {"PlacesWhileTheViewerMovesEvery1s", false, viewer_does::moves_every_1s},
    {"StepsWhileTheViewerMovesEvery1s", true, viewer_does::moves_every_1s},
};

void PrintTo(const sweep_case& c, std::ostream* os) { *os << c.name; }

class AnotherClientsSweep : public OnXvfb, public ::testing::WithParamInterface<std::tuple<sweep_case, int>> {};

// The viewer holds button 1 at (100, 100), still, dragging along its row
// every 8 ms, or moving 10 pixels every 300 ms or every second, asking for
// no pictures; another client moves the pointer 200 pixels down from where
// it is in 5 XTest motions over 40 ms. The encoder reports a local user and
// the viewer's button is up within 1 s of the sweep's last motion, as the
// server times them.
TEST_P(AnotherClientsSweep, IsAPersonTakingOver) {
    const auto& [c, batch] = GetParam();
    xtest_client other(server_->display());
    ASSERT_TRUE(other.ok());
    server_times times(server_->display());
    ASSERT_TRUE(times.ok());
    const Atom swept = other.stamp_atom();
    ASSERT_TRUE(start());
    int missed = 0, late = 0;
    std::string missed_tries, late_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        const long reported_before = takeovers();
        ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
        // The sweep comes between two of the viewer's events.
        milliseconds lead(500);
        const auto wiggle = [&](int n) { feed(client_msg().pointer(1, 100 + 10 * (n % 2), 100)); };
        switch (c.viewer) {
        case viewer_does::holds_still:
            break;
        case viewer_does::drags_fast:
            viewer_ = std::make_unique<paced_viewer>(milliseconds(8), [&](int n) {
                const int step = n % 40;
                feed(client_msg().pointer(1, 100 + 10 * (step < 20 ? step : 40 - step), 100));
            });
            break;
        case viewer_does::moves_every_300ms:
            viewer_ = std::make_unique<paced_viewer>(milliseconds(300), wiggle);
            lead = milliseconds(450);
            break;
        case viewer_does::moves_every_1s:
            viewer_ = std::make_unique<paced_viewer>(milliseconds(1000), wiggle);
            lead = milliseconds(1500);
            break;
        }
        std::this_thread::sleep_for(lead);
        // On the viewer's row, with room below for the sweep.
        ASSERT_EQ(other.pointer().second, 100);
        times.forget();
        const milliseconds gap = other.glide(0, 200, 5, milliseconds(40), c.steps, swept);
        const std::optional<long> release = times.until_release(
            [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.atom == swept; }, milliseconds(3000));
        const bool released = release.has_value();
        const long release_ms = release.value_or(0);
        const bool reported = eventually([&] { return takeovers() > reported_before; }, 1000);
        viewer_.reset();
        const std::string what = " " + std::to_string(try_number) + " (" +
                                 (released ? "released after " + std::to_string(release_ms) + " ms" : "not released") +
                                 (reported ? ", reported" : ", not reported") + ", motions up to " +
                                 std::to_string(gap.count()) + " ms apart)";
        if (!released || !reported) {
            ++missed;
            missed_tries += what;
        } else if (release_ms > 1000) {
            ++late;
            late_tries += what;
        }
        if (buttons() != 0) viewer_lets_go(100, 100);
    }
    RecordProperty("missed", missed);
    RecordProperty("released_late", late);
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries_per_batch << " (tries" << missed_tries << ")";
    EXPECT_EQ(late, 0) << late << " of " << tries_per_batch << " released after more than 1 s (tries" << late_tries
                       << ")";
}

INSTANTIATE_TEST_SUITE_P(XTest, AnotherClientsSweep, ::testing::Combine(::testing::ValuesIn(sweep_cases), batches),
                         [](const auto& test) {
                             return batch_name(std::get<0>(test.param).name, std::get<1>(test.param));
                         });

// ---- another client's nudge

struct nudge_case {
    const char* name;
    bool steps;
    bool viewer_drags;
};

const nudge_case nudge_cases[] = {
    {"PlacesWhileTheViewerHoldsStill", false, false},
    {"StepsWhileTheViewerHoldsStill", true, false},
    {"StepsWhileTheViewerDragsFast", true, true},
};

void PrintTo(const nudge_case& c, std::ostream* os) { *os << c.name; }

class AnotherClientsNudge : public OnXvfb, public ::testing::WithParamInterface<nudge_case> {};

// 20 nudges by another client, 30 pixels down or back up within 250 ms
// (three XTest motions of 10 pixels over 200 ms) from where the pointer is,
// with 400 ms of rest between, while the viewer holds button 1 still or
// drags fast along its row (10 pixels every 8 ms): no takeover, and the
// viewer's button stays down. Places are measured from where the pointer
// was, so they nudge only a still pointer.
TEST_P(AnotherClientsNudge, IsNoTakeover) {
    const nudge_case& c = GetParam();
    xtest_client other(server_->display());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(start());
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    if (c.viewer_drags)
        viewer_ = std::make_unique<paced_viewer>(milliseconds(8), [&](int n) {
            const int step = n % 40;
            feed(client_msg().pointer(1, 100 + 10 * (step < 20 ? step : 40 - step), 100));
        });
    int samples_up = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(milliseconds(400));
        other.glide(0, i % 2 == 0 ? 30 : -30, 3, milliseconds(200), c.steps);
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

INSTANTIATE_TEST_SUITE_P(XTest, AnotherClientsNudge, ::testing::ValuesIn(nudge_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the viewer's own moves

struct own_case {
    const char* name;
    milliseconds every;
    std::function<void(client_msg&, int)> moves;  // the n-th message, button 1 held
};

const own_case own_cases[] = {
    // 300 pixels there and back.
    {"Jumps", milliseconds(8), [](client_msg& m, int n) { m.pointer(1, n % 2 ? 400 : 100, 100); }},
    // 40 pixels a move, along a row and back.
    {"FastDrags", milliseconds(4),
     [](client_msg& m, int n) {
         const int step = n % 20;
         m.pointer(1, 100 + 40 * (step < 10 ? step : 20 - step), 200);
     }},
    // 64 moves of 5 pixels in one message, one way then the other.
    {"BurstsOf64Moves", milliseconds(50),
     [](client_msg& m, int n) {
         for (int k = 1; k <= 64; ++k) m.pointer(1, n % 2 ? 420 - 5 * k : 100 + 5 * k, 300);
     }},
};

void PrintTo(const own_case& c, std::ostream* os) { *os << c.name; }

class TheViewersOwnMoves : public OnXvfb, public ::testing::WithParamInterface<std::tuple<own_case, int>> {};

// Five tries of 1 s each of the viewer's moves, button 1 held: no takeover,
// and the button down at every look (one every 8 ms).
TEST_P(TheViewersOwnMoves, AreNoPerson) {
    const auto& [c, batch] = GetParam();
    ASSERT_TRUE(start());
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    viewer_ = std::make_unique<paced_viewer>(c.every, [&](int n) {
        client_msg m;
        c.moves(m, n);
        feed(m);
    });
    int tries_taken = 0, up = 0;
    for (int i = 0; i < tries_per_batch; ++i) {
        const long before = takeovers();
        const auto end = steady_clock::now() + std::chrono::seconds(1);
        while (steady_clock::now() < end) {
            up += buttons() == 0;
            std::this_thread::sleep_for(milliseconds(8));
        }
        tries_taken += takeovers() > before;
    }
    viewer_.reset();
    RecordProperty("tries_taken_over", tries_taken);
    EXPECT_EQ(tries_taken, 0) << "taken over in " << tries_taken << " of " << tries_per_batch << " tries";
    EXPECT_EQ(up, 0) << "the viewer's button was up at " << up << " looks";
}

INSTANTIATE_TEST_SUITE_P(Viewer, TheViewersOwnMoves, ::testing::Combine(::testing::ValuesIn(own_cases), batches),
                         [](const auto& test) {
                             return batch_name(std::get<0>(test.param).name, std::get<1>(test.param));
                         });

class TwoMonitorsOnXvfb : public OnXvfb {
protected:
    void SetUp() override {
        width_ = 2048;
        name_monitors();
        OnXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        monitors_ = std::make_unique<test_support::randr_monitors>(
            server_->display(), std::vector<test_support::randr_monitors::monitor>{{"LEFT", 0, 0, 1024, 768},
                                                                                  {"RIGHT", 1024, 0, 1024, 768}});
        ASSERT_TRUE(monitors_->ok());
    }
    std::unique_ptr<test_support::randr_monitors> monitors_;
};

// 20 switches of the shared monitor, one every 250 ms or so, while the
// viewer drags along a row of the shared one (every 16 ms), so that each
// switch moves the pointer 1024 pixels: no takeover, and the viewer's
// button is down on the new monitor after each.
TEST_F(TwoMonitorsOnXvfb, TheViewersMovesAcrossMonitorSwitchesAreNoPerson) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(switch_to(0));
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    viewer_ = std::make_unique<paced_viewer>(milliseconds(16), [&](int n) {
        const int step = n % 40;
        feed(client_msg().pointer(1, 100 + 10 * (step < 20 ? step : 40 - step), 100));
    });
    int held_after = 0;
    for (int i = 0; i < 20; ++i) {
        const int monitor = (i + 1) % 2;
        SCOPED_TRACE("switch " + std::to_string(i) + " to monitor " + std::to_string(monitor));
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(switch_to(monitor));
        held_after += eventually(
            [&] {
                Window root = 0, child = 0;
                int x = 0, y = 0, wx = 0, wy = 0;
                unsigned int mask = 0;
                XQueryPointer(probe_.get(), DefaultRootWindow(probe_.get()), &root, &child, &x, &y, &wx, &wy,
                              &mask);
                return (mask & Button1Mask) && (x >= 1024) == (monitor == 1);
            },
            2000);
    }
    viewer_.reset();
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    EXPECT_EQ(takeovers(), 0) << "the switches' moves read as a person";
    EXPECT_EQ(held_after, 20) << "the button was down on the new monitor after " << held_after << " of 20 switches";
}

// Another client grabs the server for 1 s in the middle of the viewer's
// fast drag (every 8 ms), five times: the viewer's moves wait and then come
// all at once; no takeover, and the button is down once the grab is over.
class AGrabbedServer : public OnXvfb, public ::testing::WithParamInterface<int> {};

TEST_P(AGrabbedServer, LeavesTheViewersMovesNoPerson) {
    xtest_client other(server_->display());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(start());
    ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
    viewer_ = std::make_unique<paced_viewer>(milliseconds(8), [&](int n) {
        const int step = n % 40;
        feed(client_msg().pointer(1, 100 + 10 * (step < 20 ? step : 40 - step), 100 + 5 * (step % 7)));
    });
    int tries_taken = 0, up_after = 0;
    for (int i = 0; i < tries_per_batch; ++i) {
        const long before = takeovers();
        std::this_thread::sleep_for(milliseconds(400));
        XGrabServer(other.display());
        XSync(other.display(), False);
        std::this_thread::sleep_for(milliseconds(1000));
        XUngrabServer(other.display());
        XSync(other.display(), False);
        std::this_thread::sleep_for(milliseconds(600));
        up_after += buttons() == 0;
        tries_taken += takeovers() > before;
    }
    viewer_.reset();
    RecordProperty("tries_taken_over", tries_taken);
    EXPECT_EQ(tries_taken, 0) << "taken over in " << tries_taken << " of " << tries_per_batch << " tries";
    EXPECT_EQ(up_after, 0) << "the viewer's button was up after " << up_after << " grabs";
}

INSTANTIATE_TEST_SUITE_P(Viewer, AGrabbedServer, batches);

class ScreenSizeChanges : public OnTheNestedServer, public ::testing::WithParamInterface<bool> {};

// The viewer drags near the right and bottom edges of a 1024 x 768 screen
// (every 8 ms) while the screen shrinks to 640 x 480 and grows back, 10
// times each. Without pictures the driver keeps the old layout and injects
// beyond the new edges, where the server clamps the pointer; with pictures
// (asked for every 100 ms) it learns the new one. Either way no takeover,
// and the button is down after every change.
TEST_P(ScreenSizeChanges, LeaveTheViewersMovesNoPerson) {
    const bool pictures = GetParam();
    ASSERT_TRUE(start());
    ASSERT_TRUE(viewer_holds_button(1000, 740)) << "the viewer's button never went down";
    viewer_ = std::make_unique<paced_viewer>(milliseconds(8), [&](int n) {
        const int step = n % 24;
        client_msg m;
        m.pointer(1, 900 + 10 * (step < 12 ? step : 24 - step), 700 + 5 * (step % 12));
        if (pictures && n % 12 == 0) m.request({0, 0, 1024, 768}, 1);
        feed(m);
    });
    int up_after = 0, clamped = 0;
    for (int i = 0; i < 20; ++i) {
        const auto [w, h] = i % 2 == 0 ? std::pair{640, 480} : std::pair{1024, 768};
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", change " + std::to_string(i));
        ASSERT_TRUE(test_support::set_screen_size(probe_.get(), w, h));
        std::this_thread::sleep_for(milliseconds(400));
        up_after += buttons() == 0;
        clamped += w == 640 && desktop_->nested_pointer() == std::pair{639, 479};
    }
    viewer_.reset();
    RecordProperty("takeovers", static_cast<int>(takeovers()));
    RecordProperty("clamped", clamped);
    if (!pictures) {
        EXPECT_GT(clamped, 0) << "the server never clamped the viewer's places";
    }
    EXPECT_EQ(takeovers(), 0) << "size changes under the viewer's drag read as a person";
    EXPECT_EQ(up_after, 0) << "the viewer's button was up after " << up_after << " of 20 changes";
}

INSTANTIATE_TEST_SUITE_P(Viewer, ScreenSizeChanges, ::testing::Values(false, true), [](const auto& test) {
    return std::string(test.param ? "WithPictures" : "WithoutPictures");
});

// ---- a backlog of the viewer's places

// A link that stalls while the viewer moves delivers its moves at once:
// more places than the driver keeps waiting for their motion.
struct backlog_case {
    int events;        // pointer events in one message, button 1 held
    int repeat_every;  // points before the path repeats; 0: no point twice
};

std::string backlog_name(const backlog_case& c) {
    return "Of" + std::to_string(c.events) +
           (c.repeat_every ? "RepeatingEvery" + std::to_string(c.repeat_every) : std::string("Distinct"));
}

void PrintTo(const backlog_case& c, std::ostream* os) { *os << backlog_name(c); }

// Point k of a backlog: around a circle of radius 200, repeat_every
// points to a round; or no point twice, each row's 800 pixels in strides of
// 337. Far apart, so that a few of the viewer's motions read as someone
// else's would be a sweep.
std::pair<int, int> backlog_point(const backlog_case& c, int k) {
    if (c.repeat_every == 0) return {100 + k * 337 % 800, 150 + k / 800};
    const double a = 2 * std::numbers::pi * (k % c.repeat_every) / c.repeat_every;
    return {512 + static_cast<int>(std::lround(200 * std::cos(a))),
            384 + static_cast<int>(std::lround(200 * std::sin(a)))};
}

client_msg& backlog(client_msg&& m, const backlog_case& c) {
    for (int k = 0; k < c.events; ++k) {
        const auto [x, y] = backlog_point(c, k);
        m.pointer(1, x, y);
    }
    return m;
}

// A place on no backlog's path.
constexpr std::pair<int, int> off_the_path{900, 700};

constexpr int backlog_tries = 3;

// Events in the message, and points before its path repeats.
class TheViewersBacklog : public OnXvfb, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Three tries: the viewer holds button 1 with nobody active, then sends
// the backlog in one message and a move off its path in the next. Once the
// server has that move, or a person was reported, a second more for the
// looks (one every 100 ms while the button is held): no takeover, and the
// button still down.
TEST_P(TheViewersBacklog, IsNoPerson) {
    const backlog_case c{std::get<0>(GetParam()), std::get<1>(GetParam())};
    ASSERT_TRUE(start());
    int tries_taken = 0, up_after = 0;
    for (int i = 0; i < backlog_tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        const long before = takeovers();
        feed(backlog(client_msg(), c));
        feed(client_msg().pointer(1, off_the_path.first, off_the_path.second));
        // A person reported keeps the rest of the viewer's input from the
        // desktop.
        ASSERT_TRUE(eventually([&] { return pointer() == off_the_path || takeovers() > before; }, 30000))
            << "the backlog did not reach the server";
        std::this_thread::sleep_for(milliseconds(1000));
        up_after += buttons() != Button1Mask;
        tries_taken += takeovers() > before;
    }
    RecordProperty("tries_taken_over", tries_taken);
    EXPECT_EQ(tries_taken, 0) << "taken over in " << tries_taken << " of " << backlog_tries << " tries";
    EXPECT_EQ(up_after, 0) << "the viewer's button was up after " << up_after << " of " << backlog_tries
                           << " tries";
}

INSTANTIATE_TEST_SUITE_P(Viewer, TheViewersBacklog,
                         ::testing::Combine(::testing::Values(5000, 8000, 20000), ::testing::Values(3, 8, 60, 0)),
                         [](const auto& test) {
                             return backlog_name({std::get<0>(test.param), std::get<1>(test.param)});
                         });

const backlog_case largest_backlogs[] = {{8000, 8}, {20000, 0}};

constexpr int sweep_after_backlog_tries = 3;

// The backlog, and whether another client's XTest sweeps rather than the
// nested server's own mouse.
class APersonsSweepAfterTheViewersBacklog : public OnTheNestedServer,
                                            public ::testing::WithParamInterface<std::tuple<backlog_case, bool>> {};

// Three tries: the viewer holds button 1 with nobody active and sends the
// backlog in one message; 5 ms later the person's mouse, or another
// client through XTest, sweeps 200 pixels in 5 motions over 40 ms, while
// the driver still sends the backlog on. The person is reported.
TEST_P(APersonsSweepAfterTheViewersBacklog, IsReported) {
    const auto& [c, by_xtest] = GetParam();
    const std::pair<int, int> rests[2] = {{600, 500}, {800, 500}};
    hand_rests_at(rests[0].first, rests[0].second);
    ASSERT_FALSE(HasFatalFailure());
    xtest_client other(desktop_->display());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(start());
    // The nested mouse reports places: a touch once the session runs
    // leaves where it rests known to whoever watches it.
    desktop_->move(rests[0].first + 1, rests[0].second);
    desktop_->move(rests[0].first, rests[0].second);
    int missed = 0;
    long slowest_ms = 0;
    std::string missed_tries;
    for (int i = 0; i < sweep_after_backlog_tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        const long before = takeovers();
        feed(backlog(client_msg(), c));
        std::this_thread::sleep_for(milliseconds(5));
        if (by_xtest) {
            // From wherever the backlog has the pointer, towards the
            // middle row.
            other.glide(0, other.pointer().second > 384 ? -200 : 200, 5, milliseconds(40), false);
        } else {
            const auto [to_x, to_y] = rests[(i + 1) % 2];
            desktop_->glide(to_x, to_y, 5, milliseconds(40));
        }
        const auto swept = steady_clock::now();
        // However long the backlog keeps the driver busy: the person is
        // told, not timed.
        if (eventually([&] { return takeovers() > before; }, 10000)) {
            slowest_ms = std::max(slowest_ms, since_ms(swept));
        } else {
            ++missed;
            missed_tries += " " + std::to_string(i);
        }
    }
    RecordProperty("missed", missed);
    RecordProperty("slowest_report_ms", static_cast<int>(slowest_ms));
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << sweep_after_backlog_tries << " (tries" << missed_tries
                         << ")";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonsSweepAfterTheViewersBacklog,
                         ::testing::Combine(::testing::ValuesIn(largest_backlogs), ::testing::Values(false, true)),
                         [](const auto& test) {
                             return backlog_name(std::get<0>(test.param)) +
                                    (std::get<1>(test.param) ? "_ByAnotherClientsXTest" : "_ByTheNestedMouse");
                         });

// ---- another client's nudge among the viewer's backlog

// Counts the pointer's motions the server processes, for a client that
// selected them and property changes on the root window of a server with
// no other window: where among the viewer's places another client's motion
// came.
class motion_count {
public:
    explicit motion_count(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        XSelectInput(d_.get(), DefaultRootWindow(d_.get()), PointerMotionMask | PropertyChangeMask);
        XSync(d_.get(), False);
    }
    bool ok() const { return d_ != nullptr; }
    // Drops what the server sent so far.
    void forget() { XSync(d_.get(), True); }
    // The motions since forget() before the one that the first change of
    // `stamp` follows; none when the change has not come within ms.
    std::optional<long> before_stamp(Atom stamp, milliseconds ms) {
        const auto end = steady_clock::now() + ms;
        long motions = 0;
        for (;;) {
            while (XPending(d_.get()) > 0) {
                XEvent e;
                XNextEvent(d_.get(), &e);
                if (e.type == MotionNotify) ++motions;
                if (e.type == PropertyNotify && e.xproperty.atom == stamp) return std::max<long>(motions - 1, 0);
            }
            if (steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

private:
    display_ptr d_;
};

// When another client's nudge comes: before the server processes any of
// the backlog's places, or 5 ms after the backlog was fed, wherever the
// driver then is.
enum class nudge_when { before_the_backlog, five_ms_in };

void PrintTo(nudge_when w, std::ostream* os) { *os << (w == nudge_when::before_the_backlog ? "before" : "5 ms in"); }

// Tries of a case in each of its two instances, which run side by side: 2,
// or REMOTE_NUDGE_TRIES (12, 24 a case, when run by hand).
int nudge_in_backlog_tries() {
    const char* tries = std::getenv("REMOTE_NUDGE_TRIES");
    const int n = tries ? std::atoi(tries) : 0;
    return n > 0 ? n : 2;
}

// Points before the backlog's path repeats (0: no point twice), the
// nudge's pixels, when it comes, and the batch.
class AnotherClientsNudgeInTheViewersBacklog
    : public OnXvfb,
      public ::testing::WithParamInterface<std::tuple<int, int, nudge_when, int>> {};

// The viewer holds button 1 with nobody active and sends 8,000 places in
// one message, then a move off their path in the next. Another client
// holds the server for a moment, before the server has any of the places or
// 5 ms after the message was fed, and moves the pointer through XTest from
// where it is to so many pixels right of it. Once the server has the
// viewer's last move, or a person was reported, a second more for the
// looks: no takeover, the button still down, and the pointer where the
// viewer put it last.
TEST_P(AnotherClientsNudgeInTheViewersBacklog, IsNoPerson) {
    const auto& [repeat_every, pixels, when, batch] = GetParam();
    const backlog_case c{8000, repeat_every};
    xtest_client other(server_->display());
    ASSERT_TRUE(other.ok());
    motion_count motions(server_->display());
    ASSERT_TRUE(motions.ok());
    const Atom nudged = other.stamp_atom();
    const auto hold_server = [&](bool hold) {
        if (hold)
            XGrabServer(other.display());
        else
            XUngrabServer(other.display());
        XSync(other.display(), False);
    };
    ASSERT_TRUE(start());
    int taken = 0, up_after = 0, elsewhere = 0;
    std::string bad_tries, nudged_after;
    const int tries = nudge_in_backlog_tries();
    for (int i = 0; i < tries; ++i) {
        const int try_number = batch * tries + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        // Once the server has this move, it has every message before.
        constexpr std::pair<int, int> ready{102, 100};
        feed(client_msg().pointer(1, ready.first, ready.second));
        ASSERT_TRUE(eventually([&] { return pointer() == ready; }, 20000)) << "the viewer's move did not come";
        const long before = takeovers();
        motions.forget();
        if (when == nudge_when::before_the_backlog) hold_server(true);
        feed(backlog(client_msg(), c));
        if (when == nudge_when::five_ms_in) {
            std::this_thread::sleep_for(milliseconds(5));
            hold_server(true);
        }
        // Held: nobody moves the pointer between the look and the nudge.
        const auto [x, y] = other.pointer();
        other.move_to(x + pixels, y, nudged);
        hold_server(false);
        feed(client_msg().pointer(1, off_the_path.first, off_the_path.second));
        const std::optional<long> after = motions.before_stamp(nudged, milliseconds(30000));
        ASSERT_TRUE(eventually([&] { return pointer() == off_the_path || takeovers() > before; }, 30000))
            << "the backlog did not reach the server";
        std::this_thread::sleep_for(milliseconds(1000));
        const bool took = takeovers() > before, up = buttons() != Button1Mask, moved = pointer() != off_the_path;
        taken += took;
        up_after += up;
        elsewhere += moved;
        const std::string at = after ? std::to_string(*after) : std::string("?");
        nudged_after += " " + at;
        if (took || up || moved)
            bad_tries += " " + std::to_string(try_number) + " (nudged after " + at + " of the places" +
                         (took ? ", taken over" : "") + (up ? ", button up" : "") +
                         (moved ? ", pointer elsewhere" : "") + ")";
        if (when == nudge_when::before_the_backlog) {
            EXPECT_EQ(after, 0L) << "the nudge did not come before the backlog";
        }
    }
    RecordProperty("nudged_after_places", nudged_after);
    RecordProperty("tries_taken_over", taken);
    EXPECT_EQ(taken, 0) << "taken over in " << taken << " of " << tries << " tries:" << bad_tries;
    EXPECT_EQ(up_after, 0) << "the viewer's button was up after " << up_after << " tries:" << bad_tries;
    EXPECT_EQ(elsewhere, 0) << "the pointer was not at the viewer's last place after " << elsewhere
                            << " tries:" << bad_tries;
}

std::string nudge_in_backlog_name(const std::tuple<int, int, nudge_when, int>& p) {
    const auto& [repeat_every, pixels, when, batch] = p;
    const std::string name = backlog_name({8000, repeat_every}) + "_Nudge" + std::to_string(pixels) + "px" +
                             (when == nudge_when::before_the_backlog ? "_BeforeItsFirstPlace" : "_5msIn");
    return batch_name(name.c_str(), batch);
}

INSTANTIATE_TEST_SUITE_P(
    Viewer, AnotherClientsNudgeInTheViewersBacklog,
    ::testing::Combine(::testing::Values(3, 8, 60, 0), ::testing::Values(1, 13),
                       ::testing::Values(nudge_when::before_the_backlog, nudge_when::five_ms_in),
                       ::testing::Range(0, 2)),
    [](const auto& test) { return nudge_in_backlog_name(test.param); });

class TheViewersLongestBacklog : public OnXvfb {};

// Three tries: the viewer holds button 1 with nobody active and sends
// 20,000 places in one message, no point twice. The pointer reaches the
// last of them, and a second later it is still there, the button down,
// with no takeover.
TEST_F(TheViewersLongestBacklog, LeavesThePointerAtItsLastPlace) {
    const backlog_case c{20000, 0};
    const std::pair<int, int> last = backlog_point(c, c.events - 1);
    ASSERT_TRUE(start());
    int taken = 0, up_after = 0, elsewhere = 0;
    for (int i = 0; i < backlog_tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        const long before = takeovers();
        feed(backlog(client_msg(), c));
        ASSERT_TRUE(eventually([&] { return pointer() == last || takeovers() > before; }, 30000))
            << "the backlog did not reach the server";
        std::this_thread::sleep_for(milliseconds(1000));
        taken += takeovers() > before;
        up_after += buttons() != Button1Mask;
        elsewhere += pointer() != last;
    }
    RecordProperty("tries_taken_over", taken);
    EXPECT_EQ(taken, 0) << "taken over in " << taken << " of " << backlog_tries << " tries";
    EXPECT_EQ(up_after, 0) << "the viewer's button was up after " << up_after << " tries";
    EXPECT_EQ(elsewhere, 0) << "the pointer was not at the backlog's last place after " << elsewhere << " tries";
}

// ---- a person while the viewer floods

// Place k of the viewer's flood: back and forth along 400 pixels of a row,
// a row lower every 800 places, over rows 100 to 109; the flicks go nowhere
// near it.
std::pair<int, int> flood_point(long k) {
    const int along = static_cast<int>(k % 800);
    return {100 + (along < 400 ? along : 800 - along), 100 + static_cast<int>(k / 800 % 10)};
}

constexpr int flood_places = 5000;       // in each message, button 1 held
constexpr milliseconds flood_every{10};  // between messages
constexpr milliseconds flood_lasts{5000};

// Tries of a flood case: 3, or REMOTE_FLOOD_TRIES (20 when run by hand).
int flood_tries() {
    const char* tries = std::getenv("REMOTE_FLOOD_TRIES");
    const int n = tries ? std::atoi(tries) : 0;
    return n > 0 ? n : 3;
}

// What the server stamps with its own time during a flood: the first
// change of another client's stamp property or the first motion of one
// device (XI2 names it), whichever the try makes, and button 1's first
// release. The viewer's own motions, hundreds of thousands a second, are
// not selected.
class flick_clock {
public:
    flick_clock(const std::string& display, Atom stamp, std::optional<int> device)
        : d_(XOpenDisplay(display.c_str())), stamp_(stamp), device_(device) {
        if (!d_) return;
        XSelectInput(d_.get(), DefaultRootWindow(d_.get()), ButtonReleaseMask | PropertyChangeMask);
        if (device_) {
            int event = 0, error = 0, major = 2, minor = 0;
            if (!XQueryExtension(d_.get(), "XInputExtension", &xi_, &event, &error) ||
                XIQueryVersion(d_.get(), &major, &minor) != Success) {
                d_.reset();
                return;
            }
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_Motion);
            XIEventMask mask{*device_, static_cast<int>(sizeof bits), bits};
            XISelectEvents(d_.get(), DefaultRootWindow(d_.get()), &mask, 1);
        }
        XSync(d_.get(), False);
    }
    bool ok() const { return d_ != nullptr; }

    // The slave pointer of that name.
    static std::optional<int> device_named(const std::string& display, const std::string& name) {
        display_ptr d(XOpenDisplay(display.c_str()));
        if (!d) return std::nullopt;
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(d.get(), XIAllDevices, &count);
        std::optional<int> id;
        for (int i = 0; i < count; ++i)
            if (info[i].use == XISlavePointer && name == info[i].name) id = info[i].deviceid;
        XIFreeDeviceInfo(info);
        return id;
    }

    // Drops what the server sent so far, one by one: an XI2 event thrown
    // away unread keeps the data its library gave it.
    void forget() {
        XSync(d_.get(), False);
        while (XPending(d_.get()) > 0) {
            XEvent e;
            XNextEvent(d_.get(), &e);
            if (e.type == GenericEvent && XGetEventData(d_.get(), &e.xcookie)) XFreeEventData(d_.get(), &e.xcookie);
        }
        started_.reset();
        released_.reset();
    }
    void read() {
        while (XPending(d_.get()) > 0) {
            XEvent e;
            XNextEvent(d_.get(), &e);
            if (e.type == PropertyNotify && e.xproperty.atom == stamp_ && !started_) {
                started_ = e.xproperty.time;
            } else if (e.type == ButtonRelease && e.xbutton.button == Button1 && !released_) {
                released_ = e.xbutton.time;
            } else if (e.type == GenericEvent && e.xcookie.extension == xi_ && XGetEventData(d_.get(), &e.xcookie)) {
                const auto* m = static_cast<const XIDeviceEvent*>(e.xcookie.data);
                if (e.xcookie.evtype == XI_Motion && m->deviceid == *device_ && !started_) started_ = m->time;
                XFreeEventData(d_.get(), &e.xcookie);
            }
        }
    }
    bool released() const { return released_.has_value(); }
    // Server milliseconds from the first flick's start to the release,
    // negative when the release came first; none until both came.
    std::optional<long> release_ms() const {
        if (!started_ || !released_) return std::nullopt;
        // Server milliseconds wrap as unsigned 32-bit numbers.
        return static_cast<int32_t>(static_cast<uint32_t>(*released_ - *started_));
    }

private:
    display_ptr d_;
    Atom stamp_;
    std::optional<int> device_;
    int xi_ = -1;
    std::optional<Time> started_, released_;
};

// A session of its own per try, on the nested server: its mouse is a
// person's, and a session ended drops the flood still queued.
class TheViewersFlood : public OnTheNestedServer {
protected:
    // A message every flood_every, each of flood_places further along the
    // path, until flood_lasts after now.
    void start_flood() {
        const auto began = steady_clock::now();
        viewer_ = std::make_unique<paced_viewer>(flood_every, [this, began](int n) {
            if (steady_clock::now() - began >= flood_lasts) return;
            client_msg m;
            for (int k = 0; k < flood_places; ++k) {
                const auto [x, y] = flood_point(static_cast<long>(n) * flood_places + k);
                m.pointer(1, x, y);
            }
            feed(m);
        });
    }
    void stop_flood() { viewer_.reset(); }
};

// Tries: the viewer holds button 1 with nobody active and floods for 5 s;
// nobody else moves. No takeover, and the button is not let go until a
// second after the flood.
TEST_F(TheViewersFlood, AloneIsNoPerson) {
    const int tries = flood_tries();
    flick_clock clock(desktop_->display(), None, std::nullopt);
    ASSERT_TRUE(clock.ok());
    int taken = 0, released = 0;
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        ASSERT_TRUE(start());
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        const long before = takeovers();
        clock.forget();
        start_flood();
        std::this_thread::sleep_for(flood_lasts);
        stop_flood();
        std::this_thread::sleep_for(milliseconds(1000));
        clock.read();
        taken += takeovers() > before;
        released += clock.released();
        end_session();
    }
    RecordProperty("tries", tries);
    RecordProperty("tries_taken_over", taken);
    EXPECT_EQ(taken, 0) << "taken over in " << taken << " of " << tries << " tries";
    EXPECT_EQ(released, 0) << "the viewer's button was let go in " << released << " of " << tries << " tries";
}

enum class flicker { another_clients_places, another_clients_steps, the_nested_mouse };

struct flick_case {
    const char* name;
    flicker who;
};

const flick_case flick_cases[] = {
    {"ByAnotherClientsXTestPlaces", flicker::another_clients_places},
    {"ByAnotherClientsXTestSteps", flicker::another_clients_steps},
    {"ByTheNestedMouse", flicker::the_nested_mouse},
};

void PrintTo(const flick_case& c, std::ostream* os) { *os << c.name; }

class APersonsFlickDuringTheViewersFlood : public TheViewersFlood,
                                           public ::testing::WithParamInterface<flick_case> {};

// Tries: the viewer holds button 1 with nobody active and floods for 5 s;
// from 0.5 s in, every 300 ms, the pointer is flicked 200 pixels in 5
// motions over 40 ms, by another client through XTest (to places or by
// steps, towards the middle row from where the flood has it) or by the
// nested server's own mouse (between two rests). The person is reported and
// the viewer's button is up within 1 s of the first flick's first motion,
// as the server times them; the try ends then.
TEST_P(APersonsFlickDuringTheViewersFlood, TakesOverWithin1s) {
    const flick_case& c = GetParam();
    const int tries = flood_tries();
    const std::pair<int, int> rests[2] = {{600, 500}, {800, 500}};
    xtest_client other(desktop_->display());
    ASSERT_TRUE(other.ok());
    const Atom flicked = other.stamp_atom();
    std::optional<int> mouse;
    if (c.who == flicker::the_nested_mouse) {
        mouse = flick_clock::device_named(desktop_->display(), "Xephyr virtual mouse");
        ASSERT_TRUE(mouse) << "the nested server lists no mouse of its own";
    }
    flick_clock clock(desktop_->display(), flicked, mouse);
    ASSERT_TRUE(clock.ok());
    const auto flick = [&](int k) {
        if (c.who == flicker::the_nested_mouse) {
            const auto [to_x, to_y] = rests[(k + 1) % 2];
            desktop_->glide(to_x, to_y, 5, milliseconds(40));
            return;
        }
        const auto [x0, y0] = other.pointer();
        const int dy = y0 > height_ / 2 ? -200 : 200;
        const auto begun = steady_clock::now();
        for (int m = 1; m <= 5; ++m) {
            std::this_thread::sleep_until(begun + milliseconds(10) * (m - 1));
            const Atom stamp = m == 1 ? flicked : None;
            if (c.who == flicker::another_clients_steps)
                other.move_by(0, dy / 5, stamp);
            else
                other.move_to(x0, y0 + dy * m / 5, stamp);
        }
    };
    int missed = 0, late = 0;
    long worst = 0;
    std::string times, bad_tries;
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        if (mouse) {
            hand_rests_at(rests[0].first, rests[0].second);
            ASSERT_FALSE(HasFatalFailure());
        }
        ASSERT_TRUE(start());
        if (mouse) {
            // The nested mouse reports places: a touch once the session
            // runs leaves where it rests known to whoever watches it.
            desktop_->move(rests[0].first + 1, rests[0].second);
            desktop_->move(rests[0].first, rests[0].second);
        }
        ASSERT_TRUE(viewer_holds_button_alone(100, 100)) << "the viewer's button never went down with nobody active";
        const long before = takeovers();
        clock.forget();
        const auto began = steady_clock::now();
        start_flood();
        for (int k = 0;; ++k) {
            const auto at = began + milliseconds(500) + milliseconds(300) * k;
            if (at >= began + flood_lasts) break;
            std::this_thread::sleep_until(at);
            flick(k);
            clock.read();
            // The rest of the flood is the viewer's no more.
            if (clock.released() && takeovers() > before) break;
        }
        stop_flood();
        // A release the last flicks made, or a late one.
        eventually(
            [&] {
                clock.read();
                return clock.release_ms().has_value();
            },
            1500);
        const std::optional<long> release_ms = clock.release_ms();
        const bool reported = eventually([&] { return takeovers() > before; }, 1000);
        const std::string what = release_ms ? std::to_string(*release_ms) : std::string("none");
        times += " " + what;
        if (!release_ms || *release_ms < 0 || !reported) {
            ++missed;
            bad_tries += " " + std::to_string(i) + " (" +
                         (!release_ms ? "not released" : *release_ms < 0 ? "released before the flick" : "released") +
                         (reported ? ", reported)" : ", not reported)");
        } else {
            worst = std::max(worst, *release_ms);
            if (*release_ms > 1000) {
                ++late;
                bad_tries += " " + std::to_string(i) + " (released after " + what + " ms)";
            }
        }
        end_session();
    }
    RecordProperty("tries", tries);
    RecordProperty("release_ms", times);
    RecordProperty("missed", missed);
    RecordProperty("released_late", late);
    RecordProperty("slowest_release_ms", static_cast<int>(worst));
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries << " (tries" << bad_tries << ")";
    EXPECT_EQ(late, 0) << late << " of " << tries << " released after more than 1 s (tries" << bad_tries << ")";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonsFlickDuringTheViewersFlood, ::testing::ValuesIn(flick_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the person's first move of a session

class APersonsFirstMove : public OnTheNestedServer, public ::testing::WithParamInterface<int> {};

// Each try is a session of its own, started with the person's hand at rest
// (not moved since): the viewer holds button 1, then the hand jumps 200
// pixels in one report. The person is reported and the button is up within
// 1 s of that motion, as the server times them.
TEST_P(APersonsFirstMove, AOneReportFlickIsReported) {
    const int batch = GetParam();
    const std::pair<int, int> rests[2] = {{250, 350}, {450, 350}};
    int missed = 0, late = 0;
    std::string missed_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        const auto [from_x, from_y] = rests[i % 2];
        const auto [to_x, to_y] = rests[(i + 1) % 2];
        hand_rests_at(from_x, from_y);
        ASSERT_FALSE(HasFatalFailure());
        server_times times(desktop_->display());
        ASSERT_TRUE(times.ok());
        ASSERT_TRUE(start());
        ASSERT_TRUE(viewer_holds_button(100, 100)) << "the viewer's button never went down";
        times.forget();
        desktop_->move(to_x, to_y);
        // Nothing else moves the nested pointer meanwhile: the motion there
        // is the hand's.
        const std::optional<long> release = times.until_release(
            [&](const XEvent& e) {
                return e.type == MotionNotify && e.xmotion.x_root == to_x && e.xmotion.y_root == to_y;
            },
            milliseconds(3000));
        const bool released = release.has_value();
        const long release_ms = release.value_or(0);
        const bool reported = eventually([&] { return takeovers() > 0; }, 1000);
        if (!released || !reported) {
            ++missed;
            missed_tries += " " + std::to_string(try_number);
        } else if (release_ms > 1000) {
            ++late;
        }
        if (buttons() != 0) viewer_lets_go(100, 100);
        end_session();
    }
    RecordProperty("missed", missed);
    RecordProperty("released_late", late);
    EXPECT_EQ(missed, 0) << "missed " << missed << " of " << tries_per_batch << " (tries" << missed_tries << ")";
    EXPECT_EQ(late, 0) << late << " of " << tries_per_batch << " released after more than 1 s";
}

INSTANTIATE_TEST_SUITE_P(Person, APersonsFirstMove, batches);

// ---- looks while the person moves on

class LooksDuringMotion : public OnTheNestedServer, public ::testing::WithParamInterface<int> {};

// The person circles the mouse (10 pixels every 10 ms) under a fresh
// driver; once a look says somebody, looks one after another for 2 s, as
// fast as they go, while the circling goes on: none says nobody.
TEST_P(LooksDuringMotion, NeverFindNobodyOnceThePersonMoves) {
    const int batch = GetParam();
    constexpr int cx = 320, cy = 240;
    hand_rests_at(cx + 80, cy);
    int tries_with_nobody = 0;
    long looks = 0, nobody = 0;
    std::string bad_tries;
    for (int i = 0; i < tries_per_batch; ++i) {
        const int try_number = batch * tries_per_batch + i;
        SCOPED_TRACE("try " + std::to_string(try_number));
        auto driver = make_driver();
        ASSERT_TRUE(driver->has_display());
        std::atomic<bool> circling{true};
        std::thread hand([&] {
            for (int step = 1; circling; ++step) {
                desktop_->circle_step(cx, cy, step);
                std::this_thread::sleep_for(milliseconds(10));
            }
            desktop_->circle_step(cx, cy, 0);
        });
        struct joiner {
            std::atomic<bool>& flag;
            std::thread& t;
            ~joiner() {
                flag = false;
                t.join();
            }
        } stop_hand{circling, hand};
        ASSERT_TRUE(eventually([&] { return driver->local_mouse_activity(); }, 5000)) << "the circling was not seen";
        long nobody_now = 0;
        const auto end = steady_clock::now() + std::chrono::seconds(2);
        while (steady_clock::now() < end) {
            ++looks;
            nobody_now += !driver->local_mouse_activity();
        }
        nobody += nobody_now;
        if (nobody_now > 0) {
            ++tries_with_nobody;
            bad_tries += " " + std::to_string(try_number);
        }
    }
    RecordProperty("looks", static_cast<int>(looks));
    RecordProperty("nobody", static_cast<int>(nobody));
    EXPECT_EQ(tries_with_nobody, 0) << nobody << " of " << looks << " looks said nobody, in tries" << bad_tries;
}

INSTANTIATE_TEST_SUITE_P(Person, LooksDuringMotion, batches);

// ---- a relative mouse from the corner or the top edge

// Watches started while it lives take the XTest pointer for a mouse that
// declares steps, so that XTest's steps play one.
class xtest_pointer_as_a_mouse {
public:
    xtest_pointer_as_a_mouse() : before_(kavu_linux::detail::xtest_pointer_as_a_mouse(true)) {}
    xtest_pointer_as_a_mouse(const xtest_pointer_as_a_mouse&) = delete;
    xtest_pointer_as_a_mouse& operator=(const xtest_pointer_as_a_mouse&) = delete;
    ~xtest_pointer_as_a_mouse() { kavu_linux::detail::xtest_pointer_as_a_mouse(before_); }

private:
    bool before_;
};

struct step_case {
    const char* name;
    std::pair<int, int> rest;  // where the mouse is when the driver starts
    std::pair<int, int> first;  // its first step, alone
    std::pair<int, int> then;   // each later step
    int steps;
    milliseconds apart;
    bool reported;
};

const step_case step_cases[] = {
    // Places would explain the first step as well.
    {"FirstStepFromTheCornerThenASweep", {0, 0}, {10, 10}, {10, 0}, 30, milliseconds(8), true},
    {"FirstStepDownFromTheTopEdgeThenASweep", {500, 0}, {0, 10}, {0, 10}, 30, milliseconds(8), true},
    // 30 pixels: no sweep, so not every motion of the mouse counts.
    {"SlowlyFromTheCorner", {0, 0}, {10, 0}, {10, 0}, 2, milliseconds(100), false},
};

void PrintTo(const step_case& c, std::ostream* os) { *os << c.name; }

class ARelativeMouse : public OnXvfb, public ::testing::WithParamInterface<step_case> {};

// 20 tries, each with a fresh driver started with the mouse at its rest: the
// first step alone, then after 100 ms the later steps. A sweep of 300
// pixels in 10 pixel steps 8 ms apart is reported; 30 pixels slowly is not.
TEST_P(ARelativeMouse, IsReadAsSteps) {
    const step_case& c = GetParam();
    const xtest_pointer_as_a_mouse as_a_mouse;
    xtest_client mouse(server_->display());
    ASSERT_TRUE(mouse.ok());
    int wrong = 0;
    std::string wrong_tries;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        mouse.move_to(c.rest.first, c.rest.second);
        ASSERT_EQ(mouse.pointer(), c.rest);
        auto driver = make_driver();
        ASSERT_TRUE(driver->has_display());
        mouse.move_by(c.first.first, c.first.second);
        std::this_thread::sleep_for(milliseconds(100));
        const auto start = steady_clock::now();
        for (int s = 1; s <= c.steps; ++s) {
            std::this_thread::sleep_until(start + c.apart * (s - 1));
            mouse.move_by(c.then.first, c.then.second);
        }
        const bool reported = eventually([&] { return driver->local_mouse_activity(); }, c.reported ? 2000 : 1000);
        if (reported != c.reported) {
            ++wrong;
            wrong_tries += " " + std::to_string(i);
        }
    }
    RecordProperty("wrong", wrong);
    EXPECT_EQ(wrong, 0) << (c.reported ? "not reported" : "reported") << " in " << wrong << " of 20 tries (tries"
                        << wrong_tries << ")";
}

INSTANTIATE_TEST_SUITE_P(XTest, ARelativeMouse, ::testing::ValuesIn(step_cases),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
