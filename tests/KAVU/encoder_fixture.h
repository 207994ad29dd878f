/*
 * Gives encoder tests a real kavu::encoder wired to recording doubles: a transport that keeps
 * every output byte and callback, two whiteboards that record what they are told, and a scripted
 * desktop driver. Tests build client bytes with client_msg, push them in through
 * encoder_fixture::feed, then poll the recorders, which take their own mutex on each write and
 * read. The intended order is SetUp, make, handshake, and then run or more feeds. drain and hold
 * post tasks to the encoder's task thread to wait for it or to block it. reader and read_hdr
 * decode big-endian fields of the captured output.
 */
#pragma once
// An encoder over an in-memory transport, with the scripted desktop driver,
// recording whiteboards, a stand-in tick source and a byte-level client.

#include "tests/support/eventually.h"
#include "KAVU/encoder.h"
#include "KAVU/protocol.h"
#include "KAVU/stream.h"
#include "flag/item.h"
#include "pelk/clock.h"
#include "pelk/timer.h"
#include "tests/support/fake_tick.h"
#include "tests/support/scripted_desktop_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace encoder_test {

// Tests move between real milliseconds and the stand-in tick.
inline auto& fake_tick = test_support::fake_tick::now;
inline auto& fake_on = test_support::fake_tick::on;
using test_support::fake_tick::real_ms;

using test_support::eventually;

// Appends each encoder callback to its own record under m; encoder threads write and test threads
// read.
class recording_transport : public kavu::encoder_ifc::transport {
public:
    void send(netbuf& bytes) override {
        std::lock_guard l(m);
        // All output accumulates in one string, so tests locate messages by byte offset.
        out += bytes.to_string();
        ++sends;
    }
    void closed() override {
        std::lock_guard l(m);
        ++closes;
    }
    void user_message(const std::string& text) override {
        std::lock_guard l(m);
        messages.push_back(text);
    }
    void user_active(bool active) override {
        std::lock_guard l(m);
        actives.push_back(active);
    }
    void reserved() override {}
    void black_screen_end(uint64_t* result) override {
        std::lock_guard l(m);
        // A null result is recorded as 99.
        black_ends.push_back(result ? *result : 99);
    }
    void desktop_driver(int32_t id) override {
        std::lock_guard l(m);
        driver_ids.push_back(id);
    }
    void region(const pelk_abi::Rect& r) override {
        std::lock_guard l(m);
        regions.push_back(r);
    }
    void pause(const int32_t& code) override {
        std::lock_guard l(m);
        pauses.push_back(code);
    }

    // Returns a copy of the field taken under the lock, so the caller gets a snapshot while
    // encoder threads keep appending.
    template <typename T>
    T get(T recording_transport::*field) {
        std::lock_guard l(m);
        return this->*field;
    }

    std::mutex m;  // guards everything below
    std::string out;
    int sends = 0;
    int closes = 0;
    std::vector<std::string> messages;
    std::vector<bool> actives;
    std::vector<uint64_t> black_ends;
    std::vector<int32_t> driver_ids;
    std::vector<pelk_abi::Rect> regions;
    std::vector<int32_t> pauses;
};

class recording_board : public kavu::whiteboard_driver {
public:
    struct pen_record {
        uint8_t flags;
        pelk_abi::Point p;
    };
    // Only the pointer image's path is kept.
    void set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>& image) override {
        std::lock_guard l(m);
        images.push_back(image->path);
    }
    void set_location(const pelk_abi::Rect& area) override {
        std::lock_guard l(m);
        locations.push_back(area);
    }
    void pointer_buttons(uint8_t flags) override {
        // The hook runs before m is locked and before the press is recorded, so it sees the state
        // at the moment the press arrives.
        if (on_buttons) on_buttons();
        std::lock_guard l(m);
        buttons.push_back(flags);
    }
    void pen(uint8_t flags, const pelk_abi::Point& p) override {
        std::lock_guard l(m);
        pens.push_back({flags, p});
    }
    void set_timeout(int32_t seconds) override {
        std::lock_guard l(m);
        timeouts.push_back(seconds);
    }
    void stop() override {
        std::lock_guard l(m);
        ++stops;
    }
    // Reads an atomic, so a test can switch support off before the encoder asks.
    bool is_supported() override { return supported; }

    std::mutex m;  // guards the records
    std::vector<std::string> images;
    std::vector<pelk_abi::Rect> locations;
    std::vector<uint8_t> buttons;
    std::vector<pen_record> pens;
    std::vector<int32_t> timeouts;
    int stops = 0;
    std::atomic<bool> supported{true};
    std::function<void()> on_buttons;  // set before the board is in use
};

class test_encoder : public kavu::encoder {
public:
    // The transport is passed to the base as a base-class reference; the test keeps its own typed
    // one for reading records.
    test_encoder(const pelk::refc_obj<recording_transport>& t, pelk::refc_obj<test_support::scripted_desktop_driver> d,
                 pelk::refc_obj<recording_board> b0, pelk::refc_obj<recording_board> b1)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)), driver(std::move(d)), boards{std::move(b0), std::move(b1)} {}

    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override { return driver; }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t index) override {
        // index & 1 maps every index onto one of the two boards; for example, 3 gives boards[1].
        return boards[index & 1];
    }
    // Returns false while fake_cpu is off; otherwise it counts the read and reports system 0 and
    // user 0.9 when busy, else 0.1.
    bool read_cpu_usage(double& system, double& user) override {
        if (!fake_cpu) return false;
        ++cpu_reads;
        system = 0;
        user = busy ? 0.9 : 0.1;
        return true;
    }

    pelk::refc_obj<test_support::scripted_desktop_driver> driver;
    pelk::refc_obj<recording_board> boards[2];
    std::atomic<bool> fake_cpu{false};
    std::atomic<bool> busy{false};
    std::atomic<int> cpu_reads{0};

    // Returns once the task thread has run everything posted before the call
    // (or after 5 s, should the encoder have stopped taking tasks).
    void drain() {
        // The promise is shared with the posted task, so it stays alive if drain returns after its
        // timeout.
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        post([done] { done->set_value(); });
        ran.wait_for(std::chrono::seconds(5));
    }
    // Keeps the task thread busy until the returned promise is set.
    std::shared_ptr<std::promise<void>> hold() {
        auto release = std::make_shared<std::promise<void>>();
        // The task waits on a shared copy of the future; the 60 s cap frees the thread if a test
        // never sets the promise.
        post([wait = release->get_future().share()] { wait.wait_for(std::chrono::seconds(60)); });
        return release;
    }
};

// Client messages, always plain.
struct client_msg {
    kavu::stream_out_nb s;
    client_msg& version(const char* line) {
        // Exactly 12 bytes are written, so the line must be 12 characters, including its newline.
        s.write_bytes(line, 12);
        return *this;
    }
    client_msg& u8(uint8_t v) {
        s.write_u8(v);
        return *this;
    }
    client_msg& encodings(const std::vector<int32_t>& e) {
        kavu::write_set_encodings(s, e);
        return *this;
    }
    client_msg& pixel_format(const kavu::PixelFormat& pf) {
        // Message type 0 and three padding bytes come before the format.
        s.write_u8(0);
        s.write_zeros(3);
        s.write_pixel_format(pf);
        return *this;
    }
    client_msg& request(const pelk_abi::Rect& r, uint8_t flags) {
        kavu::update_request u;
        u.set_flags(flags);
        u.rect = r;
        kavu::write_update_request(s, u);
        return *this;
    }
    client_msg& key(bool down, uint32_t key, uint16_t kind = 0) {
        // Type 4, then the down flag, a 16-bit kind and the 32-bit key.
        s.write_u8(4);
        s.write_u8(down ? 1 : 0);
        s.write_u16(kind);
        s.write_u32(key);
        return *this;
    }
    client_msg& pointer(uint8_t mask, int x, int y) {
        s.write_u8(5);
        s.write_u8(mask);
        // Coordinates are cast to 16 bits, so a value of -1 goes out as 65535.
        s.write_u16(static_cast<uint16_t>(x));
        s.write_u16(static_cast<uint16_t>(y));
        return *this;
    }
    client_msg& cut(uint8_t flags, const std::string& text) {
        kavu::write_cut_text(s, false, {flags, text});
        return *this;
    }
    client_msg& raw(const std::string& bytes) {
        s.write_bytes(bytes.data(), static_cast<int64_t>(bytes.size()));
        return *this;
    }
    netbuf take() {
        // Flushes, then swaps the stream's buffer with an empty one, so the bytes are moved out of
        // the message.
        s.flush();
        netbuf b;
        b.swap(s.buffer());
        return b;
    }
};

class encoder_fixture : public ::testing::Test {
public:
    void SetUp() override {
        // The fake tick starts from the current real time and stays there until advance moves it.
        fake_tick = real_ms();
        fake_on = true;
        transport = pelk::make_refc<recording_transport>();
        driver = pelk::make_refc<test_support::scripted_desktop_driver>(16, 8);
        boards[0] = pelk::make_refc<recording_board>();
        boards[1] = pelk::make_refc<recording_board>();
    }
    void TearDown() override {
        // Close first and wait for the transport's closed callback, so the encoder's threads are
        // done before the encoder is released.
        if (enc) {
            enc->close();
            EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) > 0; }));
            enc.reset();
        }
        // The fake tick is switched off before the timers are woken.
        fake_on = false;
        pelk::detail::wake_timers();
    }

    void make(const kavu::encoder_settings& s = {}) {
        enc = pelk::make_refc<test_encoder>(transport, driver, boards[0], boards[1]);
        enc->apply_settings(s);
    }
    void feed(client_msg& m) {
        // take empties m, so feeding the same message twice sends nothing the second time.
        netbuf b = m.take();
        enc->received(b);
    }
    void feed(client_msg&& m) { feed(m); }
    // Waits until the output holds at least n bytes, and returns it.
    std::string output_at_least(size_t n) {
        EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::out).size() >= n; }))
            << "have " << transport->get(&recording_transport::out).size() << " want " << n;
        return transport->get(&recording_transport::out);
    }
    size_t output_size() { return transport->get(&recording_transport::out).size(); }
    void advance(int64_t ms) { test_support::fake_tick::advance(ms); }
    // Start and handshake at version_line; returns the ServerInit bytes' end.
    size_t handshake(const char* version_line = "RFB 003.008\n") {
        enc->start();
        output_at_least(12);
        feed(client_msg().version(version_line));
        output_at_least(14);
        feed(client_msg().u8(1));
        output_at_least(18);
        feed(client_msg().u8(1));
        // ServerInit: 2 + 2 + 16 + 4 + name
        const std::string o = output_at_least(18 + 24);
        const uint32_t name_len = (uint8_t(o[38]) << 24) | (uint8_t(o[39]) << 16) | (uint8_t(o[40]) << 8) | uint8_t(o[41]);
        output_at_least(42 + name_len);
        return 42 + name_len;
    }
    void drain_to(size_t& pos) { pos = output_size(); }
    // A running stream: one update went out, so input is no longer paused.
    void run(const kavu::encoder_settings& s, std::vector<int32_t> encodings = {16}) {
        make(s);
        const size_t pos = handshake();
        // The request covers the whole 16x8 desktop that SetUp gives the driver; encodings default
        // to {16}.
        feed(client_msg().encodings(encodings).request({0, 0, 16, 8}, 0));
        // Four bytes past ServerInit, which is enough for the start of an update.
        output_at_least(pos + 4);
    }
    // The viewer may type, point and paste.
    static kavu::encoder_settings control() {
        kavu::encoder_settings s;
        // Every flag not set here keeps its default from encoder_settings.
        s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept = true;
        return s;
    }

    pelk::refc_obj<recording_transport> transport;
    pelk::refc_obj<test_support::scripted_desktop_driver> driver;
    pelk::refc_obj<recording_board> boards[2];
    pelk::refc_obj<test_encoder> enc;
};

// Big-endian readers over the captured output.
struct reader {
    // The reader holds a reference, so the string must outlive it. at throws once pos passes the
    // end.
    const std::string& s;
    size_t pos;
    uint8_t u8() { return static_cast<uint8_t>(s.at(pos++)); }
    uint16_t u16() {
        // The high byte is read first.
        const uint16_t v = static_cast<uint16_t>((u8() << 8));
        return static_cast<uint16_t>(v | u8());
    }
    uint32_t u32() {
        const uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    std::string bytes(size_t n) {
        // substr stops at the end of the string, but pos still advances by n.
        std::string r = s.substr(pos, n);
        pos += n;
        return r;
    }
};

struct rect_hdr {
    int x, y, w, h;
    int32_t enc;
};
// Reads 12 bytes: four 16-bit fields, then the encoding as signed 32 bits, so negative encodings
// keep their sign.
inline rect_hdr read_hdr(reader& r) {
    rect_hdr h;
    h.x = r.u16();
    h.y = r.u16();
    h.w = r.u16();
    h.h = r.u16();
    h.enc = static_cast<int32_t>(r.u32());
    return h;
}

} // namespace encoder_test
