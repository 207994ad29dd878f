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
#include <string>
#include <utility>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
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
    // The record full, whether or not it awaits an answer.
    void fill() {
        for (size_t k = 0; watch_->record().waiting < kavu_linux::person_motion::max_sent; ++k)
            watch_->sent(100 + static_cast<int32_t>(k % 1000), 500);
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

// The viewer's moves as the driver sends them, on a connection of its own:
// each place is said to the watch and sent through XTest; the server
// processes them all (a round trip), and the watch is told, once 128 are
// unprocessed and at the end of each move the watch wants it; with no room
// the moves wait for the watch (after a round trip, if any place went
// since the last). Requests are the moves and round trips; the waits are
// timed.
class driver_moves {
public:
    explicit driver_moves(kavu_linux::raw_motion_watch& watch) : watch_(watch), d_(XOpenDisplay(nullptr)) {
        // Asked now: XTest's first request would ask while the server is held.
        int event = 0, error = 0, major = 0, minor = 0;
        if (d_ && !XTestQueryExtension(d_, &event, &error, &major, &minor)) {
            XCloseDisplay(d_);
            d_ = nullptr;
        }
    }
    ~driver_moves() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void move(int32_t x, int32_t y) {
        if (!watch_.has_room()) {
            if (unsynced_ > 0) sync();
            const auto start = std::chrono::steady_clock::now();
            watch_.await_room(std::stop_token());
            const auto waited = std::chrono::steady_clock::now() - start;
            ++waits_;
            longest_wait_ = std::max(longest_wait_, waited);
        }
        say(x, y);
        XFlush(d_);
        if (++unsynced_ >= 128) sync();
        if (watch_.wants_processed()) sync();
    }
    // Said and queued, not flushed: while another client holds the server.
    // Unsent: said only, as a place whose motion never comes.
    void say(int32_t x, int32_t y, bool unsent = false) {
        watch_.sent(x, y);
        if (unsent) return;
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        ++moves_;
    }
    void flush() { XFlush(d_); }
    void sync() {
        XSync(d_, False);
        watch_.processed();
        unsynced_ = 0;
        ++syncs_;
    }
    long moves() const { return moves_; }
    long syncs() const { return syncs_; }
    long waits() const { return waits_; }
    double longest_wait_ms() const { return std::chrono::duration<double, std::milli>(longest_wait_).count(); }

private:
    kavu_linux::raw_motion_watch& watch_;
    Display* d_;
    int unsynced_ = 0;
    long moves_ = 0, syncs_ = 0, waits_ = 0;
    std::chrono::steady_clock::duration longest_wait_{};
};

// A drag at 1,000 Hz, each row of the left monitor in turn.
std::pair<int32_t, int32_t> drag_point(long k) {
    return {100 + static_cast<int32_t>(k % 1600), 100 + static_cast<int32_t>(k / 1600 % 800)};
}

// A stall: another client holds the server while the viewer's backlog
// fills the record, so the wait for room gives up and the count is lost;
// then the server goes on and the backlog is read. A thousand of the places
// are sent (what the connection's buffer holds while the server reads none),
// the rest never come.
void stall_with_a_backlog(kavu_linux::raw_motion_watch& watch, driver_moves& viewer, Display* holder, long& k) {
    // The places before seen first: nothing the watch reads ends the wait.
    viewer.sync();
    for (int t = 0; t < 5000 && watch.record().waiting > 0; ++t) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(watch.record().waiting, 0u);
    XGrabServer(holder);
    XSync(holder, False);
    for (int i = 0; watch.has_room(); ++i) {
        const auto [x, y] = drag_point(k++);
        viewer.say(x, y, i >= 1000);
    }
    EXPECT_EQ(watch.await_room(std::stop_token()), kavu_linux::raw_motion_watch::room::stalled);
    XUngrabServer(holder);
    XSync(holder, False);
    viewer.flush();
}

// A viewer dragging at 1,000 Hz: an honest second, then a stall with a
// backlog and two seconds more. From the first answer after the backlog
// (the record counts again), the record is back in turn: sampled after each
// move from 100 ms after that answer on, no place is out of its turn, and
// the moves took as many round trips a move as the honest second's (one
// every 128 moves, and a few more). The driver's round trip that ends the
// lost count has the next place wait for the watch's answer, so no place
// comes between the question and its answer, however late the watch's
// thread runs; without that, places stay out of their turn at every
// answer, at about half the samples to the drag's end.
TEST_F(WatchRoom, AfterALostCountAMovingViewerIsBackInTurnAtTheNextAnswer) {
    driver_moves viewer(*watch_);
    ASSERT_TRUE(viewer.ok());
    long k = 0;
    const auto drag = [&](milliseconds span, const auto& each) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; std::chrono::steady_clock::now() - start < span; ++i) {
            std::this_thread::sleep_until(start + milliseconds(i));
            const auto [x, y] = drag_point(k++);
            viewer.move(x, y);
            each();
        }
    };
    long honest_out_of_turn = 0;
    drag(milliseconds(1000), [&] { honest_out_of_turn += watch_->record().out_of_turn; });
    const double honest = static_cast<double>(viewer.moves() + viewer.syncs()) / viewer.moves();
    EXPECT_EQ(honest_out_of_turn, 0);

    ASSERT_NO_FATAL_FAILURE(stall_with_a_backlog(*watch_, viewer, painter_->display(), k));
    std::optional<std::chrono::steady_clock::time_point> answered;
    long moves_after = 0, syncs_at = 0, out_of_turn = 0;
    size_t most_waiting = 0;
    long long last_out_of_turn = -1;
    drag(milliseconds(2000), [&] {
        const auto now = std::chrono::steady_clock::now();
        const auto r = watch_->record();
        if (!answered) {
            if (r.counting) answered = now;
            return;
        }
        if (now - *answered < milliseconds(100)) {
            syncs_at = viewer.syncs();
            return;
        }
        ++moves_after;
        most_waiting = std::max(most_waiting, r.waiting);
        if (!r.out_of_turn) return;
        ++out_of_turn;
        last_out_of_turn = std::chrono::duration_cast<milliseconds>(now - *answered).count();
    });
    ASSERT_TRUE(answered) << "the count was still lost after 2 s of moves";
    const double after = static_cast<double>(moves_after + viewer.syncs() - syncs_at) / moves_after;
    std::printf("requests a move: honest %.4f, after the lost count %.4f; out of turn at %ld of %ld moves "
                "(the last %lld ms after the answer); most waiting %zu; %ld waits for the watch, the longest "
                "%.1f ms\n",
                honest, after, out_of_turn, moves_after, last_out_of_turn, most_waiting, viewer.waits(),
                viewer.longest_wait_ms());
    EXPECT_EQ(out_of_turn, 0) << "the last " << last_out_of_turn << " ms after the answer";
    EXPECT_LE(after, std::max(honest, 1.0 + 1.0 / 128) + 0.003);
}

// A stall, the backlog read, then nothing moves: the driver's round trip
// makes the watch ask, and the record counts again at its answer, however
// quiet the server. Another client's sweep is then seen at its first
// motion, as on a watch that never stalled: each motion jumps 200 pixels, a
// sweep alone, and the watch is given 5 s to tell it before the next.
TEST_F(WatchRoom, AQuietLostCountEndsAtTheNextAnswer) {
    Display* other = painter_->display();
    const auto motions_until_seen = [&](int y) {
        for (int i = 1; i <= 3; ++i) {
            XTestFakeMotionEvent(other, -1, 1000 + (i % 2) * 200, y, CurrentTime);
            XSync(other, False);
            for (int t = 0; t < 500 && !watch_->active(); ++t) std::this_thread::sleep_for(milliseconds(10));
            if (watch_->active()) return i;
        }
        return -1;
    };
    driver_moves viewer(*watch_);
    ASSERT_TRUE(viewer.ok());
    long k = 0;
    ASSERT_NO_FATAL_FAILURE(stall_with_a_backlog(*watch_, viewer, other, k));
    EXPECT_FALSE(watch_->record().counting);
    // Every event of the backlog read by the watch, however loaded the
    // machine: it has a second for what takes it a few ms.
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_FALSE(watch_->record().counting) << "the count came back before the driver's round trip";
    const auto synced = std::chrono::steady_clock::now();
    viewer.sync();
    long counting_ms = -1;
    for (int t = 0; t < 5000; ++t) {
        if (watch_->record().counting) {
            counting_ms = static_cast<long>(
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - synced).count());
            break;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::printf("counting again %ld ms after the round trip\n", counting_ms);
    ASSERT_GE(counting_ms, 0) << "the count was still lost 5 s after the round trip";
    EXPECT_EQ(motions_until_seen(600), 1) << "the sweep's first motion was not seen after the stall";
    // The same sweep on a watch started now, which never stalled.
    watch_ = kavu_linux::raw_motion_watch::start();
    ASSERT_TRUE(watch_);
    // Its selection of raw motion goes out unanswered: a second for the
    // server to take it.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(motions_until_seen(300), 1) << "the sweep's first motion was not seen without a stall";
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
