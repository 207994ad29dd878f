#pragma once
// What the encoder fuzz targets share: a small desktop that changes on every
// grab, a transport that keeps the start of what the encoder sends, and a run
// that ends only when the encoder is gone, so that no thread of one input is
// still working (or holding memory) when the next starts.

#include "KAVU/encoder.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"

#include "tests/support/flag_profile.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

class fuzz_driver : public kavu::desktop_driver {
public:
    fuzz_driver() : frame(pelk::make_refc<frame32>()) {}
    void open_device(const std::string&) override {}
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override {
        if (area) *area = {0, 0, 32, 16};
        if (format) *format = kavu::PixelFormat();
        return true;
    }
    void clipboard_event(const std::string&) override {}
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t, const pelk_abi::Rect&) override {
        auto& f = *frame;
        f.clear();
        f.kavu::change_tracker::add_changed(kavu::Region(pelk_abi::Rect{(grabs * 5) % 32, 0, 8, 8}));
        f.cursor_changed = grabs % 3 == 0;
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

class fuzz_encoder : public kavu::encoder {
public:
    using encoder::encoder;
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override {
        return pelk::make_refc<fuzz_driver>();
    }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
    bool read_cpu_usage(double&, double&) override { return false; }
};

inline void feed(kavu::encoder& e, const uint8_t* data, size_t n) {
    netbuf b;
    b.append_bytes(data, static_cast<int32_t>(n));
    e.received(b);
}

// Starts an encoder with every control on, lets body feed it, closes it and
// returns once it is destroyed; what it sent first is returned.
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
