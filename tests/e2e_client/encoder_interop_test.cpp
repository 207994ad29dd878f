// Our encoder served to a standard RFB client (libvncclient, in process) over
// a loopback TCP bridge: the scripted desktop driver holds the synthetic
// scene, the client decodes it, sends input and receives clipboard text.
//
// What a standard client meets here: the encoder offers version 3.9 and the
// client answers 3.8 (a client that answers 3.3 or 3.7 gets the security
// exchange of its version); the first update carries a
// DesktopSize rectangle whether the client listed it or not; ServerCutText
// is Latin-1 for a client without the Unicode encodings; a local clipboard
// change that comes with no screen change waits for the next update or the
// client's next message; button 6 (0x20) is a whiteboard pen bit, not input.

#include "KAVU/encoder.h"
#include "KAVU/region.h"
#include "KAVU/zip_stream.h"
#include "tests/support/rfb_image.h"
#include "tests/support/rfb_reference_client.h"
#include "tests/support/scripted_desktop_driver.h"
#include "tests/support/tcp_bridge.h"
#include "tools/codec_demo/scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using key_record = scripted_desktop_driver::key_record;
using mouse_record = scripted_desktop_driver::mouse_record;

rfb_image image_of(const codec_demo::scene& s) { return rfb_image(s.width(), s.height(), s.pixels(), s.stride_bytes()); }

// The session layer's side of the encoder over one TCP connection. With
// offered_version, the client sees that version line in place of the
// encoder's, so that a standard client answers with an older version.
class bridge_transport : public kavu::encoder_ifc::transport {
public:
    bridge_transport(tcp_connection& conn, std::string offered_version)
        : conn_(conn), offered_version_(std::move(offered_version)) {}
    void send(netbuf& bytes) override {
        if (!offered_version_.empty()) {
            // The encoder's first flush is its version line alone.
            EXPECT_EQ(bytes.to_string(), "RFB 003.009\n");
            netbuf line(std::exchange(offered_version_, {}));
            conn_.send(line);
            return;
        }
        conn_.send(bytes);
    }
    void closed() override {
        conn_.shutdown_write();
        closed_ = true;
    }
    void user_message(const std::string&) override {}
    void user_active(bool) override {}
    void reserved() override {}
    void black_screen_end(uint64_t*) override {}
    void desktop_driver(int32_t) override {}
    bool was_closed() const { return closed_; }

private:
    tcp_connection& conn_;  // outlives this transport's use: the test waits for closed()
    std::string offered_version_;  // encoder's task thread only
    std::atomic<bool> closed_{false};
};

class bridged_encoder : public kavu::encoder {
public:
    bridged_encoder(const pelk::refc_obj<bridge_transport>& t, pelk::refc_obj<scripted_desktop_driver> d)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)), driver_(std::move(d)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override { return driver_; }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
    // Unthrottled: a loaded machine must not hold updates back.
    bool read_cpu_usage(double&, double&) override { return false; }

private:
    pelk::refc_obj<scripted_desktop_driver> driver_;
};

kavu::encoder_settings interactive() {
    kavu::encoder_settings s;
    s.control_keyboard = s.control_mouse = s.control_clipboard = true;
    s.clipboard_accept = s.clipboard_notify = true;
    return s;
}

// One encoder behind a loopback listener. The client's constructor blocks
// until the handshake is done, so the connection is accepted and joined to
// a new encoder on a thread of its own.
class served_encoder {
public:
    explicit served_encoder(pelk::refc_obj<scripted_desktop_driver> driver,
                            const kavu::encoder_settings& settings = interactive(),
                            const std::string& offered_version = {})
        : driver_(std::move(driver)) {
        acceptor_ = std::thread([this, settings, offered_version] {
            conn_ = listener_.accept(20s);
            if (!conn_) return;
            transport_ = pelk::make_refc<bridge_transport>(*conn_, offered_version);
            enc_ = pelk::make_refc<bridged_encoder>(transport_, driver_);
            enc_->apply_settings(settings);
            conn_->start(
                [this, e = enc_](netbuf& bytes) {
                    {
                        std::lock_guard l(hello_mutex_);
                        if (client_version_.size() < 12) client_version_ += bytes.to_string().substr(0, 12);
                    }
                    e->received(bytes);
                },
                [e = enc_] { e->close(); });
            enc_->start();
        });
    }
    served_encoder(const served_encoder&) = delete;
    served_encoder& operator=(const served_encoder&) = delete;
    ~served_encoder() {
        joined();
        if (!enc_) return;
        enc_->close();
        EXPECT_TRUE(poll_until([&] { return transport_->was_closed(); }, 20s));
        conn_->close();  // the pump and its references to the encoder end here
        enc_.reset();
    }

    uint16_t port() const { return listener_.port(); }
    // The version line the client answered with.
    std::string client_version() {
        std::lock_guard l(hello_mutex_);
        return client_version_.substr(0, 12);
    }
    // True once a client was accepted and an encoder serves it.
    bool joined() {
        if (acceptor_.joinable()) acceptor_.join();
        return static_cast<bool>(enc_);
    }

private:
    pelk::refc_obj<scripted_desktop_driver> driver_;
    tcp_listener listener_;
    std::thread acceptor_;
    std::unique_ptr<tcp_connection> conn_;
    pelk::refc_obj<bridge_transport> transport_;
    pelk::refc_obj<bridged_encoder> enc_;
    std::mutex hello_mutex_;  // guards client_version_
    std::string client_version_;
};

pelk::refc_obj<scripted_desktop_driver> driver_showing(const codec_demo::scene& s) {
    auto d = pelk::make_refc<scripted_desktop_driver>(s.width(), s.height());
    d->set_snapshot_grabs(true);
    d->show(s.pixels(), s.width(), kavu::Region(pelk_abi::Rect{0, 0, s.width(), s.height()}));
    return d;
}

// What the scene's last steps changed.
kavu::Region steps(codec_demo::scene& s, int count) {
    kavu::Region changed;
    for (int i = 0; i < count; ++i)
        for (const auto& r : s.step()) changed.add_rect(r);
    return changed;
}

::testing::AssertionResult shows(rfb_reference_client& client, const codec_demo::scene& s) {
    const rfb_image want = image_of(s);
    if (client.run_until_frame_equals(want, 20s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing_pixels(client.frame(), want) << " pixels differ after "
                                         << client.updates() << " updates, frame " << client.width() << "x"
                                         << client.height() << ", connected " << client.connected();
}

// The first frame, and the second: the DesktopSize rectangle of the first
// update makes the client allocate its frame anew and ask for all of it
// again, so the encoder sends the whole desktop twice at connect.
::testing::AssertionResult connected(rfb_reference_client& client, const codec_demo::scene& s) {
    auto first = shows(client, s);
    if (!first) return first;
    if (!client.run_until_updates(2, 20s)) return ::testing::AssertionFailure() << "no second full frame";
    return shows(client, s);
}

TEST(encoder_interop, standard_client_decodes_full_and_incremental_updates_exactly) {
    codec_demo::scene s(320, 200, 7);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client client(server.port());
    ASSERT_TRUE(server.joined());
    EXPECT_EQ(client.width(), 320);
    EXPECT_EQ(client.height(), 200);
    EXPECT_NE(client.desktop_name().find('\\'), std::string::npos);
    ASSERT_TRUE(shows(client, s));

    // A standard client asks again for the whole frame.
    const int32_t asked = client.updates();
    ASSERT_TRUE(client.request_full_update());
    ASSERT_TRUE(client.run_until_updates(asked + 1, 20s));
    ASSERT_TRUE(shows(client, s));

    // Several steps at once, then each step alone; only the changed areas.
    for (int round = 0; round < 6; ++round) {
        const int32_t before = client.updates();
        driver->show(s.pixels(), s.width(), steps(s, round == 0 ? 5 : 1));
        ASSERT_TRUE(shows(client, s)) << "round " << round;
        EXPECT_GT(client.updates(), before);
    }
}

// Large rectangles written in bands and deflated in blocks on several
// threads, mixed with small ones through the single stream, read by a
// standard inflater.
TEST(encoder_interop, standard_client_reads_rectangles_deflated_in_blocks) {
    const kavu::deflate_split saved = kavu::deflate_split_settings();
    kavu::set_deflate_split({4096, 1500, 3, 4096});
    struct restore {
        kavu::deflate_split s;
        ~restore() { kavu::set_deflate_split(s); }
    } guard{saved};
    const int64_t splits = kavu::deflate_split_count();

    codec_demo::scene s(320, 200, 11);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client client(server.port());
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));
    EXPECT_GT(kavu::deflate_split_count(), splits);
    for (int round = 0; round < 8; ++round) {
        driver->show(s.pixels(), s.width(), steps(s, round % 3 == 0 ? 6 : 1));
        ASSERT_TRUE(shows(client, s)) << "round " << round;
    }
    const int32_t asked = client.updates();
    ASSERT_TRUE(client.request_full_update());
    ASSERT_TRUE(client.run_until_updates(asked + 1, 20s));
    ASSERT_TRUE(shows(client, s));
}

// A scroll reported as a copy reaches a client that lists CopyRect as
// CopyRect plus the new line, and one that does not as pixels. For the
// first the driver's frame keeps the old pixels in the scrolled area, so
// the client shows the scene only when it made every copy itself.
class scroll : public ::testing::TestWithParam<bool> {};

TEST_P(scroll, scrolled_text_arrives_exactly) {
    const bool copy_rect = GetParam();
    codec_demo::scene s(256, 160, 3, codec_demo::scene_mode::scrolling_text);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client::options opts;
    opts.encodings = copy_rect ? "zrle copyrect raw" : "zrle raw";
    rfb_reference_client client(server.port(), opts);
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));
    for (int step = 0; step < 8; ++step) {
        kavu::Region changed = steps(s, 1);
        ASSERT_EQ(s.copies().size(), 1U);
        const auto& copy = s.copies().front();
        const kavu::Region moved(copy.dest);
        changed.subtract(moved);
        // The scene's delta points from the destination to the source.
        const pelk_abi::Point delta{-copy.delta.x, -copy.delta.y};
        if (copy_rect) {
            // The copy first, then the new line (a grab reports changes
            // before copies, which would mean the line moved too).
            driver->add_copied(copy.dest, delta);
            ASSERT_TRUE(poll_until([&] { return !driver->changes_pending(); }, 20s));
            driver->show(s.pixels(), s.width(), changed);
        } else {
            driver->show(s.pixels(), s.width(), changed, moved, delta);
        }
        ASSERT_TRUE(shows(client, s)) << "step " << step;
    }
}

std::string scroll_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "copy_rect" : "no_copy_rect"; }
INSTANTIATE_TEST_SUITE_P(encoder_interop, scroll, ::testing::Bool(), scroll_name);

// Keys and buttons arrive as the client sent them (X11 keysyms, kind 0),
// except button 6 (0x20, a horizontal wheel for standard clients), which
// this protocol reserves for whiteboard pen strokes; clipboard text crosses
// both ways as Latin-1 on the wire and UTF-8 at the driver.
TEST(encoder_interop, input_and_clipboard_cross_both_ways) {
    codec_demo::scene s(200, 120, 5);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client client(server.port());
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));  // pointer events count only inside the sent desktop

    ASSERT_TRUE(client.send_key('a', true));
    ASSERT_TRUE(client.send_key('a', false));
    ASSERT_TRUE(client.send_key(0xFFE1, true));  // Shift_L
    ASSERT_TRUE(client.send_key(0xFFE1, false));
    ASSERT_TRUE(client.send_pointer(10, 20, 0));
    ASSERT_TRUE(client.send_pointer(10, 20, 1));
    ASSERT_TRUE(client.send_pointer(199, 119, 0));
    ASSERT_TRUE(client.send_pointer(199, 119, 8));     // wheel up
    ASSERT_TRUE(client.send_pointer(199, 119, 0x20));  // button 6: a pen stroke here
    ASSERT_TRUE(client.send_pointer(199, 119, 0));
    ASSERT_TRUE(client.send_cut_text("caf\xe9"));
    const std::vector<key_record> keys = {{true, 0, 'a'}, {false, 0, 'a'}, {true, 0, 0xFFE1}, {false, 0, 0xFFE1}};
    const std::vector<mouse_record> mouse = {
        {0, {10, 20}}, {1, {10, 20}}, {0, {199, 119}}, {8, {199, 119}}, {0, {199, 119}}};
    EXPECT_TRUE(poll_until([&] { return driver->mouse().size() >= 5 && !driver->clipboard_texts().empty(); }, 20s));
    EXPECT_EQ(driver->keys(), keys);
    EXPECT_EQ(driver->mouse(), mouse);
    EXPECT_EQ(driver->clipboard_texts(), std::vector<std::string>{"caf\xc3\xa9"});

    // A local copy goes out with the next update or the flush after the
    // client's next message, not on its own.
    driver->set_clipboard_text("na\xc3\xafve caf\xc3\xa9");
    ASSERT_TRUE(poll_until([&] { return !driver->changes_pending(); }, 20s));  // taken by a grab
    EXPECT_FALSE(client.run_until([&] { return !client.server_cut_texts().empty(); }, 200ms));
    ASSERT_TRUE(client.send_pointer(5, 5, 0));
    ASSERT_TRUE(client.run_until([&] { return !client.server_cut_texts().empty(); }, 20s));
    EXPECT_EQ(client.server_cut_texts(), std::vector<std::string>{"na\xefve caf\xe9"});

    driver->set_clipboard_text("second");
    driver->show(s.pixels(), s.width(), steps(s, 1));
    ASSERT_TRUE(client.run_until([&] { return client.server_cut_texts().size() == 2; }, 20s));
    EXPECT_EQ(client.server_cut_texts().back(), "second");
    EXPECT_TRUE(shows(client, s));
}

// Clients that list less than we use still decode: the encoder sends
// DesktopSize in the first update and ZRLE rectangles whatever the list,
// and the standard client takes both unasked.
struct client_case {
    const char* name;
    const char* encodings;
    bool desktop_size;
};

std::string client_case_name(const ::testing::TestParamInfo<client_case>& p) { return p.param.name; }

class client_lists : public ::testing::TestWithParam<client_case> {};

TEST_P(client_lists, client_decodes_what_it_did_not_list) {
    codec_demo::scene s(160, 100, 11);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client::options opts;
    opts.encodings = GetParam().encodings;
    opts.desktop_size = GetParam().desktop_size;
    rfb_reference_client client(server.port(), opts);
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));
    driver->show(s.pixels(), s.width(), steps(s, 3));
    ASSERT_TRUE(shows(client, s));
}

INSTANTIATE_TEST_SUITE_P(encoder_interop, client_lists,
                         ::testing::Values(client_case{"no_desktop_size", "zrle copyrect raw", false},
                                           client_case{"raw_only", "raw", true},
                                           client_case{"hextile_raw", "hextile raw", true}),
                         client_case_name);

// A client that meets a server offering 3.3 or 3.7 answers with that version,
// and the encoder speaks it: at 3.3 it names the security type, at 3.7 no
// SecurityResult follows None.
class older_client : public ::testing::TestWithParam<const char*> {};

TEST_P(older_client, is_served_at_its_version) {
    codec_demo::scene s(160, 100, 6);
    auto driver = driver_showing(s);
    served_encoder server(driver, interactive(), GetParam());
    rfb_reference_client client(server.port());
    ASSERT_TRUE(server.joined());
    EXPECT_EQ(server.client_version(), GetParam());
    EXPECT_EQ(client.width(), 160);
    EXPECT_NE(client.desktop_name().find('\\'), std::string::npos);
    ASSERT_TRUE(connected(client, s));
    driver->show(s.pixels(), s.width(), steps(s, 3));
    ASSERT_TRUE(shows(client, s));
    ASSERT_TRUE(client.send_key(0x61, true));
    EXPECT_TRUE(poll_until([&] { return !driver->keys().empty(); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(encoder_interop, older_client, ::testing::Values("RFB 003.003\n", "RFB 003.007\n"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param).substr(4, 7) == "003.003" ? "v3_3" : "v3_7";
                         });

// A desktop that grows mid-session reaches the client as DesktopSize and a
// full frame of the new size.
TEST(encoder_interop, resized_desktop_reaches_the_client) {
    codec_demo::scene s(160, 100, 2);
    auto driver = driver_showing(s);
    served_encoder server(driver);
    rfb_reference_client client(server.port());
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));
    const codec_demo::scene bigger(240, 130, 2);
    driver->resize_showing(bigger.width(), bigger.height(), bigger.pixels());
    ASSERT_TRUE(shows(client, bigger));
}

// The Cursor rectangle (-239) is the standard rich cursor: the client takes
// the shape and the image stays the desktop's (nothing drawn into it).
TEST(encoder_interop, cursor_shape_reaches_a_client_that_draws_it) {
    codec_demo::scene s(160, 100, 4);
    auto driver = driver_showing(s);
    kavu::cursor_image cursor;
    cursor.set_arrow();
    driver->set_cursor(cursor);
    served_encoder server(driver);
    rfb_reference_client::options opts;
    opts.cursor = true;
    rfb_reference_client client(server.port(), opts);
    ASSERT_TRUE(server.joined());
    ASSERT_TRUE(connected(client, s));
    EXPECT_TRUE(client.run_until([&] { return client.cursor_shapes() >= 1; }, 20s));
    EXPECT_EQ(client.cursor_shapes(), 1);
}

} // namespace
