#pragma once
// What the encoder fuzz targets share: a small desktop that changes on every
// grab, a transport that keeps the start of what the encoder sends, a first
// update before the input's messages, and a run that ends only when the
// encoder is gone, so that no thread of one input is still working (or
// holding memory) when the next starts.

#include "KAVU/cursor_image.h"
#include "KAVU/encoder.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"

#include "tests/support/flag_profile.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace fuzz_encoder_harness {

// The profile the run names; the encoder logs every message it reads, which
// would cost more than the parse and fill the disk.
inline const bool set_up = [] {
    test_support::install_flag_profile_from_environment();
    pelk::log_level = -1;
    return true;
}();

class frame32 : public kavu::desktop_frame {
public:
    frame32() : words(32 * 16, 0x00336699) {
        width = 32;
        height = 16;
        for (int i = 0; i < 32 * 16; i += 7) words[static_cast<size_t>(i)] = 0x00FF0000u + static_cast<uint32_t>(i);
    }
    uint8_t* pixels(int32_t& stride) override {
        stride = width * 4;
        return reinterpret_cast<uint8_t*>(words.data());
    }
    const pelk_abi::Rect* focus_rect() override { return &focus; }
    std::vector<uint32_t> words;
    pelk_abi::Rect focus{0, 0, 32, 16};
};

// A 6 x 5 pointer with transparent pixels, hot spot (1, 1): small enough
// for the desktop, so that a client without the cursor encodings gets it
// drawn into the picture (the arrow is taller than the desktop).
inline void small_pointer(kavu::cursor_image& c) {
    c.width = 6;
    c.height = 5;
    c.hotspot_x = c.hotspot_y = 1;
    c.pixels.resize(6 * 5 * 4);
    auto* p = reinterpret_cast<uint8_t*>(c.pixels.data());
    for (int i = 0; i < 6 * 5; ++i) {
        p[i * 4] = static_cast<uint8_t>(i * 8);
        p[i * 4 + 1] = 0x40;
        p[i * 4 + 2] = 0xC0;
        p[i * 4 + 3] = i % 4 == 0 ? 0 : 0xFF;
    }
    c.shape();
}

class fuzz_driver : public kavu::desktop_driver {
public:
    fuzz_driver() : frame(pelk::make_refc<frame32>()) {}
    void open_device(const std::string&) override {}
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override {
        if (area) *area = {0, 0, 32, 16};
        if (format) *format = kavu::PixelFormat();
        return true;
    }
    // The first byte of the viewer's text says when the desktop takes it
    // (take_after): at once, within the wait's free allowance, later, after
    // the encoder's deadline, or never.
    void clipboard_event(const std::string& text) override {
        next_take = take_after[text.empty() ? 0 : uint8_t(text[0]) % 8];
    }
    bool await_clipboard(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) override {
        const auto start = std::chrono::steady_clock::now();
        const auto until = next_take < 0 ? deadline : std::min(deadline, start + std::chrono::milliseconds(next_take));
        std::mutex idle;
        std::unique_lock lock(idle);
        std::condition_variable_any().wait_until(lock, cancel, until, [] { return false; });
        return !cancel.stop_requested();
    }
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t, const pelk_abi::Rect&) override {
        auto& f = *frame;
        f.clear();
        f.kavu::change_tracker::add_changed(kavu::Region(pelk_abi::Rect{(grabs * 5) % 32, 0, 8, 8}));
        // The pointer changes to the small one, then to the arrow, then stays.
        f.cursor_changed = grabs % 3 != 2;
        if (grabs % 3 == 0)
            small_pointer(f.cursor);
        else if (grabs % 3 == 1)
            f.cursor.set_arrow();
        f.pointer_moved = true;
        f.pointer_pos = {grabs % 40, 3};
        f.clipboard_changed = grabs % 4 == 1;
        f.clipboard_text = "clip \xC3\xA9";
        ++grabs;
        return pelk::refc_obj<kavu::desktop_frame>(frame);
    }
    bool local_mouse_activity() override { return false; }
    void mouse_event(int32_t, const pelk_abi::Point&) override {}
    void key_event(bool, int32_t, uint32_t) override {}

    pelk::refc_obj<frame32> frame;
    int32_t grabs = 0;
    // ms until a text is taken, -1: never; against the harness's longest
    // wait of 40 ms, of which 12 ms are free.
    static constexpr int take_after[8] = {0, 4, 10, 16, 24, 32, 48, -1};
    // ms until the last text is taken. Written on the task thread before the
    // wait that reads it starts.
    std::atomic<int> next_take{0};
};

class fuzz_transport : public kavu::encoder_ifc::transport {
public:
    void send(netbuf& bytes) override {
        std::lock_guard l(m);
        if (sent.size() < 64) sent += bytes.to_string();
    }
    void closed() override {
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
    }
    void user_message(const std::string&) override {}
    void user_active(bool) override {}
    void reserved() override {}
    void black_screen_end(uint64_t*) override {}
    void desktop_driver(int32_t) override {}

    std::mutex m;
    std::condition_variable cv;
    bool done = false;  // guarded by m
    std::string sent;   // guarded by m; the first bytes sent
};

} // namespace fuzz_encoder_harness

namespace kavu {
// What the harness reads of the encoder's state, on its task thread.
struct encoder_access {
    static bool serving(const encoder& e) { return e.proto_state_ == 4 && !e.stopped_; }
    // No message is half read.
    static bool between_messages(const encoder& e) { return e.receive_.empty(); }
    static bool update_due(const encoder& e) { return e.update_pending_ || e.throttle_pending_; }
    // Input waits for the viewer's clipboard text, or is being handed on.
    static bool input_held(const encoder& e) { return e.clipboard_waiting_ || !e.held_input_.empty(); }
};
} // namespace kavu

namespace fuzz_encoder_harness {

class fuzz_encoder : public kavu::encoder {
public:
    using encoder::encoder;
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override {
        return pelk::make_refc<fuzz_driver>();
    }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
    bool read_cpu_usage(double&, double&) override { return false; }
    // Short, so that waits run to their deadline and spend the budget
    // within one input, yet long enough for a wait to start (the encoder
    // starts none on less than 10 ms of budget) and for a text taken late
    // to be charged only in part.
    std::chrono::steady_clock::duration clipboard_wait_limit() const override { return std::chrono::milliseconds(40); }

    struct state {
        bool serving = false;     // past ServerInit and not stopped
        bool between = false;     // no message half read
        bool update_due = false;  // an update is queued or waits for its time
        bool input_held = false;  // input waits behind a clipboard text
        uint64_t updates = 0;     // updates sent
    };
    // The state once every task posted before has run.
    state probe() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        state out;
        post([&] {
            const state s{kavu::encoder_access::serving(*this), kavu::encoder_access::between_messages(*this),
                          kavu::encoder_access::update_due(*this), kavu::encoder_access::input_held(*this),
                          stat(kavu::stat_encoding).lifetime_count};
            std::lock_guard l(m);
            out = s;
            done = true;
            cv.notify_all();
        });
        std::unique_lock l(m);
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return done; })) std::abort();
        return out;
    }
};

inline void feed(kavu::encoder& e, const uint8_t* data, size_t n) {
    netbuf b;
    b.append_bytes(data, static_cast<int32_t>(n));
    e.received(b);
}

// Once past the handshake: asks for the whole desktop and waits until it
// is sent, so that the desktop's size is known and input is no longer held
// back as during a pause. False when the encoder is not serving, or is in
// the middle of a message the request would only extend.
inline bool first_update(fuzz_encoder& e) {
    const fuzz_encoder::state before = e.probe();
    if (!before.serving || !before.between) return false;
    const uint8_t request[] = {3, 0, 0, 0, 0, 0, 0, 32, 0, 16};
    feed(e, request, sizeof request);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const fuzz_encoder::state s = e.probe();
        if (!s.serving) return false;
        if (s.updates > 0) return true;
        if (std::chrono::steady_clock::now() > limit) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Gives the updates the input asked for, and the input held behind its
// clipboard texts, a moment to go out before the close overtakes them; an
// encoder that keeps either is closed anyway.
inline void settle(fuzz_encoder& e) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (;;) {
        const fuzz_encoder::state s = e.probe();
        if (!(s.update_due || s.input_held) || std::chrono::steady_clock::now() >= limit) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Starts an encoder with every control on, lets body feed it, lets the
// updates due go out, closes it and returns once it is destroyed; what it
// sent first is returned.
template <typename F>
std::string run(F&& body) {
    auto t = pelk::make_refc<fuzz_transport>();
    auto e = pelk::make_refc<fuzz_encoder>(pelk::refc_obj<kavu::encoder_ifc::transport>(t));
    kavu::encoder_settings s;
    s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept = true;
    s.clipboard_notify = s.accept_whiteboard = true;
    s.filter_keys.push_back({0xFF09, {0xFFE9}, true});
    s.filter_apps.children.push_back({});
    e->apply_settings(s);
    e->start();
    body(*e);
    settle(*e);
    e->close();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    {
        std::unique_lock l(t->m);
        if (!t->cv.wait_until(l, limit, [&] { return t->done; })) std::abort();
    }
    // Its tasks and timers let go of it after closed(); the last reference
    // then goes here, and the destructor joins the encoder's thread here
    // rather than on a detached one.
    while (e->ref_count() > 1) {
        if (std::chrono::steady_clock::now() > limit) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    e.reset();
    std::lock_guard l(t->m);
    return t->sent;
}

} // namespace fuzz_encoder_harness
