#pragma once
// A desktop with a person at it: a nested Xephyr shows its screen in a
// window at (0, 0) of a private Xvfb, and moving that outer server's pointer
// over the window moves the nested pointer through the nested server's own
// mouse device ("Xephyr virtual mouse"), as a person's mouse does. The
// viewer's injections (XTest) and other clients' warps happen inside the
// nested server and never reach the outer one. Without gtest; programs that
// include it link Xtst.

#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class person_desktop : public x_server_process {
public:
    // The nested screen: width x height, 24 bits deep, resizeable, with
    // RECORD. The person's hand starts away from it, outside the window for
    // every screen size up to 1600 x 1200.
    person_desktop(int width, int height) : host_({"1920x1200x24"}) {
        if (host_.display().empty()) return;
        start("Xephyr",
              {"-screen", std::to_string(width) + "x" + std::to_string(height) + "x24", "-resizeable", "+extension",
               "RECORD"},
              host_.display());
        if (display().empty()) return;
        hand_ = XOpenDisplay(host_.display().c_str());
        nested_ = XOpenDisplay(display().c_str());
        if (hand_) move(away.first, away.second);
    }
    person_desktop(const person_desktop&) = delete;
    person_desktop& operator=(const person_desktop&) = delete;
    ~person_desktop() {
        if (nested_) XCloseDisplay(nested_);
        if (hand_) XCloseDisplay(hand_);
        stop();  // before its host goes
    }

    static bool installed() { return on_path("Xephyr") && xvfb_server::installed(); }
    bool ok() const { return hand_ && nested_; }

    static constexpr std::pair<int, int> away{1900, 1190};
    // The outer server, whose pointer is the person's hand.
    const std::string& host_display() const { return host_.display(); }

    // The person's mouse goes to (x, y) of the nested screen in one motion.
    // Xephyr may leave a motion from its host queued until a client of its
    // own wakes it (a desktop's server takes its devices' motion at once):
    // a round trip to it wakes it.
    void move(int x, int y) {
        XTestFakeMotionEvent(hand_, -1, x, y, CurrentTime);
        XSync(hand_, False);
        hand_at_ = {x, y};
        if (nested_) XSync(nested_, False);
    }
    std::pair<int, int> hand() const { return hand_at_; }

    // Puts the hand at (x, y) and waits until the nested server has its
    // pointer there: false when the person's moves do not reach it.
    bool rest_at(int x, int y, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        move(x, y);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (nested_pointer() == std::pair{x, y}) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // From where the hand is to (x, y) in motions equal steps apart, spread
    // evenly over span (one motion: a jump).
    void glide(int x, int y, int motions, std::chrono::milliseconds span) {
        const auto [x0, y0] = hand_at_;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= motions; ++i) {
            if (i > 1) std::this_thread::sleep_until(start + span * (i - 1) / (motions - 1));
            move(x0 + (x - x0) * i / motions, y0 + (y - y0) * i / motions);
        }
    }

    // One step of a circle of radius 80 around (cx, cy), 10 pixels along it
    // (a step every 10 ms sweeps at 1000 pixels a second). Step 0 is the
    // circle's rightmost point.
    void circle_step(int cx, int cy, int step) {
        const double a = step * 0.125;
        move(cx + static_cast<int>(std::lround(80 * std::cos(a))), cy + static_cast<int>(std::lround(80 * std::sin(a))));
    }

    // Where the nested server has its pointer.
    std::pair<int, int> nested_pointer() {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(nested_, DefaultRootWindow(nested_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

private:
    xvfb_server host_;
    Display* hand_ = nullptr;    // on the outer server: the person's mouse
    Display* nested_ = nullptr;  // reads the nested pointer back
    std::pair<int, int> hand_at_{};
};

} // namespace test_support
