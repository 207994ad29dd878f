#pragma once
// A viewer's session with control, end to end through the encoder and the
// X11 driver, on an X server of the test's own: the fixture of the tests
// that tell a person at the computer from the viewer.

// Before Xlib: its macros clash with names in gtest.
#include "tests/support/xvfb.h"

#include "drivers/linux_x11_driver.h"
#include "tests/KAVU/encoder_fixture.h"
#include "tests/support/person_desktop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace x11_test {

using encoder_test::client_msg;
using encoder_test::eventually;
using encoder_test::recording_transport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class x11_encoder final : public kavu::encoder {
public:
    explicit x11_encoder(const pelk::refc_obj<recording_transport>& t)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override {
        return pelk::make_refc<kavu_linux::linux_x11_driver>(scheduler());
    }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
};

struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using display_ptr = std::unique_ptr<Display, display_closer>;

// Calls send(n) every period from a thread of its own, n counting from 0,
// until destroyed: a viewer whose events come at its own pace.
class paced_viewer {
public:
    paced_viewer(milliseconds every, std::function<void(int)> send)
        : thread_([this, every, send = std::move(send)] {
              std::unique_lock lock(m_);
              for (int n = 0; !cv_.wait_for(lock, every, [&] { return stopped_; }); ++n) {
                  lock.unlock();
                  send(n);
                  lock.lock();
              }
          }) {}
    paced_viewer(const paced_viewer&) = delete;
    paced_viewer& operator=(const paced_viewer&) = delete;
    ~paced_viewer() {
        {
            std::lock_guard lock(m_);
            stopped_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;  // guarded by m_
    std::thread thread_;
};

// One encoder session at a time with control, on the server DISPLAY names,
// whose pointer a probe of its own reads.
class viewer_session : public ::testing::Test {
protected:
    ~viewer_session() override {
        if (old_names_) kavu::detail::set_platform_monitor_names(old_names_);
    }
    void TearDown() override {
        end_session();
        // Before the derived fixture's server goes.
        probe_.reset();
    }

    // Once the server runs.
    void open(const std::string& display) {
        env_ = std::make_unique<test_support::display_env>(display);
        probe_.reset(XOpenDisplay(display.c_str()));
        ASSERT_TRUE(probe_);
    }
    // The encoder picks monitors by the names the drivers list.
    void name_monitors() {
        old_names_ = kavu::detail::set_platform_monitor_names([] {
            std::vector<kavu::monitor_description> listed;
            kavu_linux::get_monitors(listed);
            std::vector<std::string> names;
            for (const auto& m : listed) names.push_back(m.name);
            return names;
        });
    }

    static kavu::encoder_settings settings(int monitor = -1) {
        kavu::encoder_settings s;
        s.control_keyboard = s.control_mouse = true;
        s.select_monitor = monitor;
        return s;
    }

    // Starts a stream with control and waits for its first picture; the
    // viewer asks for no more.
    bool start() {
        transport_ = pelk::make_refc<recording_transport>();
        enc_ = pelk::make_refc<x11_encoder>(transport_);
        enc_->apply_settings(settings());
        enc_->start();
        if (!output_at_least(12)) return false;
        feed(client_msg().version("RFB 003.008\n"));
        if (!output_at_least(14)) return false;
        feed(client_msg().u8(1));
        if (!output_at_least(18)) return false;
        feed(client_msg().u8(1));
        if (!output_at_least(42)) return false;
        const std::string init = transport_->get(&recording_transport::out);
        const size_t name_len = (size_t(uint8_t(init[38])) << 24) | (size_t(uint8_t(init[39])) << 16) |
                                (size_t(uint8_t(init[40])) << 8) | uint8_t(init[41]);
        feed(client_msg().encodings({16, kavu::enc_desktop_size}).request({0, 0, width_, height_}, 0));
        return output_at_least(42 + name_len + 4);
    }
    void end_session() {
        viewer_.reset();
        if (!enc_) return;
        enc_->close();
        EXPECT_TRUE(eventually([&] { return transport_->get(&recording_transport::closes) > 0; }));
        // The X connection must close before the server does.
        EXPECT_TRUE(eventually([&] { return enc_->ref_count() == 1; }));
        enc_.reset();
    }
    // The sharing side shares another monitor; true once a picture of it
    // was sent.
    bool switch_to(int monitor) {
        enc_->apply_settings(settings(monitor));
        const size_t before = output_size();
        feed(client_msg().request({0, 0, 640, 480}, 0));
        return output_at_least(before + 4);
    }
    void feed(client_msg& m) {
        netbuf b = m.take();
        enc_->received(b);
    }
    void feed(client_msg&& m) { feed(m); }
    bool output_at_least(size_t n) {
        return eventually([&] { return transport_->get(&recording_transport::out).size() >= n; });
    }
    size_t output_size() { return transport_->get(&recording_transport::out).size(); }

    unsigned int buttons() {
        return query_pointer().mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }
    // Where the server has the pointer.
    std::pair<int, int> pointer() {
        const auto q = query_pointer();
        return {q.x, q.y};
    }
    // Local users the encoder reported since the stream started (which it
    // reports as one).
    long takeovers() {
        const auto actives = transport_->get(&recording_transport::actives);
        return std::max<long>(std::count(actives.begin(), actives.end(), true) - 1, 0);
    }
    bool reported_active() {
        const auto actives = transport_->get(&recording_transport::actives);
        return !actives.empty() && actives.back();
    }

    // The viewer presses button 1 at (x, y), again and again until the
    // server has it down: a person seen before keeps the press from the
    // desktop until their three seconds are over. Unless move_before_press_
    // is off, a move next to it first: the driver does not send the place
    // it sent last again, and someone else may have moved the pointer away
    // since.
    bool viewer_holds_button(int x, int y) {
        const auto end = steady_clock::now() + std::chrono::seconds(20);
        while (steady_clock::now() < end) {
            client_msg press;
            if (move_before_press_) press.pointer(0, x + 1, y);
            feed(press.pointer(1, x, y));
            if (eventually([&] { return buttons() == Button1Mask; }, 250)) return true;
        }
        return false;
    }
    // The same, and the encoder said last that nobody is at the computer:
    // a person it reports now is a takeover of its own.
    bool viewer_holds_button_alone(int x, int y) {
        return eventually([&] { return viewer_holds_button(x, y) && !reported_active(); }, 20000);
    }
    void viewer_lets_go(int x, int y) {
        feed(client_msg().pointer(0, x, y));
        eventually([&] { return buttons() == 0; });
    }

    struct pointer_state {
        int x = 0, y = 0;
        unsigned int mask = 0;
    };
    pointer_state query_pointer() {
        Window root = 0, child = 0;
        int wx = 0, wy = 0;
        pointer_state q;
        XQueryPointer(probe_.get(), DefaultRootWindow(probe_.get()), &root, &child, &q.x, &q.y, &wx, &wy, &q.mask);
        return q;
    }

    int width_ = 1024, height_ = 768;
    bool move_before_press_ = true;
    std::unique_ptr<test_support::display_env> env_;
    display_ptr probe_;
    pelk::refc_obj<recording_transport> transport_;
    pelk::refc_obj<x11_encoder> enc_;
    std::unique_ptr<paced_viewer> viewer_;
    kavu::detail::monitor_names_fn old_names_ = nullptr;
};

// The nested server of person_desktop.h: the person's mouse is its own
// device, the viewer's injections and other clients' XTest.
class nested_session : public viewer_session {
protected:
    void SetUp() override {
        if (!test_support::person_desktop::installed()) GTEST_SKIP() << "Xephyr or Xvfb is not installed";
        desktop_ = std::make_unique<test_support::person_desktop>(width_, height_);
        ASSERT_FALSE(desktop_->display().empty()) << "the nested server did not start";
        ASSERT_TRUE(desktop_->ok());
        open(desktop_->display());
    }
    // Before anything runs that watches the person: the hand goes to its
    // rest and the nested server must see it there.
    void hand_rests_at(int x, int y) {
        ASSERT_TRUE(desktop_->rest_at(x, y)) << "the person's mouse does not reach the nested server";
    }
    std::unique_ptr<test_support::person_desktop> desktop_;
};

} // namespace x11_test
