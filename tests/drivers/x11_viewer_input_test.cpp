// The viewer's keys and buttons on a private X server, through the encoder
// and the X11 driver, read back from the server: nothing the viewer held
// stays down once its input stops reaching the desktop.

// Before Xlib: its macros clash with names in gtest.
#include "tests/support/xvfb.h"

#include "drivers/linux_x11_driver.h"
#include "tests/KAVU/encoder_fixture.h"
#include "tests/drivers/x11_desktop.h"
#include "tests/support/log_capture.h"
#include "tests/support/selection_peer.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavu {
// The picture loop's state, on the encoder's task thread.
struct encoder_access {
    // An update is on its way: viewer input starts none of its own.
    static void update_due(encoder& e) { e.update_pending_ = true; }
};
} // namespace kavu

namespace {

using encoder_test::client_msg;
using encoder_test::eventually;
using encoder_test::recording_transport;
using x11_test::evidence;

constexpr uint32_t ctrl_l = 0xFFE3, shift_l = 0xFFE1, less = '<';

class x11_encoder final : public kavu::encoder {
public:
    explicit x11_encoder(const pelk::refc_obj<recording_transport>& t)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override {
        return pelk::make_refc<kavu_linux::linux_x11_driver>(scheduler());
    }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t index) override {
        return index == 1 ? pointer_board : pelk::refc_obj<kavu::whiteboard_driver>();
    }
    // With an update request open and nothing to send, the picture loop
    // looks again this much later than its own 50 ms.
    void waiting_for_update() override {
        const int later = idle_look_later_ms.load();
        if (later == 0) return encoder::waiting_for_update();
        ++idle_looks;
        kavu::encoder_access::update_due(*this);
        post([this] { encoder::waiting_for_update(); }, pelk::tick_ms() + later);
    }
    std::atomic<int> idle_look_later_ms{0};
    std::atomic<int> idle_looks{0};  // the picture loop found nothing to send

    // Set before start: the board the sharing side's whiteboard buttons go to.
    pelk::refc_obj<kavu::whiteboard_driver> pointer_board;
};

struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Runs with either evidence of a local user, which is played by another
// client's XTest motion: both count it.
class X11ViewerInput : public ::testing::TestWithParam<evidence> {
protected:
    void SetUp() override {
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = std::make_unique<test_support::xvfb>(std::vector<std::string>{screen_},
                                                       std::vector<std::string>{"+extension", "RECORD"});
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        env_ = std::make_unique<test_support::display_env>(server_->display());
        probe_.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(probe_);
        transport_ = pelk::make_refc<recording_transport>();
    }
    void TearDown() override {
        if (enc_) close();
    }

    // Starts a stream with the given control and waits for its first update.
    void start(bool control, pelk::refc_obj<kavu::whiteboard_driver> pointer_board = {}) {
        enc_ = pelk::make_refc<x11_encoder>(transport_);
        enc_->pointer_board = std::move(pointer_board);
        enc_->apply_settings(settings(control));
        enc_->start();
        ASSERT_TRUE(output_at_least(12));
        feed(client_msg().version("RFB 003.008\n"));
        ASSERT_TRUE(output_at_least(14));
        feed(client_msg().u8(1));
        ASSERT_TRUE(output_at_least(18));
        feed(client_msg().u8(1));
        ASSERT_TRUE(output_at_least(42));
        const std::string init = transport_->get(&recording_transport::out);
        const size_t name_len = (size_t(uint8_t(init[38])) << 24) | (size_t(uint8_t(init[39])) << 16) |
                                (size_t(uint8_t(init[40])) << 8) | uint8_t(init[41]);
        feed(client_msg().encodings({16}).request({0, 0, 320, 240}, 0));
        ASSERT_TRUE(output_at_least(42 + name_len + 4));
    }
    static kavu::encoder_settings settings(bool control) {
        kavu::encoder_settings s;
        s.control_keyboard = s.control_mouse = control;
        return s;
    }
    // 65,536 presses and releases of 'a', in 128 batches.
    void send_a_megabyte_of_keys() {
        for (int batch = 0; batch < 128; ++batch) {
            client_msg m;
            for (int i = 0; i < 512; ++i) m.key(true, 'a').key(false, 'a');
            feed(m);
        }
    }
    // Keys, pointer and the viewer's clipboard text.
    static kavu::encoder_settings paste_settings() {
        kavu::encoder_settings s = settings(true);
        s.control_clipboard = s.clipboard_accept = true;
        return s;
    }
    void feed(client_msg& m) {
        netbuf b = m.take();
        enc_->received(b);
    }
    bool output_at_least(size_t n) {
        return eventually([&] { return transport_->get(&recording_transport::out).size() >= n; });
    }
    void close() {
        enc_->close();
        EXPECT_TRUE(eventually([&] { return transport_->get(&recording_transport::closes) > 0; }));
        // The stop lets go of the driver after it reported closed: the X
        // connection must be closed before the server or the process ends.
        EXPECT_TRUE(eventually([&] { return enc_->ref_count() == 1; }));
        enc_.reset();
    }

    // The keycodes the server holds down, and its pointer buttons.
    std::vector<int> keys_down() {
        char map[32] = {};
        XQueryKeymap(probe_.get(), map);
        std::vector<int> down;
        for (int kc = 0; kc < 256; ++kc)
            if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
        return down;
    }
    unsigned int buttons() {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(probe_.get(), DefaultRootWindow(probe_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }
    // Where the server has the pointer.
    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(probe_.get(), DefaultRootWindow(probe_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    int keycode(KeySym keysym) { return XKeysymToKeycode(probe_.get(), keysym); }
    // Local users the encoder reported since the stream started (which it
    // reports as one).
    long takeovers() {
        const auto actives = transport_->get(&recording_transport::actives);
        return std::max<long>(std::count(actives.begin(), actives.end(), true) - 1, 0);
    }
    // What the observer saw: at least count events and the event `until`
    // when given (waiting up to 10 s), then whatever follows within settle.
    // The server hands recorded events on only when it has output for some
    // client: a round trip of the probe makes sure it has. The observer's
    // thread may get its turn late on a busy machine, so an event the test
    // needs is waited for, not expected within the settling time.
    std::vector<std::string> observed(test_support::record_observer& observer, size_t count,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(300),
                                      const std::string& until = {}) {
        std::vector<std::string> seen;
        const auto poll = [&](std::chrono::milliseconds wait) {
            XSync(probe_.get(), False);
            for (auto& e : observer.take_all(wait)) seen.push_back(std::move(e));
        };
        const auto missing = [&] {
            return seen.size() < count || (!until.empty() && std::find(seen.begin(), seen.end(), until) == seen.end());
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (missing() && std::chrono::steady_clock::now() < end) poll(std::chrono::milliseconds(10));
        poll(settle);
        poll(std::chrono::milliseconds(0));
        return seen;
    }

    // Another client grabs the server for 3 s, in which the driver is stuck
    // in a round trip; the sharing side withdraws control or closes the
    // stream, which returns at once, and the grabbing client presses a marker
    // key. after: what the server processed from the marker on.
    void withdraw_during_a_grab(test_support::record_observer& observer, bool close_stream,
                                std::vector<std::string>& after);

    x11_test::evidence_scope evidence_{GetParam()};
    std::string screen_ = "320x240x24";
    std::unique_ptr<test_support::xvfb> server_;
    std::unique_ptr<test_support::display_env> env_;
    std::unique_ptr<Display, display_closer> probe_;
    pelk::refc_obj<recording_transport> transport_;
    pelk::refc_obj<x11_encoder> enc_;
};

TEST_P(X11ViewerInput, WithdrawingControlReleasesHeldCtrlAndButton1) {
    start(true);
    // The viewer keeps an update request outstanding, as viewers do.
    feed(client_msg().key(true, ctrl_l).pointer(1, 10, 10).request({0, 0, 320, 240}, 1));
    ASSERT_TRUE(eventually([&] { return keys_down() == std::vector<int>{keycode(XK_Control_L)} && buttons() == Button1Mask; }))
        << keys_down().size() << " keys, buttons " << buttons();

    enc_->apply_settings(settings(false));
    feed(client_msg().key(false, ctrl_l).pointer(0, 10, 10).request({0, 0, 320, 240}, 1));
    EXPECT_TRUE(eventually([&] { return keys_down().empty() && buttons() == 0; }))
        << keys_down().size() << " keys, buttons " << buttons();
}

// The viewer has sent a megabyte of key events, and the driver is typing
// them, when the sharing side withdraws control or closes the stream: of
// the presses queued, none reaches the server after the call returned but
// the one the driver had already handed to its connection (the call does
// not wait for the server to take it). A marker key pressed from another
// client after the return splits what the server saw into before and
// after, however fast the driver types.
TEST_P(X11ViewerInput, NoQueuedKeyPressReachesTheServerAfterWithdrawalOrClose) {
    for (const bool close_stream : {false, true}) {
        SCOPED_TRACE(close_stream ? "close" : "withdrawal");
        test_support::record_observer observer(server_->display());
        ASSERT_TRUE(observer.running());
        start(true);
        send_a_megabyte_of_keys();
        std::vector<std::string> seen = observer.take(1, std::chrono::seconds(30));
        ASSERT_FALSE(seen.empty()) << "no key reached the server";

        const auto asked = std::chrono::steady_clock::now();
        if (close_stream)
            enc_->close();
        else
            enc_->apply_settings(settings(false));
        const int marker = keycode(XK_z);
        XTestFakeKeyEvent(probe_.get(), static_cast<unsigned int>(marker), True, 0);
        XTestFakeKeyEvent(probe_.get(), static_cast<unsigned int>(marker), False, 0);
        XSync(probe_.get(), False);
        if (close_stream) {
            EXPECT_TRUE(eventually([&] { return transport_->get(&recording_transport::closes) > 0; }));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        }

        for (auto& later : observer.take_all(std::chrono::milliseconds(500))) seen.push_back(later);
        const std::string marker_down = "key " + std::to_string(marker) + " down";
        const std::string press = "key " + std::to_string(keycode(XK_a)) + " down";
        const auto at = std::find(seen.begin(), seen.end(), marker_down);
        ASSERT_NE(at, seen.end()) << "the marker was not seen";
        EXPECT_LE(std::count(at, seen.end(), press), 1) << "presses after the call returned";
        EXPECT_TRUE(eventually([&] { return keys_down().empty(); })) << keys_down().size() << " keys down";
        if (enc_) close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// Holds the server grabbed from another client for a while: the X server
// then serves that client alone. It can still press a marker key, which the
// server processes at once, during the grab.
class server_grab {
public:
    server_grab(const std::string& display, std::chrono::milliseconds length) {
        thread_ = std::thread([this, display, length] {
            Display* d = XOpenDisplay(display.c_str());
            if (!d) return;
            XGrabServer(d);
            XSync(d, False);
            const auto end = std::chrono::steady_clock::now() + length;
            std::unique_lock lock(mutex_);
            grabbed_ = true;
            changed_.notify_all();
            bool marked = false;
            while (changed_.wait_until(lock, end, [&] { return marker_ != 0 && !marked; })) {
                const unsigned int keycode = static_cast<unsigned int>(marker_);
                lock.unlock();
                XTestFakeKeyEvent(d, keycode, True, 0);
                XTestFakeKeyEvent(d, keycode, False, 0);
                XSync(d, False);
                lock.lock();
                marked = true;
            }
            lock.unlock();
            XUngrabServer(d);
            XSync(d, False);
            XCloseDisplay(d);
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return grabbed_; });
    }
    server_grab(const server_grab&) = delete;
    server_grab& operator=(const server_grab&) = delete;
    ~server_grab() { wait_end(); }

    bool grabbed() {
        std::lock_guard lock(mutex_);
        return grabbed_;
    }
    // Pressed and released from the grabbing client.
    void press_marker(int keycode) {
        std::lock_guard lock(mutex_);
        marker_ = keycode;
        changed_.notify_all();
    }
    void wait_end() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool grabbed_ = false;  // guarded by mutex_
    int marker_ = 0;        // guarded by mutex_
};

void X11ViewerInput::withdraw_during_a_grab(test_support::record_observer& observer, bool close_stream,
                                            std::vector<std::string>& after) {
    const int marker = keycode(XK_z);
    server_grab grab(server_->display(), std::chrono::seconds(3));
    ASSERT_TRUE(grab.grabbed());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    if (close_stream)
        enc_->close();
    else
        enc_->apply_settings(settings(false));
    const auto took = std::chrono::steady_clock::now() - asked;
    grab.press_marker(marker);
    // Waiting for the grab would take its whole 3 s; half of it leaves a
    // busy machine room and still tells the two apart.
    EXPECT_LT(took, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    grab.wait_end();

    const std::string marker_down = "key " + std::to_string(marker) + " down";
    std::vector<std::string> seen = observed(observer, 0, std::chrono::milliseconds(500), marker_down);
    const auto at = std::find(seen.begin(), seen.end(), marker_down);
    ASSERT_NE(at, seen.end()) << "the marker was not seen";
    after.assign(at, seen.end());
}

// The sharing side withdraws mouse control or all control, or the local user
// takes over, while the viewer holds button 1 and has no update request
// open: the button is up on the server at once, not at the viewer's next
// request.
TEST_P(X11ViewerInput, AButtonTheSharingSideReleasesIsUpAtOnce) {
    enum class cause { mouse_withdrawn, all_withdrawn, local_user };
    const std::pair<const char*, cause> cases[] = {
        {"mouse control withdrawn", cause::mouse_withdrawn},
        {"all control withdrawn", cause::all_withdrawn},
        {"the local user takes over", cause::local_user},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        start(true);
        // A full request is answered at once, so none stays open.
        const size_t before = transport_->get(&recording_transport::out).size();
        feed(client_msg().pointer(1, 10, 10).request({0, 0, 320, 240}, 0));
        ASSERT_TRUE(eventually([&] { return buttons() == Button1Mask; })) << "buttons " << buttons();
        ASSERT_TRUE(output_at_least(before + 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        if (c == cause::mouse_withdrawn) {
            auto s = settings(true);
            s.control_mouse = false;
            enc_->apply_settings(s);
        } else if (c == cause::all_withdrawn) {
            enc_->apply_settings(settings(false));
        } else {
            // The local user sweeps the pointer away and keeps moving it;
            // the viewer's next event lets the encoder see it.
            XTestFakeMotionEvent(probe_.get(), -1, 300, 230, 0);
            XSync(probe_.get(), False);
            feed(client_msg().pointer(1, 10, 10));
            for (int i = 0; i < 250 && buttons() != 0; ++i) {
                XTestFakeMotionEvent(probe_.get(), -1, 300 - i % 40, 230, 0);
                XSync(probe_.get(), False);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_TRUE(eventually([&] { return buttons() == 0; })) << "buttons " << buttons();
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// The viewer moves the pointer twice in a burst and stops; another client
// watches the server's pointer. The last move gets there on its own, with an
// update request open and without one: nothing else talks to the server
// meanwhile, as the picture loop, once idle, looks again only after 60 s and
// no button is held, so a move left for the next round trip never shows.
TEST_P(X11ViewerInput, TheViewersLastMoveReachesTheServerWhenItStops) {
    for (const bool request_open : {true, false}) {
        SCOPED_TRACE(request_open ? "an update request open" : "no update request open");
        start(true);
        if (request_open) {
            enc_->idle_look_later_ms = 60000;
            // Open from now on, once a grab found nothing to send for it:
            // the loop's grab is over before the first move.
            for (int k = 0; k < 5 && enc_->idle_looks.load() == 0; ++k) {
                const size_t before = transport_->get(&recording_transport::out).size();
                feed(client_msg().request({0, 0, 320, 240}, 1));
                eventually([&] {
                    return enc_->idle_looks.load() > 0 || transport_->get(&recording_transport::out).size() > before;
                });
            }
            ASSERT_GT(enc_->idle_looks.load(), 0) << "every request was answered";
        }
        std::chrono::steady_clock::duration worst{};
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int x = 20 + 25 * i;
            feed(client_msg().pointer(0, x, 50).pointer(0, x + 7, 60));
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(eventually([&] { return pointer() == std::pair{x + 7, 60}; }))
                << "the last move of try " << i << " did not reach the server";
            worst = std::max(worst, std::chrono::steady_clock::now() - sent);
        }
        if (request_open) {
            EXPECT_EQ(enc_->idle_looks.load(), 1) << "the picture loop looked meanwhile";
        }
        const auto worst_us = std::chrono::duration_cast<std::chrono::microseconds>(worst).count();
        RecordProperty(request_open ? "worst_us_request_open" : "worst_us_no_request", static_cast<int>(worst_us));
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// A viewer holds button 1 and sends an event every 300 ms or every second,
// with no picture flow, while the local user sweeps the pointer for 3 s:
// the sweep is seen and the button released well before the viewer's next
// event could show it.
TEST_P(X11ViewerInput, ALocalSweepReleasesTheViewersButtonWhateverThePaceOfItsEvents) {
    for (const int every_ms : {300, 1000}) {
        SCOPED_TRACE(every_ms);
        start(true);
        feed(client_msg().pointer(1, 10, 10).request({0, 0, 320, 240}, 0));
        ASSERT_TRUE(eventually([&] { return buttons() == Button1Mask; })) << "buttons " << buttons();

        std::mutex m;
        std::condition_variable cv;
        bool sweeping = true;  // guarded by m
        std::thread viewer([&] {
            std::unique_lock lock(m);
            while (!cv.wait_for(lock, std::chrono::milliseconds(every_ms), [&] { return !sweeping; })) {
                lock.unlock();
                client_msg held;
                held.pointer(1, 10, 10);
                netbuf b = held.take();
                enc_->received(b);
                lock.lock();
            }
        });
        // A circle of radius 80 at 1000 pixels a second, from 50 ms in.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start_at = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::duration> released;
        for (int step = 0; std::chrono::steady_clock::now() - start_at < std::chrono::seconds(3); ++step) {
            const double a = step * 0.125;
            XTestFakeMotionEvent(probe_.get(), -1, 160 + static_cast<int>(80 * std::cos(a)),
                                 120 + static_cast<int>(80 * std::sin(a)), 0);
            XSync(probe_.get(), False);
            if (!released && buttons() == 0) released = std::chrono::steady_clock::now() - start_at;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard lock(m);
            sweeping = false;
        }
        cv.notify_all();
        viewer.join();
        ASSERT_TRUE(released) << "the button stayed down through the sweep";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*released).count();
        RecordProperty("released_after_ms_" + std::to_string(every_ms), static_cast<int>(ms));
        EXPECT_LT(ms, 700);
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// Another client keeps the pointer in the middle of the screen, warping it
// back whenever it finds it elsewhere, as applications that capture the
// pointer do, while the viewer drags for 10 s: the drag holds. A local user
// who then sweeps the pointer around the middle still ends it.
TEST_P(X11ViewerInput, AnApplicationWarpingThePointerDoesNotEndTheViewersDrag) {
    start(true);
    std::atomic<bool> warping{true}, dragging{true};
    std::thread application([&] {
        std::unique_ptr<Display, display_closer> d(XOpenDisplay(server_->display().c_str()));
        if (!d) return;
        const Window root = DefaultRootWindow(d.get());
        while (warping) {
            Window r = 0, child = 0;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned int mask = 0;
            if (XQueryPointer(d.get(), root, &r, &child, &x, &y, &wx, &wy, &mask) && (x != 160 || y != 120)) {
                XWarpPointer(d.get(), 0, root, 0, 0, 0, 0, 160, 120);
                XSync(d.get(), False);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Button 1 held, moving back and forth along a row every 16 ms.
    std::thread viewer([&] {
        for (int i = 0; dragging; ++i) {
            const int step = i % 80;
            client_msg m;
            m.pointer(1, 20 + 3 * (step < 40 ? step : 80 - step), 40);
            netbuf b = m.take();
            enc_->received(b);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    const auto stop = [&] {
        warping = dragging = false;
        viewer.join();
        application.join();
    };
    if (!eventually([&] { return buttons() == Button1Mask; })) {
        stop();
        FAIL() << "the viewer's button never went down";
    }

    int down = 0, up = 0;
    const auto drag_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < drag_end) {
        ++(buttons() == Button1Mask ? down : up);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    const long warp_takeovers = takeovers();
    RecordProperty("samples_down", down);
    RecordProperty("samples_up", up);

    // A circle of radius 80 around the middle at about 1000 pixels a second.
    bool released = false;
    const auto sweep_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int step = 0; !released && std::chrono::steady_clock::now() < sweep_end; ++step) {
        const double a = step * 0.125;
        XTestFakeMotionEvent(probe_.get(), -1, 160 + static_cast<int>(80 * std::cos(a)),
                             120 + static_cast<int>(80 * std::sin(a)), 0);
        XSync(probe_.get(), False);
        released = buttons() == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    EXPECT_GE(down, 9 * (down + up) / 10) << down << " samples down, " << up << " up";
    EXPECT_EQ(warp_takeovers, 0) << "the warps read as a local user";
    EXPECT_TRUE(released) << "the local sweep left the viewer's button down";
}

// A 2560 x 720 screen shown as two monitors side by side, 1280 x 720 each.
class X11ViewerMonitors : public X11ViewerInput {
protected:
    X11ViewerMonitors() { screen_ = "2560x720x24"; }
    ~X11ViewerMonitors() override { kavu::detail::set_platform_monitor_names(old_names_); }
    void SetUp() override {
        // The encoder picks monitors by the names the drivers list.
        old_names_ = kavu::detail::set_platform_monitor_names([] {
            std::vector<kavu::monitor_description> listed;
            kavu_linux::get_monitors(listed);
            std::vector<std::string> names;
            for (const auto& m : listed) names.push_back(m.name);
            return names;
        });
        X11ViewerInput::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        monitors_ = std::make_unique<test_support::randr_monitors>(
            server_->display(),
            std::vector<test_support::randr_monitors::monitor>{{"LEFT", 0, 0, 1280, 720}, {"RIGHT", 1280, 0, 1280, 720}});
        ASSERT_TRUE(monitors_->ok());
    }
    // The sharing side shares that monitor from now on.
    void share(int monitor) {
        auto s = settings(true);
        s.select_monitor = monitor;
        enc_->apply_settings(s);
    }
    std::unique_ptr<test_support::randr_monitors> monitors_;
    kavu::detail::monitor_names_fn old_names_ = nullptr;
};

// The sharing side switches the shared monitor 12 times with no local user,
// and after each switch the viewer clicks at the same place of the monitor
// now shared: no switch reads as a local takeover, and every click lands on
// that monitor, at that place.
TEST_P(X11ViewerMonitors, SwitchingTheSharedMonitorIsNoLocalTakeover) {
    test_support::record_observer observer(server_->display());
    ASSERT_TRUE(observer.running());
    start(true);
    for (int i = 0; i < 12; ++i) {
        const int monitor = i % 2;
        SCOPED_TRACE("switch " + std::to_string(i) + " to monitor " + std::to_string(monitor));
        auto s = settings(true);
        s.select_monitor = monitor;
        enc_->apply_settings(s);
        // The answer comes from a grab of the new monitor.
        const size_t before = transport_->get(&recording_transport::out).size();
        feed(client_msg().request({0, 0, 1280, 720}, 0));
        ASSERT_TRUE(output_at_least(before + 4));
        feed(client_msg().pointer(0, 100, 100).pointer(1, 100, 100).pointer(0, 100, 100));
        EXPECT_EQ(observed(observer, 2, std::chrono::milliseconds(100)),
                  (std::vector<std::string>{"button 1 down", "button 1 up"}));
        EXPECT_EQ(pointer(), (std::pair{1280 * monitor + 100, 100}));
    }
    EXPECT_EQ(takeovers(), 0) << "switches read as a local takeover";
}

// The viewer clicks right after each of 12 switches of the shared monitor,
// before a picture of the new monitor was grabbed: the click lands on the
// monitor now shared, at its place, never on the one no longer shared. The
// viewer keeps asking for pictures, as viewers do, or asks for none (the
// next grab then never comes); the monitors are of equal and of different
// sizes.
TEST_P(X11ViewerMonitors, AClickRightAfterASwitchLandsOnTheMonitorNowShared) {
    using layout = std::vector<test_support::randr_monitors::monitor>;
    const struct {
        const char* name;
        layout monitors;
    } layouts[] = {
        {"equal", {{"LEFT", 0, 0, 1280, 720}, {"RIGHT", 1280, 0, 1280, 720}}},
        {"different", {{"LEFT", 0, 0, 1280, 720}, {"RIGHT", 1280, 0, 800, 600}}},
    };
    for (const auto& l : layouts) {
        for (const bool asking : {true, false}) {
            SCOPED_TRACE(std::string(l.name) + (asking ? ", pictures asked for" : ", no picture asked for"));
            monitors_.reset();
            monitors_ = std::make_unique<test_support::randr_monitors>(server_->display(), l.monitors);
            ASSERT_TRUE(monitors_->ok());
            test_support::record_observer observer(server_->display());
            ASSERT_TRUE(observer.running());
            start(true);
            std::atomic<bool> viewer_asks{asking};
            std::thread viewer([&] {
                while (viewer_asks) {
                    client_msg m;
                    m.request({0, 0, 1280, 720}, 1);
                    netbuf b = m.take();
                    enc_->received(b);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            for (int i = 0; i < 12; ++i) {
                const auto& m = l.monitors[static_cast<size_t>(i % 2)];
                SCOPED_TRACE("switch " + std::to_string(i) + " to " + m.name);
                share(i % 2);
                feed(client_msg().pointer(0, 100, 100).pointer(1, 100, 100).pointer(0, 100, 100));
                EXPECT_EQ(observed(observer, 2, std::chrono::milliseconds(100)),
                          (std::vector<std::string>{"button 1 down", "button 1 up"}));
                EXPECT_EQ(pointer(), (std::pair{m.x + 100, m.y + 100}));
            }
            viewer_asks = false;
            viewer.join();
            EXPECT_EQ(takeovers(), 0) << "switches read as a local takeover";
            close();
            transport_ = pelk::make_refc<recording_transport>();
        }
    }
}

// Another client holds the server grabbed for 3 s while the viewer types:
// withdrawing control and closing the stream each return at once, and of
// the presses queued behind them none reaches the server when the grab
// ends (only the one the driver had handed over before may).
TEST_P(X11ViewerInput, WithdrawalAndCloseDoNotWaitForAServerGrab) {
    for (const bool close_stream : {false, true}) {
        SCOPED_TRACE(close_stream ? "close" : "withdrawal");
        test_support::record_observer observer(server_->display());
        ASSERT_TRUE(observer.running());
        start(true);
        send_a_megabyte_of_keys();
        ASSERT_FALSE(observer.take(1, std::chrono::seconds(30)).empty()) << "no key reached the server";
        const std::string press = "key " + std::to_string(keycode(XK_a)) + " down";
        std::vector<std::string> after;
        ASSERT_NO_FATAL_FAILURE(withdraw_during_a_grab(observer, close_stream, after));
        EXPECT_LE(std::count(after.begin(), after.end(), press), 1) << "presses after the call returned";
        if (close_stream) {
            EXPECT_TRUE(eventually([&] { return transport_->get(&recording_transport::closes) > 0; }));
        }
        EXPECT_TRUE(eventually([&] { return keys_down().empty(); })) << keys_down().size() << " keys down";
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// The same with a megabyte of pointer events queued: moves all over the
// screen, a click every 256. The withdrawal and close return at once; of the
// queued events no click reaches the server after the grab, only the one
// button change the driver may have handed over and the few moves it sends
// between round trips (128).
TEST_P(X11ViewerInput, WithdrawalAndCloseUnderAMegabyteOfPointerEventsDuringAServerGrab) {
    constexpr long moves_unsynced = 128;
    for (const bool close_stream : {false, true}) {
        SCOPED_TRACE(close_stream ? "close" : "withdrawal");
        test_support::record_observer observer(server_->display(), true);
        ASSERT_TRUE(observer.running());
        start(true);
        int n = 0;
        for (int batch = 0; batch < 128; ++batch) {
            client_msg m;
            for (int i = 0; i < 1366; ++i, ++n) {
                const uint8_t mask = n % 256 == 255 ? 1 : 0;
                m.pointer(mask, 5 + n % 300, 5 + (n / 300) % 230);
            }
            feed(m);
        }
        ASSERT_FALSE(observer.take(1, std::chrono::seconds(30)).empty()) << "no pointer event reached the server";
        std::vector<std::string> after;
        ASSERT_NO_FATAL_FAILURE(withdraw_during_a_grab(observer, close_stream, after));
        const long clicks = std::count(after.begin(), after.end(), "button 1 down");
        const long moves = std::count(after.begin(), after.end(), "motion");
        RecordProperty(close_stream ? "moves_after_close" : "moves_after_withdrawal", static_cast<int>(moves));
        EXPECT_LE(clicks, 1) << "clicks after the call returned";
        EXPECT_LE(moves, moves_unsynced + 1) << "moves after the call returned";
        EXPECT_TRUE(eventually([&] { return buttons() == 0; })) << "buttons " << buttons();
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

// A paste and 30,000 key pairs wait behind another client's 1.3 s server
// grab, and are being handed on when, 300 ms after the grab, the sharing
// side asks for a refresh, presses a whiteboard button and then closes the
// stream: each is answered within a second, not behind the keys, and no key
// press reaches the server after the close (but the one handed over before).
TEST_P(X11ViewerInput, RequestsAndACloseDuringTheHandOnOfHeldKeysAreAnsweredAtOnce) {
    constexpr int pairs = 30000;
    test_support::record_observer observer(server_->display());
    ASSERT_TRUE(observer.running());
    auto board = pelk::make_refc<encoder_test::recording_board>();
    start(true, board);
    auto s = paste_settings();
    s.disable_local = true;  // the activity check would ask the held server
    enc_->apply_settings(s);
    {
        server_grab grab(server_->display(), std::chrono::milliseconds(1300));
        ASSERT_TRUE(grab.grabbed());
        feed(client_msg().cut(0, "pasted"));
        for (int sent = 0; sent < pairs; sent += 500) {
            client_msg m;
            for (int i = 0; i < 500; ++i) m.key(true, 'a').key(false, 'a');
            feed(m);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto asked = std::chrono::steady_clock::now();
    enc_->refresh_driver();
    enc_->whiteboard(1);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(board->m);
            return board->buttons.size() == 1;
        },
        30000));
    const auto answered = std::chrono::steady_clock::now() - asked;
    RecordProperty("requests_answered_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
    EXPECT_LT(answered, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms for the requests";

    asked = std::chrono::steady_clock::now();
    enc_->close();
    const int marker = keycode(XK_z);
    XTestFakeKeyEvent(probe_.get(), static_cast<unsigned int>(marker), True, 0);
    XTestFakeKeyEvent(probe_.get(), static_cast<unsigned int>(marker), False, 0);
    XSync(probe_.get(), False);
    EXPECT_TRUE(eventually([&] { return transport_->get(&recording_transport::closes) > 0; }, 60000));
    const auto closed = std::chrono::steady_clock::now() - asked;
    RecordProperty("close_answered_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
    EXPECT_LT(closed, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(closed).count() << " ms for the close";

    const std::string marker_down = "key " + std::to_string(marker) + " down";
    const std::vector<std::string> seen = observed(observer, 0, std::chrono::milliseconds(500), marker_down);
    const std::string press = "key " + std::to_string(keycode(XK_a)) + " down";
    const auto at = std::find(seen.begin(), seen.end(), marker_down);
    ASSERT_NE(at, seen.end()) << "the marker was not seen";
    const long before = std::count(seen.begin(), at, press);
    RecordProperty("presses_before_close", static_cast<int>(before));
    EXPECT_LT(before, pairs) << "the hand-on was over before the requests";
    EXPECT_LE(std::count(at, seen.end(), press), 1) << "presses after the close returned";
    EXPECT_TRUE(eventually([&] { return keys_down().empty(); })) << keys_down().size() << " keys down";
    EXPECT_TRUE(eventually([&] { return enc_->ref_count() == 1; }));
    enc_.reset();
}

// Typing, a click and a drag, a withdrawal, input sent while withdrawn, a
// grant and more typing: the server sees exactly the events a plain model
// of the viewer's allowed input gives, in order, across the driver's and the
// keyboard's connections.
TEST_P(X11ViewerInput, TypingClicksAndDragsThroughAWithdrawalAndAGrant) {
    // C is held across the withdrawal: on a busy machine the server's key
    // repeat would add presses of its own before the release.
    XAutoRepeatOff(probe_.get());
    XSync(probe_.get(), False);
    test_support::record_observer observer(server_->display());
    ASSERT_TRUE(observer.running());
    start(true);
    const auto key_events = [&](KeySym sym) {
        const std::string k = "key " + std::to_string(keycode(sym));
        return std::vector<std::string>{k + " down", k + " up"};
    };
    std::vector<std::string> want;
    const auto expect = [&](const std::vector<std::string>& events) { want.insert(want.end(), events.begin(), events.end()); };

    feed(client_msg().pointer(1, 10, 10).pointer(0, 10, 10).key(true, 'a').key(false, 'a'));
    expect({"button 1 down", "button 1 up"});
    expect(key_events(XK_a));
    feed(client_msg().pointer(1, 20, 20).pointer(1, 40, 30).pointer(1, 60, 40).pointer(0, 60, 40).key(true, 'b').key(false, 'b'));
    expect({"button 1 down", "button 1 up"});
    expect(key_events(XK_b));
    feed(client_msg().pointer(1, 5, 5).key(true, 'c'));
    expect({"button 1 down", "key " + std::to_string(keycode(XK_c)) + " down"});
    EXPECT_EQ(observed(observer, want.size()), want);
    // Withdrawn while both are held: the sharing side lets go of them.
    enc_->apply_settings(settings(false));
    EXPECT_TRUE(eventually([&] { return keys_down().empty() && buttons() == 0; }));
    std::vector<std::string> released = observed(observer, 2);
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"button 1 up", "key " + std::to_string(keycode(XK_c)) + " up"}));
    want.clear();

    feed(client_msg().key(false, 'c').pointer(0, 5, 5).key(true, 'd').key(false, 'd').pointer(1, 7, 7).pointer(0, 7, 7));
    enc_->apply_settings(settings(true));
    feed(client_msg().key(true, 'e').key(false, 'e').pointer(4, 9, 9).pointer(0, 9, 9));
    expect(key_events(XK_e));
    expect({"button 3 down", "button 3 up"});
    EXPECT_EQ(observed(observer, want.size()), want);
}

// '<' is keycode 94 on the us layout, and Shift with 59 (comma): with Shift
// held the same keysym lands on another key, which the session's end must
// still release.
TEST_P(X11ViewerInput, AKeysymPressedAgainOnAnotherKeyIsReleasedAtTheEnd) {
    start(true);
    feed(client_msg().key(true, less).request({0, 0, 320, 240}, 1));
    ASSERT_TRUE(eventually([&] { return keys_down() == std::vector<int>{94}; })) << keys_down().size() << " keys";
    feed(client_msg().key(true, shift_l).key(true, less).request({0, 0, 320, 240}, 1));
    const auto has_59 = [&] {
        const auto down = keys_down();
        return std::find(down.begin(), down.end(), 59) != down.end();
    };
    ASSERT_TRUE(eventually(has_59));
    close();
    EXPECT_EQ(keys_down(), std::vector<int>{});
}

// The viewer pastes, then presses Ctrl+V, round after round; an application
// with the keyboard focus reads CLIPBOARD at each V. The text must be on the
// desktop's clipboard before the V reaches the server.
TEST_P(X11ViewerInput, EveryCtrlVAfterAPasteReadsThatPaste) {
    // A busy machine may hold a V down past the server's repeat delay: the
    // repeated Ctrl+V would be read in the next round, before its text.
    XAutoRepeatOff(probe_.get());
    XSync(probe_.get(), False);
    test_support::paste_reader reader(server_->display());
    ASSERT_TRUE(reader);
    start(true);
    enc_->apply_settings(paste_settings());
    constexpr int rounds = 10000;
    int wrong = 0;
    std::string first_wrong;
    // Ctrl stays down: the V is the first key after each paste.
    feed(client_msg().key(true, ctrl_l));
    for (int i = 0; i < rounds; ++i) {
        const std::string text = "paste " + std::to_string(i);
        feed(client_msg().cut(0, text).key(true, 'v').key(false, 'v'));
        const auto got = reader.next_paste(std::chrono::seconds(5));
        ASSERT_TRUE(got) << "round " << i << ": no Ctrl+V reached the application";
        if (*got == text) continue;
        if (wrong++ == 0) first_wrong = "round " + std::to_string(i) + " read \"" + *got + "\"";
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << rounds << " rounds read another text; first: " << first_wrong;
}

// Pastes of any size and script reach the application whole, an empty one
// included; a paste that no key follows still reaches the clipboard, and a
// later Ctrl+V reads it.
TEST_P(X11ViewerInput, PastesOfEverySizeAndScriptReachTheApplicationWhole) {
    test_support::paste_reader reader(server_->display());
    test_support::selection_peer other(server_->display());
    ASSERT_TRUE(reader && other);
    start(true);
    enc_->apply_settings(paste_settings());
    // UTF-8 on the wire.
    feed(client_msg().encodings({16, kavu::enc_unicode_clipboard}));
    std::string large(kavu::max_cut_text_wire, ' ');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const struct {
        const char* name;
        std::string text;
        bool key_follows;
    } cases[] = {
        {"one letter", "a", true},
        {"empty", "", true},
        {"non-ASCII", "\xC3\x85ngstr\xC3\xB6m \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", true},
        {"4 KiB", std::string(4096, 'k'), true},
        {"the largest", large, true},
        {"no key follows", "alone", false},
        {"after it, a short one", "b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key_follows) {
            feed(client_msg().cut(0, c.text).key(true, ctrl_l).key(true, 'v').key(false, 'v').key(false, ctrl_l));
        } else {
            feed(client_msg().cut(0, c.text));
            EXPECT_TRUE(eventually([&] { return other.ask(other.clipboard, "UTF8_STRING").bytes == c.text; }));
            feed(client_msg().key(true, ctrl_l).key(true, 'v').key(false, 'v').key(false, ctrl_l));
        }
        const auto got = reader.next_paste(std::chrono::seconds(10));
        ASSERT_TRUE(got) << "no Ctrl+V reached the application";
        EXPECT_EQ(got->size(), c.text.size());
        EXPECT_TRUE(*got == c.text);
    }
}

// While another client holds the server, the clipboard cannot take the
// text: the keys after it wait the encoder's bound, not for the server, and
// the text's length (not the text) is logged. A withdrawal during that wait
// ends it with nothing logged and drops the keys. Only the order is timed:
// the wait ends while the server is still held, and the keys follow. The
// held paste is the stream's first, so its wait has the whole bound: no
// earlier wait, however long a busy machine made it, has spent any of it.
TEST_P(X11ViewerInput, APasteTheDesktopCannotTakeHoldsTheKeysASecondOnly) {
    // The encoder's clipboard_wait_longest.
    constexpr auto paste_wait = std::chrono::seconds(1);
    // What a busy machine may take for any one step here.
    constexpr auto patience = std::chrono::seconds(20);
    // A busy machine may hold a V down past the server's repeat delay, and a
    // repeated Ctrl+V reads as one more paste.
    XAutoRepeatOff(probe_.get());
    XSync(probe_.get(), False);
    for (const bool withdraw : {false, true}) {
        SCOPED_TRACE(withdraw ? "withdrawn during the wait" : "keys go on");
        test_support::paste_reader reader(server_->display());
        ASSERT_TRUE(reader);
        start(true);
        // The local-activity check would ask the held server first.
        auto s = paste_settings();
        s.disable_local = true;
        enc_->apply_settings(s);
        // The stream is live and Ctrl stays down; nothing is pasted yet, so
        // the application reads whatever the clipboard has, if anything.
        feed(client_msg().key(true, ctrl_l).key(true, 'v').key(false, 'v'));
        ASSERT_TRUE(reader.next_paste(patience).has_value()) << "no Ctrl+V reached the application";
        // The application saw the V go down; its release may still be on
        // its way, and would be stuck behind the grab with the paste behind
        // it. A picture asked for now is answered once the keys are through.
        const size_t sent_before = transport_->get(&recording_transport::out).size();
        feed(client_msg().request({0, 0, 320, 240}, 0));
        ASSERT_TRUE(output_at_least(sent_before + 4)) << "no picture";

        test_support::log_capture logs;
        Display* holder = XOpenDisplay(server_->display().c_str());
        ASSERT_TRUE(holder);
        XGrabServer(holder);
        XSync(holder, False);
        const auto sent = std::chrono::steady_clock::now();
        feed(client_msg().cut(0, "secret text").key(true, 'v').key(false, 'v'));
        const auto logged = [&] { return logs.count("clipboard text not taken, input goes on: ...(11)") == 1; };
        if (withdraw) {
            // Well inside the wait: the keys are parsed at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_FALSE(logged()) << "the wait ended before the withdrawal";
            enc_->apply_settings(settings(false));
            // Held well past the bound: a wait the withdrawal did not end (or
            // one it waited behind) logs meanwhile.
            std::this_thread::sleep_until(sent + 2 * paste_wait);
            EXPECT_FALSE(logged()) << "the wait was not cut short";
        } else {
            EXPECT_TRUE(eventually(logged, int(std::chrono::milliseconds(patience).count())))
                << "the wait did not end while the server was held";
            EXPECT_GE(std::chrono::steady_clock::now() - sent, paste_wait);
        }
        XUngrabServer(holder);
        XCloseDisplay(holder);
        EXPECT_EQ(logs.count("secret"), 0u);

        // Nothing comes once withdrawn, so a shorter look will do there.
        const auto got = reader.next_paste(withdraw ? std::chrono::seconds(2) : patience);
        EXPECT_EQ(got.has_value(), !withdraw) << "the keys after the paste";
        if (!withdraw) {
            // The clipboard takes texts again. The wait just spent leaves a
            // budget that grows back slowly, so keys right behind the next
            // text may go first: they follow once the desktop has it.
            test_support::selection_peer other(server_->display());
            ASSERT_TRUE(other);
            feed(client_msg().cut(0, "after"));
            EXPECT_TRUE(eventually([&] { return other.ask(other.clipboard, "UTF8_STRING").bytes == "after"; },
                                   int(std::chrono::milliseconds(patience).count())));
            feed(client_msg().key(true, 'v').key(false, 'v').key(false, ctrl_l));
            EXPECT_EQ(reader.next_paste(patience), "after");
        }
        close();
        transport_ = pelk::make_refc<recording_transport>();
    }
}

INSTANTIATE_TEST_SUITE_P(Evidence, X11ViewerInput, x11_test::both_evidences,
                         x11_test::evidence_test_name);
INSTANTIATE_TEST_SUITE_P(Evidence, X11ViewerMonitors, x11_test::both_evidences,
                         x11_test::evidence_test_name);

} // namespace
