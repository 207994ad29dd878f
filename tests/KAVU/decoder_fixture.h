#pragma once
// A decoder between a recording transport, in-memory host frames and a
// clipboard stand-in, fed with hand-made server bytes, on a tick the test
// moves.

#include "tests/support/eventually.h"
#include "tests/support/fake_tick.h"
#include "KAVU/decoder.h"
#include "flag/item.h"
#include "pelk/clock.h"
#include "pelk/netbuf.h"
#include "pelk/timer.h"

#include "tests/support/memory_clipboard.h"
#include "tests/support/memory_image_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace decoder_test {

using kavu_test::memory_image_frame;
using pelk_abi::Rect;

// Big-endian server bytes.
struct bytes {
    std::string s;
    bytes& u8(uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    bytes& raw(const std::string& b) {
        s += b;
        return *this;
    }
    bytes& str(const std::string& b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
    // Plain rectangle header.
    bytes& rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t enc) {
        return u16(static_cast<uint32_t>(x)).u16(static_cast<uint32_t>(y)).u16(static_cast<uint32_t>(w))
            .u16(static_cast<uint32_t>(h)).u32(static_cast<uint32_t>(enc));
    }
    bytes& update(uint32_t count) { return u8(0).u8(0).u16(count); }
    // 32 bpp, depth 24, little-endian true colour 255/16, 255/8, 255/0.
    bytes& format32() { return u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).u8(0).u8(0).u8(0); }
    // Pixels of the 32-bit format, little-endian.
    bytes& px32(uint32_t rgb, size_t n = 1) {
        for (size_t i = 0; i < n; ++i) u8(rgb).u8(rgb >> 8).u8(rgb >> 16).u8(0);
        return *this;
    }
};

using fake_clipboard = kavu_test::memory_clipboard;

// Everything the decoder tells its host, guarded by one mutex.
class recording_transport final : public kavu::decoder::transport {
public:
    void send(netbuf& b) override {
        std::lock_guard l(m);
        sent += b.to_string();
        sends += 1;
    }
    void closed() override {
        std::lock_guard l(m);
        closed_calls += 1;
    }
    void user_message(const std::string& t) override {
        std::lock_guard l(m);
        messages.push_back(t);
    }
    void record(netbuf& b) override {
        std::lock_guard l(m);
        records.push_back(b.to_string());
    }
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& size,
                                                            kavu::input_event_ifc* input) override {
        std::lock_guard l(m);
        frame_sizes.push_back(size);
        if (refuse_frames) return {};
        // A frame of at most max_frame_side a side stands in for a larger
        // one: it clips what lies beyond.
        auto* f = new memory_image_frame(std::min(size.w, max_frame_side), std::min(size.h, max_frame_side), frame_version);
        frames.emplace_back(f);
        frame_inputs.push_back(input != nullptr);
        return pelk::refc_obj<pelk_abi::image_frame_ifc>(f);
    }
    void state_changed(int32_t s) override {
        std::lock_guard l(m);
        states.push_back(s);
    }
    void focus_area(const Rect& r) override {
        std::lock_guard l(m);
        focus_areas.push_back(r);
    }
    void region_streams_begin() override {
        std::lock_guard l(m);
        region_begins += 1;
    }
    void monitors(const pelk_abi::Size& size, const kavu::desktop_regions& r) override {
        std::lock_guard l(m);
        monitor_sizes.push_back(size);
        last_regions = r;
    }
    void black_screen(bool on) override {
        std::lock_guard l(m);
        black.push_back(on);
    }
    void desktop_driver(int32_t id) override {
        std::lock_guard l(m);
        drivers.push_back(id);
    }
    void server_name(const std::string& n) override {
        std::lock_guard l(m);
        names.push_back(n);
    }
    void keyboard_state(const std::map<uint32_t, bool>& k) override {
        std::lock_guard l(m);
        keyboard_states.push_back(k);
    }
    void keyboard_mode(bool keys, bool clip, int32_t mode, bool in_use) override {
        std::lock_guard l(m);
        keyboard_modes.push_back({keys, clip, mode, in_use});
    }
    void clipboard_enabled(bool on) override {
        std::lock_guard l(m);
        clipboard_flags.push_back(on);
    }
    void control_view(bool on) override {
        std::lock_guard l(m);
        controls.push_back(on);
    }
    // Runs on the executor: a test may hold it there through gate.
    void shortcut_event(const int32_t& code) override {
        std::function<void()> g;
        {
            std::lock_guard l(m);
            shortcuts.push_back(code);
            g = gate;
        }
        if (g) g();
    }

    // Takes what was sent so far.
    std::string take_sent() {
        std::lock_guard l(m);
        return std::exchange(sent, {});
    }
    memory_image_frame* frame(size_t i) {
        std::lock_guard l(m);
        return i < frames.size() ? frames[i].get_raw() : nullptr;
    }
    template <typename F>
    auto with(F f) {
        std::lock_guard l(m);
        return f(*this);
    }

    struct mode_call {
        bool keys, clip;
        int32_t mode;
        bool in_use;
    };

    std::mutex m;
    std::function<void()> gate;
    int32_t frame_version = 4;
    bool refuse_frames = false;
    int32_t max_frame_side = INT32_MAX;
    std::vector<pelk_abi::Size> frame_sizes;  // as asked for
    std::string sent;
    int sends = 0;
    int closed_calls = 0;
    std::vector<std::string> messages, records, names;
    std::vector<kavu_test::memory_image_frame_ref> frames;
    std::vector<bool> frame_inputs;
    std::vector<int32_t> states, drivers, shortcuts;
    std::vector<Rect> focus_areas;
    int region_begins = 0;
    std::vector<pelk_abi::Size> monitor_sizes;
    kavu::desktop_regions last_regions;
    std::vector<bool> black, clipboard_flags, controls;
    std::vector<std::map<uint32_t, bool>> keyboard_states;
    std::vector<mode_call> keyboard_modes;
};

class test_decoder final : public kavu::decoder {
public:
    test_decoder(const transport_ref& t, pelk::refc_obj<fake_clipboard> c) : decoder(t), clip(std::move(c)) {}
    kavu::clipboard_driver_ref create_clipboard_driver() override { return clip; }
    pelk::refc_obj<fake_clipboard> clip;
};

// The program's one stand-in tick (other fixtures move it too): installed
// before main and never replaced, since other threads (the timer thread,
// pool threads) read the hook at any time. Between tests it follows real
// time.
inline auto& fake_now = test_support::fake_tick::now;
inline auto& fake_active = test_support::fake_tick::on;

// Waits (real time) until the condition holds; false after the limit.
using test_support::eventually;

class decoder_fixture : public testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
        fake_active = true;
        t = pelk::make_refc<recording_transport>();
        clip = pelk::make_refc<fake_clipboard>();
    }
    // Closes the decoder and lets everything it still has to do run.
    void finish() {
        if (!d) return;
        d->close();
        settle();
        // Presentation objects the frames kept report to the decoder when
        // dropped: those reports run before the decoder goes.
        t->with([](recording_transport& r) {
            for (auto& f : r.frames) f->presents.clear();
            return 0;
        });
        settle();
        d.reset();
    }

    void TearDown() override {
        finish();
        for (const char* f : pinned) flag::testing::unpin(f);
        fake_active = false;
        pelk::detail::wake_timers();
    }

    void pin(const char* f, bool on) {
        flag::testing::pin(f, on);
        pinned.push_back(f);
    }

    void make(int32_t frame_version = 4, const std::string& quality = "ZRLE_24") {
        t->frame_version = frame_version;
        d = pelk::make_refc<test_decoder>(t, clip);
        if (!quality.empty()) d->select_quality(quality);
        settle();
    }

    // Every task posted so far has run, and what those posted in turn.
    void settle() {
        d->barrier().wait(10000, true);
        d->barrier().wait(10000, true);
    }

    void feed(const std::string& b) {
        netbuf n(b);
        d->received(n);
        settle();
    }
    void feed(const bytes& b) { feed(b.s); }

    // The server's side up to ServerInit; the client's answers are taken.
    void handshake(int32_t w = 64, int32_t h = 48, const std::string& version = "RFB 003.008\n") {
        bytes b;
        b.raw(version).u8(1).u8(1);
        if (version != "RFB 003.007\n") b.u32(0);  // no SecurityResult after None at 3.7
        feed(b.u16(static_cast<uint32_t>(w)).u16(static_cast<uint32_t>(h)).format32().str("host\\name"));
    }
    void running(int32_t w = 64, int32_t h = 48, int32_t frame_version = 4) {
        make(frame_version);
        handshake(w, h);
        t->take_sent();
    }

    // Moves the tick and lets due timers post their work.
    void advance(int64_t ms) {
        fake_now += ms;
        pelk::detail::wake_timers();
    }

    // Moves the tick in steps until the condition holds (timers posted by
    // timer steps need the tick to move after they are made).
    bool advance_until(const std::function<bool()>& ok, int64_t step = 50) {
        for (int i = 0; i < 400; ++i) {
            if (ok()) return true;
            advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ok();
    }

    // Update requests in the sent bytes (type 3 messages, 10 bytes each),
    // when the bytes are requests only.
    static int request_count(const std::string& s) {
        int n = 0;
        for (size_t i = 0; i + 10 <= s.size() && s[i] == 3; i += 10) ++n;
        return n;
    }

    pelk::refc_obj<recording_transport> t;
    pelk::refc_obj<fake_clipboard> clip;
    pelk::refc_obj<test_decoder> d;
    std::vector<const char*> pinned;
};

inline std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace decoder_test
