// Our decoder viewing a standard RFB server (libvncserver, in process) over a
// loopback TCP bridge: the served image, its changes and a resize arrive in
// the decoder's frames, the server's cursor shape reaches the host or is
// drawn into the view, the decoder's input and clipboard reach the server,
// and the server's clipboard text reaches ours.
//
// What a standard server does not do with our decoder:
// - It offers 3.8 (or 3.7 when asked): no compact mode. One that offers 3.3
//   is refused ("unsupported protocol").
// - Of our SetEncodings list it uses ZRLE, CopyRect, the cursor shape
//   (RichCursor) and DesktopSize (NewFBSize), and may always send Raw; it
//   ignores JPEG (19), back buffers (123) and the pseudo-encodings for focus
//   (-207), pixel format (-175), update options (-143), Unicode clipboard
//   (-142), accepted encodings (-140), zipped clipboard (-139), monitors
//   (-138), keyboard state (-137, when listed) and Unicode keys (-159). A
//   JPEG preset is therefore served as ZRLE, the clipboard stays Latin-1
//   and keys stay keysyms.
// - It reads the request's flag byte as the incremental byte: the "not
//   focused", "clipboard off", reduce and lossy bits make every request
//   incremental. A new client is sent its whole screen anyway, but a full
//   refresh from an unfocused view (or a reduced or lossy preset) gets only
//   the changes.
// - Its "no cursor" is a 0 x 0 cursor shape, which our decoder skips like
//   any shape with an empty mask: the last shape stays.
// - It answers an incremental request only when its screen changes, so local
//   clipboard text read at focus gain (which goes with the next request
//   batch) waits for the next screen change.

#include "KAVU/clipboard_driver.h"
#include "KAVU/decoder.h"
#include "KAVU/protocol.h"
#include "KAVU/quality_preset.h"
#include "pelk/timer.h"
#include "tests/support/memory_clipboard.h"
#include "tests/support/memory_image_frame.h"
#include "tests/support/quiet_decoder_transport.h"
#include "tests/support/rfb_image.h"
#include "tests/support/rfb_reference_server.h"
#include "tests/support/tcp_bridge.h"
#include "tools/codec_demo/scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace {

using namespace test_support;
using namespace std::chrono_literals;

rfb_image image_of(const codec_demo::scene& s) { return rfb_image(s.width(), s.height(), s.pixels(), s.stride_bytes()); }

// The view as a host shows it: every presented frame is copied out.
struct shown_view {
    std::mutex m;  // guards image, presents and cursors
    rfb_image image;
    int presents = 0;
    std::vector<kavu_test::memory_image_frame::cursor_call> cursors;

    rfb_image last() {
        std::lock_guard l(m);
        return image;
    }
};

class shown_frame final : public kavu_test::memory_image_frame {
public:
    shown_frame(int32_t w, int32_t h, int32_t version, std::shared_ptr<shown_view> view)
        : memory_image_frame(w, h, version), view_(std::move(view)) {}
    // The decoder's executor; the presented report goes when done is dropped.
    void present(pelk_abi::image_frame_presented*) override {
        std::lock_guard l(view_->m);
        view_->image = rfb_image(width(), height(), pixels().data(), width() * 4);
        view_->presents += 1;
    }
    void set_cursor(const pelk_abi::Size& size, const pelk_abi::Point& hot_spot, const uint32_t* pixels) override {
        memory_image_frame::set_cursor(size, hot_spot, pixels);
        std::lock_guard l(view_->m);
        view_->cursors.push_back(cursor_calls.back());
    }

private:
    std::shared_ptr<shown_view> view_;
};

// The decoder's host side over one TCP connection.
class bridge_transport final : public test_support::quiet_decoder_transport<> {
public:
    bridge_transport(std::shared_ptr<shown_view> view, int32_t frame_version)
        : view_(std::move(view)), frame_version_(frame_version) {}
    void attach(tcp_connection* c) { conn_ = c; }

    void send(netbuf& bytes) override {
        {
            std::lock_guard l(m_);
            sent_ += bytes.to_string();
        }
        if (conn_) conn_->send(bytes);
    }
    void closed() override { closed_ = true; }
    void user_message(const std::string&) override {}
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& size,
                                                            kavu::input_event_ifc* input) override {
        if (input == nullptr) return pelk::refc_obj<pelk_abi::image_frame_ifc>(new kavu_test::memory_image_frame(size.w, size.h));
        return pelk::refc_obj<pelk_abi::image_frame_ifc>(new shown_frame(size.w, size.h, frame_version_, view_));
    }
    void state_changed(int32_t s) override { state_ = s; }
    void server_name(const std::string& name) override {
        std::lock_guard l(m_);
        name_ = name;
    }

    std::string sent() {
        std::lock_guard l(m_);
        return sent_;
    }
    std::string name() {
        std::lock_guard l(m_);
        return name_;
    }
    int32_t state() const { return state_; }
    bool was_closed() const { return closed_; }

private:
    std::shared_ptr<shown_view> view_;
    int32_t frame_version_;
    tcp_connection* conn_ = nullptr;  // set before the decoder sends anything
    std::mutex m_;                    // guards sent_ and name_
    std::string sent_;
    std::string name_;
    std::atomic<int32_t> state_{-1};
    std::atomic<bool> closed_{false};
};

// The local clipboard, installed through the platform factory hook.
using test_clipboard = kavu_test::memory_clipboard;

std::mutex clipboard_mutex;  // guards installed_clipboard
pelk::refc_obj<test_clipboard> installed_clipboard;

kavu::clipboard_driver_ref installed_factory() {
    std::lock_guard l(clipboard_mutex);
    return installed_clipboard;
}

class clipboard_installed {
public:
    explicit clipboard_installed(pelk::refc_obj<test_clipboard> c) {
        {
            std::lock_guard l(clipboard_mutex);
            installed_clipboard = std::move(c);
        }
        previous_ = kavu::detail::set_clipboard_driver_factory(&installed_factory);
    }
    ~clipboard_installed() {
        kavu::detail::set_clipboard_driver_factory(previous_);
        std::lock_guard l(clipboard_mutex);
        installed_clipboard = {};
    }

private:
    kavu::detail::clipboard_factory previous_ = nullptr;
};

// Our decoder joined to the server's port. With focus, the focus change has
// settled before the handshake, so the first request carries no flag bits.
// Below frame version 4 the decoder draws the cursor into the view itself.
class viewer {
public:
    viewer(uint16_t port, const std::string& quality, bool focused = true, int32_t frame_version = 4)
        : view_(std::make_shared<shown_view>()), t_(pelk::make_refc<bridge_transport>(view_, frame_version)),
          d_(pelk::make_refc<kavu::decoder>(pelk::refc_obj<kavu::decoder::transport>(t_))) {
        d_->select_quality(quality);
        if (focused) focus(true);
        conn_ = tcp_connect(port, 20s);
        if (!conn_) return;
        t_->attach(conn_.get());
        conn_->start([d = d_](netbuf& b) { d->received(b); }, [d = d_] { d->close(); });
    }
    viewer(const viewer&) = delete;
    viewer& operator=(const viewer&) = delete;
    ~viewer() {
        d_->close();
        settle();
        conn_.reset();  // the pump and its references to the decoder end here
        settle();
    }

    bool connected() const { return static_cast<bool>(conn_); }
    uint64_t bytes_received() const { return conn_ ? conn_->bytes_received() : 0; }
    kavu::decoder& decoder() { return *d_; }
    bridge_transport& transport() { return *t_; }
    shown_view& view() { return *view_; }

    void settle() { d_->barrier().wait(10000, true); }
    // Focus is debounced by a timer: wait until it has fired and run.
    void focus(bool on) {
        const size_t timers = pelk::detail::local_timer_count();
        d_->focus(on);
        settle();
        EXPECT_TRUE(poll_until([&] { return pelk::detail::local_timer_count() <= timers; }, 10s));
        settle();
    }

    // With tolerant_area, the tolerance holds there and nothing may differ
    // elsewhere.
    ::testing::AssertionResult shows(const rfb_image& want, int tolerance = 0,
                                     std::optional<pelk_abi::Rect> tolerant_area = std::nullopt) {
        rfb_image got;
        int worst = 0;
        const auto allowed = [&](size_t i) {
            if (!tolerant_area) return tolerance;
            const auto x = static_cast<int32_t>(i % static_cast<size_t>(want.width));
            const auto y = static_cast<int32_t>(i / static_cast<size_t>(want.width));
            const pelk_abi::Rect& a = *tolerant_area;
            return x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h ? tolerance : 0;
        };
        const bool ok = poll_until(
            [&] {
                got = view_->last();
                if (got.width != want.width || got.height != want.height) return false;
                worst = 0;
                bool within = true;
                for (size_t i = 0; i < want.words.size(); ++i) {
                    int error = 0;
                    for (int shift = 0; shift < 24; shift += 8)
                        error = std::max(error, std::abs(static_cast<int>((got.words[i] >> shift) & 0xff) -
                                                         static_cast<int>((want.words[i] >> shift) & 0xff)));
                    worst = std::max(worst, error);
                    within = within && error <= allowed(i);
                }
                return within;
            },
            20s);
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "shown " << got.width << "x" << got.height << ", want " << want.width
                                             << "x" << want.height << ", worst channel error " << worst << ", "
                                             << differing_pixels(got, want) << " pixels differ";
    }

private:
    std::shared_ptr<shown_view> view_;
    pelk::refc_obj<bridge_transport> t_;
    pelk::refc_obj<kavu::decoder> d_;
    std::unique_ptr<tcp_connection> conn_;
};

// The client's messages up to and including the first update request:
// version, security choice, ClientInit, SetPixelFormat, SetEncodings.
struct first_messages {
    kavu::PixelFormat format;
    uint8_t request_flags = 0xff;
    bool complete = false;
};

uint32_t be(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

first_messages parse_first(const std::string& s) {
    first_messages m;
    size_t at = 14;
    if (s.size() < at + 20 || s[at] != kavu::msg_set_pixel_format) return m;
    const std::string pf = s.substr(at + 4, 16);
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(pf[i]); };
    m.format = kavu::PixelFormat(byte(0), byte(1), byte(2) != 0, byte(3) != 0,
                                 {static_cast<int32_t>(be(pf, 4, 2)), byte(10)},
                                 {static_cast<int32_t>(be(pf, 6, 2)), byte(11)},
                                 {static_cast<int32_t>(be(pf, 8, 2)), byte(12)});
    at += 20;
    if (s.size() < at + 4 || s[at] != kavu::msg_set_encodings) return m;
    const uint32_t n = be(s, at + 2, 2);
    at += 4;
    if (s.size() < at + 4 * n + 10) return m;
    at += 4 * n;
    if (s[at] != kavu::msg_update_request) return m;
    m.request_flags = static_cast<uint8_t>(s[at + 1]);
    m.complete = true;
    return m;
}

// The served image decodes exactly; then the scene's changes, each sent as
// just its changed areas, copies and desktop resizes.
TEST(decoder_interop, full_colour_image_changes_and_resize_arrive_exactly) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    codec_demo::scene s(320, 200, 5);
    rfb_reference_server server(image_of(s), "interop desktop");
    viewer v(server.port(), "ZRLE_24");
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.shows(image_of(s)));
    EXPECT_EQ(v.transport().name(), "interop desktop");

    // The first request asked for everything: focus and clipboard were set.
    const first_messages first = parse_first(v.transport().sent());
    ASSERT_TRUE(first.complete);
    EXPECT_TRUE(first.format.equals(kavu::preset_pixel_format(*kavu::find_quality_preset("ZRLE_24"))));
    EXPECT_EQ(first.request_flags, 0);

    for (int i = 0; i < 40; ++i) {
        const auto& rects = s.step();
        server.update(image_of(s), rects);
        if (i % 10 == 9) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(v.shows(image_of(s)));

    // Copies inside the screen arrive as CopyRect: a scroll up, then a move
    // to the right that overlaps its source.
    rfb_image copied = image_of(s);
    const auto copy = [&](const pelk_abi::Rect& dest, int32_t dx, int32_t dy) {
        const rfb_image before = copied;
        for (int32_t y = dest.y; y < dest.y + dest.h; ++y)
            for (int32_t x = dest.x; x < dest.x + dest.w; ++x)
                copied.words[static_cast<size_t>(y) * copied.width + x] = before.at(x - dx, y - dy);
        server.copy_area(dest, dx, dy);
    };
    copy({20, 40, 200, 100}, 0, -16);
    ASSERT_TRUE(v.shows(copied));
    copy({40, 10, 120, 60}, 8, 0);
    ASSERT_TRUE(v.shows(copied));

    const codec_demo::scene bigger(400, 240, 6);
    server.update(image_of(bigger));
    ASSERT_TRUE(v.shows(image_of(bigger)));
    const codec_demo::scene smaller(200, 120, 7);
    server.update(image_of(smaller));
    ASSERT_TRUE(v.shows(image_of(smaller)));
    EXPECT_EQ(v.transport().state(), kavu::decoder::state_running);
}

// Presets a standard server serves: exactly for full colour (a JPEG preset
// falls back to ZRLE, JPEG being unknown to it); for the reduced formats
// every channel within half a step of its level (the server rounds to the
// nearest level, we expand it back); the 8-bit palette preset through the
// server's own colour map (3, 3 and 2 bits).
struct preset_case {
    const char* quality;
    int tolerance;  // per channel
    friend std::ostream& operator<<(std::ostream& o, const preset_case& c) { return o << c.quality; }
};

class decoder_presets : public ::testing::TestWithParam<preset_case> {};

TEST_P(decoder_presets, served_image_arrives_within_the_format) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    codec_demo::scene s(256, 160, 11);
    rfb_reference_server server(image_of(s));
    viewer v(server.port(), GetParam().quality);
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.shows(image_of(s), GetParam().tolerance));
    for (int i = 0; i < 10; ++i) {
        const auto rects = s.step();
        server.update(image_of(s), rects);
    }
    ASSERT_TRUE(v.shows(image_of(s), GetParam().tolerance));
}

INSTANTIATE_TEST_SUITE_P(decoder_interop, decoder_presets,
                         ::testing::Values(preset_case{"KAVU_24_low", 0}, preset_case{"ZRLE_16", 4},
                                           preset_case{"ZRLE_6", 42}, preset_case{"high_speed", 42}),
                         [](const auto& p) { return std::string(p.param.quality); });

// Keys and pointer reach the server; the server's clipboard text reaches the
// local clipboard when the view loses focus; local text goes when it gains it.
TEST(decoder_interop, input_and_clipboard_cross_both_ways) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    const rfb_image image(64, 48, 0x00336699);
    rfb_reference_server server(image);
    viewer v(server.port(), "ZRLE_24");
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.shows(image));

    v.decoder().key(0, true, 'a');
    v.decoder().key(0, false, 'a');
    v.decoder().key(0, true, 0xff0d);
    v.decoder().key(0, false, 0xff0d);
    v.decoder().pointer({5, 6}, 1);
    v.decoder().pointer({7, 8}, 0);
    v.decoder().pointer({63, 47}, 4);
    using key = rfb_reference_server::key_event;
    const std::vector<key> keys = {{true, 'a'}, {false, 'a'}, {true, 0xff0d}, {false, 0xff0d}};
    EXPECT_TRUE(poll_until([&] { return server.keys().size() >= keys.size(); }, 20s));
    EXPECT_EQ(server.keys(), keys);
    using ptr = rfb_reference_server::pointer_event;
    const std::vector<ptr> pointer = {{1, 5, 6}, {0, 7, 8}, {4, 63, 47}};
    EXPECT_TRUE(poll_until([&] { return server.pointer().size() >= pointer.size(); }, 20s));
    EXPECT_EQ(server.pointer(), pointer);

    // Latin-1 on the wire, UTF-8 locally.
    server.send_cut_text("caf\xe9 from server");
    v.settle();
    std::this_thread::sleep_for(100ms);  // the text is in flight; nothing applies it while focused
    EXPECT_TRUE(clip->sets().empty());
    v.focus(false);
    EXPECT_TRUE(poll_until([&] { return !clip->sets().empty(); }, 20s));
    EXPECT_EQ(clip->sets(), std::vector<std::string>{"caf\xc3\xa9 from server"});

    // Read at focus gain, the local text goes with the next request batch,
    // which follows the next update: a standard server sends none while its
    // screen stays the same.
    clip->put("na\xc3\xafve from viewer");
    v.focus(true);
    rfb_image changed = image;
    changed.words[0] = 0x00ffffff;
    server.update(changed, {{0, 0, 1, 1}});
    EXPECT_TRUE(poll_until([&] { return !server.cut_texts().empty(); }, 20s));
    EXPECT_EQ(server.cut_texts(), std::vector<std::string>{"na\xefve from viewer"});
}

// A full refresh asks the server for everything again, when the view is
// focused and the clipboard on: the whole screen comes back unchanged. An
// unfocused view's requests carry the "not focused" bit, which a standard
// server reads as incremental; its first screen still comes whole, as a new
// client's screen counts as changed.
TEST(decoder_interop, full_refresh_resends_the_screen) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    const codec_demo::scene s(200, 120, 3);
    rfb_reference_server server(image_of(s));
    viewer v(server.port(), "ZRLE_24");
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.shows(image_of(s)));
    const auto presents = [&] {
        std::lock_guard l(v.view().m);
        return v.view().presents;
    };
    const int before = presents();
    v.decoder().refresh(false);
    EXPECT_TRUE(poll_until([&] { return presents() > before; }, 20s));
    EXPECT_TRUE(v.shows(image_of(s)));

    viewer unfocused(server.port(), "ZRLE_24", false);
    ASSERT_TRUE(unfocused.connected());
    ASSERT_TRUE(unfocused.shows(image_of(s)));
    const first_messages first = parse_first(unfocused.transport().sent());
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.request_flags, 0x40);
}

using cursor_shape = rfb_reference_server::cursor_shape;

// Every pixel its own colour, a mask with holes, and rows that end inside
// their last mask byte.
cursor_shape cursor_of(int32_t w, int32_t h, int32_t hot_x, int32_t hot_y, uint32_t seed) {
    cursor_shape c;
    c.image = rfb_image(w, h);
    c.mask.resize(c.image.words.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            c.image.words[i] = (seed * 0x9E3779B1u + static_cast<uint32_t>(i) * 0x01F3A5C7u) & 0x00ffffffU;
            c.mask[i] = (x + 2 * y + static_cast<int32_t>(seed)) % 5 != 0;
        }
    c.hot_x = hot_x;
    c.hot_y = hot_y;
    return c;
}

// What a host that draws the cursor is given: ARGB, opaque where the mask
// is set, alpha 0 elsewhere.
std::vector<uint32_t> host_pixels(const cursor_shape& c) {
    std::vector<uint32_t> out(c.image.words.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = (c.mask[i] ? 0xff000000U : 0U) | c.image.words[i];
    return out;
}

// served with the cursor's shown pixels drawn with its hot spot at pointer.
rfb_image with_cursor(const rfb_image& served, const cursor_shape& c, pelk_abi::Point pointer) {
    rfb_image out = served;
    for (int32_t y = 0; y < c.image.height; ++y)
        for (int32_t x = 0; x < c.image.width; ++x) {
            const int32_t tx = pointer.x - c.hot_x + x, ty = pointer.y - c.hot_y + y;
            const size_t i = static_cast<size_t>(y) * c.image.width + x;
            if (c.mask[i] && tx >= 0 && ty >= 0 && tx < out.width && ty < out.height)
                out.words[static_cast<size_t>(ty) * out.width + tx] = c.image.at(x, y);
        }
    return out;
}

pelk_abi::Rect cursor_area(const cursor_shape& c, pelk_abi::Point pointer) {
    return {pointer.x - c.hot_x, pointer.y - c.hot_y, c.image.width, c.image.height};
}

std::vector<kavu_test::memory_image_frame::cursor_call> cursors_of(viewer& v) {
    std::lock_guard l(v.view().m);
    return v.view().cursors;
}

// A host that draws the cursor itself gets the server's shape: the one set
// before the viewer came, then a new one; the served pixels stay clean.
TEST(decoder_interop, cursor_shape_reaches_a_host_drawn_cursor) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    const codec_demo::scene s(160, 100, 9);
    rfb_image served = image_of(s);
    rfb_reference_server server(served);
    const cursor_shape first = cursor_of(13, 11, 6, 5, 1);
    server.set_cursor(first);
    viewer v(server.port(), "ZRLE_24");
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.shows(served));
    ASSERT_TRUE(poll_until([&] { return !cursors_of(v).empty(); }, 20s));
    auto got = cursors_of(v).back();
    EXPECT_EQ(got.size, (pelk_abi::Size{13, 11}));
    EXPECT_EQ(got.hot_spot, (pelk_abi::Point{6, 5}));
    EXPECT_EQ(got.pixels, host_pixels(first));

    const cursor_shape second = cursor_of(32, 20, 31, 0, 2);
    server.set_cursor(second);
    ASSERT_TRUE(poll_until([&] { return cursors_of(v).back().size.w == 32; }, 20s));
    got = cursors_of(v).back();
    EXPECT_EQ(got.size, (pelk_abi::Size{32, 20}));
    EXPECT_EQ(got.hot_spot, (pelk_abi::Point{31, 0}));
    EXPECT_EQ(got.pixels, host_pixels(second));

    // The pointer over the view draws nothing into it.
    v.decoder().pointer({40, 30}, 0);
    ASSERT_TRUE(poll_until([&] { return !server.pointer().empty(); }, 20s));
    served.words[0] = 0x00123456;
    server.update(served, {{0, 0, 1, 1}});
    EXPECT_TRUE(v.shows(served));

    // No cursor (sent as 0 x 0, ahead of the update's pixels) keeps the last
    // shape.
    const size_t calls = cursors_of(v).size();
    server.set_cursor({});
    served.words[1] = 0x00654321;
    server.update(served, {{1, 0, 1, 1}});
    EXPECT_TRUE(v.shows(served));
    EXPECT_EQ(cursors_of(v).size(), calls);
    EXPECT_EQ(v.transport().state(), kavu::decoder::state_running);
}

// A host that does not draw the cursor gets it drawn into the view at the
// pointer, within one step per channel of the shape where the mask is set
// and of the served pixels where it is clear; moved or held, it leaves the
// served pixels exactly, also where the server drew under it meanwhile.
TEST(decoder_interop, cursor_shape_is_drawn_and_removed_in_software) {
    auto clip = pelk::make_refc<test_clipboard>();
    clipboard_installed installed(clip);
    const codec_demo::scene s(160, 100, 4);
    rfb_image served = image_of(s);
    rfb_reference_server server(served);
    const cursor_shape shape = cursor_of(13, 11, 6, 5, 3);
    server.set_cursor(shape);
    viewer v(server.port(), "ZRLE_24", true, 3);
    ASSERT_TRUE(v.connected());
    // No pointer event yet: no cursor.
    ASSERT_TRUE(v.shows(served));

    // A pointer event draws it; the view is shown again after an update.
    int32_t ticks = 0;
    const auto touch_corner = [&] {
        served.words[0] = 0x00010203U * static_cast<uint32_t>(++ticks);
        server.update(served, {{0, 0, 1, 1}});
    };
    const auto point = [&](pelk_abi::Point p, uint32_t mask) {
        const size_t before = server.pointer().size();
        v.decoder().pointer(p, mask);
        EXPECT_TRUE(poll_until([&] { return server.pointer().size() > before; }, 20s));
        v.settle();
        touch_corner();
    };
    const pelk_abi::Point first{60, 40};
    point(first, 0);
    ASSERT_TRUE(v.shows(with_cursor(served, shape, first), 1, cursor_area(shape, first)));

    // Moved: the old place is clean. The server then paints a block over
    // part of the cursor; the decoder takes the cursor off before drawing
    // it in and puts it back on top.
    const pelk_abi::Point second{100, 70};
    point(second, 0);
    ASSERT_TRUE(v.shows(with_cursor(served, shape, second), 1, cursor_area(shape, second)));
    const pelk_abi::Rect block{90, 60, 20, 12};
    for (int32_t y = block.y; y < block.y + block.h; ++y)
        for (int32_t x = block.x; x < block.x + block.w; ++x)
            served.words[static_cast<size_t>(y) * served.width + x] = 0x00c08040;
    server.update(served, {block});
    ASSERT_TRUE(v.shows(with_cursor(served, shape, second), 1, cursor_area(shape, second)));

    // Held by the viewer (button bit 0x20): the cursor comes off entirely.
    point(second, 0x20);
    EXPECT_TRUE(v.shows(served));
}

// A server that offers 3.7 sends no SecurityResult after None: the decoder
// goes from its choice to ClientInit and is served. A server that offers 3.3
// is refused before the decoder says anything.
TEST(decoder_interop, version_3_7_server_is_served_and_3_3_refused) {
    {
        rfb_image served(32, 32, 0x00ff0000);
        rfb_reference_server server(served, "old", 7);
        viewer v(server.port(), "ZRLE_24");
        ASSERT_TRUE(v.connected());
        ASSERT_TRUE(v.shows(served));
        EXPECT_EQ(v.transport().name(), "old");
        EXPECT_EQ(v.transport().sent().substr(0, 14), std::string("RFB 003.007\n\x01\x01", 14));
        for (size_t i = 0; i < served.words.size(); i += 3) served.words[i] = 0x000000ff;
        server.update(served);
        EXPECT_TRUE(v.shows(served));
    }
    rfb_reference_server server(rfb_image(32, 32, 0x00ff0000), "older", 3);
    viewer v(server.port(), "ZRLE_24");
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(poll_until([&] { return v.bytes_received() >= 12; }, 20s));
    std::this_thread::sleep_for(300ms);
    v.settle();
    EXPECT_EQ(v.transport().sent(), "");
    EXPECT_EQ(v.transport().state(), -1);  // never left the version state
    EXPECT_EQ(v.view().last().width, 0);
}

} // namespace
