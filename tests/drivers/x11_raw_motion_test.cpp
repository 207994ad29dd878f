// Which evidence of a local user a driver takes, on a private X server with
// the input extension: the server's raw motion, or the pointer's places
// when raw motion is switched off (as on a server without it).

// Before Xlib: its macros clash with names in gtest.
#include "tests/drivers/x11_desktop.h"

#include "drivers/person_motion.h"
#include "pelk/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_motion_off.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using x11_test::two_monitor_desktop;

class LocalActivityEvidence : public two_monitor_desktop, public ::testing::WithParamInterface<bool> {};

// Another client moves the pointer inside the shared area: by warps for
// 1 s, then through XTest (a second viewer, an assistive pointer, a script)
// for 1 s. With raw motion warps are nobody at the computer; with the
// pointer's places they read as a local user. XTest motion the driver did
// not send is somebody either way. The start says which evidence, once.
TEST_P(LocalActivityEvidence, TheStartSaysWhichAndOthersSweepsFollowIt) {
    const bool raw = GetParam();
    std::optional<test_support::raw_motion_off> off;
    if (!raw) off.emplace();
    test_support::log_capture logs;
    auto d = make_driver();
    EXPECT_EQ(logs.count("linux_driver_base: local activity: raw motion"), raw ? 1u : 0u);
    EXPECT_EQ(logs.count("linux_driver_base: local activity: pointer places"), raw ? 0u : 1u);

    Display* other = painter_->display();
    const auto sweep = [&](bool xtest) {
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const int x = 200 + (i % 2) * 300, y = 200 + (i % 3) * 100;
            if (xtest)
                XTestFakeMotionEvent(other, -1, x, y, CurrentTime);
            else
                XWarpPointer(other, 0, DefaultRootWindow(other), 0, 0, 0, 0, x, y);
            XSync(other, False);
            seen = d->local_mouse_activity() || seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen;
    };
    EXPECT_EQ(sweep(false), !raw);
    EXPECT_TRUE(sweep(true));
}

INSTANTIATE_TEST_SUITE_P(Evidence, LocalActivityEvidence, ::testing::Values(true, false), [](const auto& test) {
    return std::string(test.param ? "RawMotion" : "PointerPlaces");
});

// The driver's wait for the watch to see its places, on a real server. The
// places are said to the watch and never sent, as places that never come.
class WatchRoom : public two_monitor_desktop {
protected:
    void SetUp() override {
        two_monitor_desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        watch_ = kavu_linux::raw_motion_watch::start();
        ASSERT_TRUE(watch_) << "no raw motion on the private server";
    }
    void fill() {
        for (size_t k = 0; watch_->has_room(); ++k) watch_->sent(100 + static_cast<int32_t>(k % 1000), 500);
    }
    // Another client's sweep through XTest, 40 px every 20 ms for up to a
    // second: ms until the watch reports a person, or -1.
    long sweep_seen_after() {
        Display* other = painter_->display();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) {
            XTestFakeMotionEvent(other, -1, 1000 + (i % 10) * 40, 300, CurrentTime);
            XSync(other, False);
            if (watch_->active())
                return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    using room = kavu_linux::raw_motion_watch::room;
    std::unique_ptr<kavu_linux::raw_motion_watch> watch_;
};

// Places the server processed that never came are passed over at the
// watch's next answer: the wait ends without losing count, for the record's
// room and one place more, and another client's sweep is seen at once.
TEST_F(WatchRoom, PlacesProcessedThatNeverCameMakeRoomAtTheNextAnswer) {
    for (int round = 0; round < 3; ++round) {
        fill();
        watch_->processed();
        // Room, not the bound's lost count.
        EXPECT_EQ(watch_->await_room(std::stop_token()), room::free) << "round " << round;
        EXPECT_TRUE(watch_->has_room());
    }
    watch_->sent(200, 200);
    const long seen_ms = sweep_seen_after();
    EXPECT_GE(seen_ms, 0) << "another client's sweep was not seen within a second";
}

// A place said that never came, then the next one's motion out of its turn:
// the watch asks for the places to be processed (the driver does so at its
// next event or look, however long the viewer then rests), and once told,
// its answer passes them over, and asks no more.
TEST_F(WatchRoom, APlaceInTheWayAsksForThePlacesToBeProcessed) {
    Display* other = painter_->display();
    EXPECT_FALSE(watch_->wants_processed());
    watch_->sent(300, 300);
    watch_->sent(400, 400);
    XTestFakeMotionEvent(other, -1, 400, 400, CurrentTime);
    XSync(other, False);
    const auto until = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(until([&] { return watch_->wants_processed(); })) << "the place in the way was never asked about";
    watch_->processed();
    EXPECT_FALSE(watch_->wants_processed());
    // Another client's sweep wakes the watch, which asks: the answer passes
    // both places over, so the record has all its room.
    EXPECT_GE(sweep_seen_after(), 0);
    EXPECT_FALSE(watch_->wants_processed());
    size_t places = 0;
    for (; watch_->has_room(); ++places) watch_->sent(100 + static_cast<int32_t>(places % 1000), 500);
    EXPECT_EQ(places, kavu_linux::person_motion::max_sent);
}

// A watch that can tell nothing (the places were never processed): the wait
// ends by itself after its bound, the record loses count and has room.
// However long after, another client's sweep is no one's until the driver
// says every place was processed and the watch's answer comes: then it is
// seen.
TEST_F(WatchRoom, AWaitNothingEndsLastsItsBoundAndLosesCount) {
    fill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch_->await_room(std::stop_token()), room::stalled);
    const auto lasted = std::chrono::steady_clock::now() - start;
    EXPECT_GE(lasted, kavu_linux::raw_motion_watch::room_stall);
    EXPECT_TRUE(watch_->has_room());
    EXPECT_EQ(sweep_seen_after(), -1) << "a sweep was seen while the count was lost";
    watch_->processed();
    EXPECT_GE(sweep_seen_after(), 0) << "another client's sweep was not seen after the answer";
}

// The caller's decision ends the wait: a cut asked for before the wait's
// bound could have passed ends it as cut, whenever the waiter sees it.
TEST_F(WatchRoom, ACutEndsTheWait) {
    fill();
    for (int attempt = 0;; ++attempt) {
        std::stop_source cut;
        const auto launched = std::chrono::steady_clock::now();
        auto waiting = std::async(std::launch::async, [&] { return watch_->await_room(cut.get_token()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut.request_stop();
        const bool in_time = std::chrono::steady_clock::now() - launched < kavu_linux::raw_motion_watch::room_stall;
        const room result = waiting.get();
        if (!in_time && attempt < 5) {
            // The machine was too slow to tell: the wait may have run out.
            if (result == room::stalled) fill();
            continue;
        }
        ASSERT_TRUE(in_time) << "no cut came within the wait's bound in 6 tries";
        EXPECT_EQ(result, room::cut);
        EXPECT_FALSE(watch_->has_room());
        break;
    }
}

// Three other clients flood the server with XTest motion, so the watch
// folds back to back (and, once each lost count has ended at an answer,
// checks the flood as another client's): each wait that nothing ends is
// stalled after at least its bound, and one cut on another thread ends its
// wait. How long each took is printed, not asserted (a busy machine delays
// any thread); REMOTE_WAIT_TRIES sets the number of waits (3 by default).
TEST_F(WatchRoom, WaitsBesideFloodersComeBackByTheirBound) {
    const char* more = std::getenv("REMOTE_WAIT_TRIES");
    const int tries = more ? std::max(1, std::atoi(more)) : 3;
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 3; ++f) {
        flooders.emplace_back([&, f] {
            Display* d = XOpenDisplay(nullptr);
            if (!d) return;
            for (int i = 0; flooding.load(); ++i) {
                XTestFakeMotionEvent(d, -1, 200 + (i * 7 + f * 100) % 1500, 100 + (i * 3) % 300, CurrentTime);
                if (i % 64 == 0) XFlush(d);
                if (i % 8192 == 0) XSync(d, False);
            }
            XCloseDisplay(d);
        });
    }
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::vector<double> lasted;
    for (int i = 0; i < tries; ++i) {
        fill();
        const auto start = std::chrono::steady_clock::now();
        const room result = watch_->await_room(std::stop_token());
        lasted.push_back(ms(std::chrono::steady_clock::now() - start));
        EXPECT_EQ(result, room::stalled) << "wait " << i;
        // The lost count ends at the watch's next answer: the flood is
        // another client's again, each batch of it checked.
        watch_->processed();
    }
    // A cut a fifth of the bound in, from another thread.
    fill();
    std::stop_source cut;
    std::chrono::steady_clock::time_point cut_at;
    std::thread cutter([&] {
        std::this_thread::sleep_for(kavu_linux::raw_motion_watch::room_stall / 5);
        cut_at = std::chrono::steady_clock::now();
        cut.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const room cut_result = watch_->await_room(cut.get_token());
    const auto ended = std::chrono::steady_clock::now();
    cutter.join();
    flooding = false;
    for (std::thread& t : flooders) t.join();

    std::sort(lasted.begin(), lasted.end());
    std::printf("waits nothing ended: %zu, median %.1f ms, worst %.1f ms (bound %lld ms); cut after %.1f ms\n",
                lasted.size(), lasted[lasted.size() / 2], lasted.back(),
                static_cast<long long>(kavu_linux::raw_motion_watch::room_stall.count()), ms(ended - cut_at));
    for (const double l : lasted) EXPECT_GE(l, static_cast<double>(kavu_linux::raw_motion_watch::room_stall.count()));
    if (cut_at - start < kavu_linux::raw_motion_watch::room_stall) {
        EXPECT_EQ(cut_result, room::cut);
    }
}

} // namespace
