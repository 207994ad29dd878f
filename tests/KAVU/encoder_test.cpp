// Lifecycle, handshake and the client-message parser of the encoder.

#include "tests/KAVU/encoder_fixture.h"

#include "pelk/netbuf.h"
#include "pelk/os_info.h"
#include "pelk/zlib_stream.h"
#include "tests/support/error_text.h"

namespace encoder_test {
namespace {

using encoder_handshake = encoder_fixture;

// Each client version gets its own security exchange: below 3.7 the server
// names None as a uint32 and the client sends ClientInit next; at 3.7 the
// client chooses from the list and no SecurityResult follows; from 3.8 on a
// SecurityResult of 0 does.
TEST_F(encoder_handshake, serves_each_client_version_up_to_server_init) {
    // list is a one-entry security-type list (count 1, then type 1); ok is the four-byte zero
    // SecurityResult that clients from 3.8 on receive.
    const std::string list("\x01\x01", 2);
    const std::string ok("\0\0\0\0", 4);
    const struct {
        const char* client;
        std::string security;  // the server's bytes between its version line and ServerInit
        std::string choice;    // the client's bytes before ClientInit
    } rows[] = {
        {"RFB 003.003\n", std::string("\0\0\0\1", 4), ""},
        {"RFB 003.005\n", std::string("\0\0\0\1", 4), ""},
        {"RFB 002.000\n", std::string("\0\0\0\1", 4), ""},
        {"RFB 003.007\n", list, "\x01"},
        {"RFB 003.008\n", list + ok, "\x01"},
        {"RFB 003.009\n", list + ok, "\x01"},
        {"RFB 004.000\n", list + ok, "\x01"},
    };
    // Each row calls SetUp and TearDown itself, so every client version gets a fresh encoder,
    // transport and driver.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.client);
        SetUp();
        make();
        enc->start();
        // These 12 bytes are the server's version line, which goes out as soon as start is called.
        output_at_least(12);
        feed(client_msg().version(row.client));
        // The security types (or type) go out before the client says more.
        output_at_least(12 + (row.security.size() == 4 ? 4 : 2));
        // The client's security choice (empty below 3.7), then the ClientInit byte.
        feed(client_msg().raw(row.choice).u8(1));
        // 24 is the fixed part of ServerInit: two u16 sizes, a 16-byte pixel format and the u32
        // name length.
        const std::string o = output_at_least(12 + row.security.size() + 24);
        reader r{o, 0};
        EXPECT_EQ(r.bytes(12), "RFB 003.009\n");
        EXPECT_EQ(r.bytes(row.security.size()), row.security);
        EXPECT_EQ(r.u16(), 16);
        EXPECT_EQ(r.u16(), 8);
        r.bytes(16);
        std::string host, domain;
        pelk::get_hostname(host, domain);
        // The name is variable-length, so the test waits for len more bytes before comparing it
        // with the "domain\host" string.
        const uint32_t len = r.u32();
        const std::string all = output_at_least(r.pos + len);
        EXPECT_EQ(all.substr(r.pos), domain + "\\" + host);
        const auto calls = driver->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "open_device"), calls.end());
        // The whiteboards learn the area and the drawing board its timeout.
        {
            std::lock_guard l(boards[0]->m);
            ASSERT_FALSE(boards[0]->locations.empty());
            EXPECT_EQ(boards[0]->locations.back().w, 16);
        }
        // Running: a request is answered with an update.
        const size_t served = output_size();
        // An update request over the whole 16x8 area, with the incremental flag 0, must produce a
        // FramebufferUpdate as the next byte.
        feed(client_msg().request({0, 0, 16, 8}, 0));
        EXPECT_EQ(output_at_least(served + 1).at(served), char(kavu::msg_framebuffer_update));
        TearDown();
    }
}

TEST_F(encoder_handshake, a_version_line_split_across_batches_is_answered_once) {
    make();
    enc->start();
    output_at_least(12);
    // "RFB 003" is not a complete version line, so only the 12-byte server version may be in the
    // output at this point.
    feed(client_msg().raw("RFB 003"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(output_size(), 12u);
    feed(client_msg().raw(".008\n"));
    EXPECT_EQ(output_at_least(14).substr(12), std::string("\x01\x01", 2));
}

TEST_F(encoder_handshake, bytes_before_start_wait_and_are_parsed_after_start) {
    make();
    // Before start, the encoder must neither reply to these bytes nor close the transport.
    feed(client_msg().raw("RFB 003.0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(output_size(), 0u);
    EXPECT_EQ(transport->get(&recording_transport::closes), 0);
    enc->start();
    output_at_least(12);
    feed(client_msg().raw("08\n"));
    EXPECT_EQ(output_at_least(14).substr(12), std::string("\x01\x01", 2));
}

TEST_F(encoder_handshake, failures_end_the_stream_after_the_reply) {
    struct failing {
        const char* name;
        std::function<void(encoder_handshake&)> send;
        std::string reply_tail;
        bool needs_start = false;
    };
    // A SecurityResult of 1, then a u32 length of 0x1C (28), then the 28-character reason.
    const std::string refused = std::string("\0\0\0\1\0\0\0\x1C", 8) + "invalid authentication type!";
    const failing cases[] = {
        {"security choice 0",
         [](encoder_handshake& t) {
             t.feed(client_msg().version("RFB 003.008\n"));
             t.output_at_least(14);
             t.feed(client_msg().u8(0));
         },
         refused, true},
        // 3.7 has no reason string after a failed SecurityResult.
        {"security choice 0 at 3.7",
         [](encoder_handshake& t) {
             t.feed(client_msg().version("RFB 003.007\n"));
             t.output_at_least(14);
             t.feed(client_msg().u8(0));
         },
         std::string("\x01\x01\0\0\0\1", 6), true},
        {"unparsable version", [](encoder_handshake& t) { t.feed(client_msg().version("HELLO 3.8  \n")); }, "", true},
        {"unknown message type",
         [](encoder_handshake& t) {
             t.handshake();
             t.feed(client_msg().u8(9).raw("whatever"));
         },
         ""},
        {"too many encodings",
         [](encoder_handshake& t) {
             t.handshake();
             // SetEncodings (type 2), one padding byte, then a count of 0x0101 = 257 encodings
             // with no entries after it.
             t.feed(client_msg().u8(2).u8(0).raw(std::string("\x01\x01", 2)));
         },
         ""},
        {"invalid pixel format",
         [](encoder_handshake& t) {
             t.handshake();
             kavu::PixelFormat pf;
             // Only bpp is changed from the default pixel format, so the value 24 alone causes the
             // rejection.
             pf.bpp = 24;
             t.feed(client_msg().pixel_format(pf));
         },
         ""},
        {"cut text beyond 2 MiB",
         [](encoder_handshake& t) {
             t.handshake();
             // ClientCutText (type 6), with three padding bytes from u8(0) and "\0\0", then a
             // length of 0x00200001, one byte past 2 MiB.
             t.feed(client_msg().u8(6).u8(0).raw(std::string("\0\0\x00\x20\x00\x01", 6)));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        kavu::encoder_settings s;
        // The clipboard is enabled so that cut text is parsed rather than ignored.
        s.control_clipboard = s.clipboard_accept = true;
        make(s);
        if (c.needs_start) {
            enc->start();
            output_at_least(12);
        }
        c.send(*this);
        EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) == 1; }));
        const std::string o = transport->get(&recording_transport::out);
        // The three sends are the version line, the security list and the refusal.
        if (!c.reply_tail.empty()) {
            EXPECT_EQ(o.substr(o.size() - c.reply_tail.size()), c.reply_tail);
            // The refusal went out in one flush with the security types before it.
            EXPECT_EQ(transport->get(&recording_transport::sends), 3);
        }
        // Later bytes change nothing.
        feed(client_msg().raw("RFB 003.008\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(transport->get(&recording_transport::out), o);
        TearDown();
    }
}

TEST_F(encoder_handshake, a_compressed_clipboard_inflating_beyond_the_cut_ends_the_stream) {
    kavu::encoder_settings s;
    s.control_clipboard = s.clipboard_accept = true;
    make(s);
    const size_t pos = handshake();
    feed(client_msg().encodings({16, -139, -142}).request({0, 0, 16, 8}, 0));
    output_at_least(pos + 4);
    netbuf zipped;
    pelk::zlib_compress z(false);
    // The inflated text is one byte longer than 0xFFC00 (1047552). The compressed form is small,
    // so only the inflated size can end the stream, and no text may reach the driver.
    const std::string big(0xFFC00 + 1, 'x');
    z.push(zipped, big.data(), big.size());
    z.finish(zipped);
    feed(client_msg().cut(1, zipped.to_string()));
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) == 1; }));
    EXPECT_TRUE(driver->clipboard_texts().empty());
}

TEST_F(encoder_handshake, stop_releases_held_input_stops_the_boards_and_closes_once) {
    kavu::encoder_settings s;
    s.control_keyboard = s.control_mouse = true;
    make(s);
    const size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    output_at_least(pos + 4);
    // A key 'a' and mouse button 1 at (3,4) are left held down, so close has input to release.
    feed(client_msg().key(true, 'a').pointer(1, 3, 4));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1; }));
    enc->close();
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) == 1; }));
    const auto keys = driver->keys();
    // The two key records are the press and then the release made by close.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], (test_support::scripted_desktop_driver::key_record{false, 0, 'a'}));
    EXPECT_EQ(driver->mouse().back(), (test_support::scripted_desktop_driver::mouse_record{0, {3, 4}}));
    EXPECT_EQ(driver->calls().back(), "stop");
    EXPECT_EQ(boards[0]->stops, 1);
    // A second close must not close the transport again.
    enc->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(transport->get(&recording_transport::closes), 1);
}

TEST(encoder_proxy, every_name_fails_as_not_found) {
    auto t = pelk::make_refc<recording_transport>();
    auto e = pelk::make_refc<kavu::encoder>(pelk::refc_obj<kavu::encoder_ifc::transport>(t));
    // call_proxy_function is expected to fail for this name with the error text shown.
    EXPECT_EQ(test_support::error_text([&] { kavu::call_proxy_function(*e, "anything"); }),
              ":Error in 'call_proxy_function'");
    e->close();
    EXPECT_TRUE(eventually([&] { return t->get(&recording_transport::closes) == 1; }));
}

TEST(encoder_stat, buckets_age_out_of_the_window) {
    kavu::encoder_stat s;
    // The second argument is a time; 6000 apart puts the two samples in adjacent buckets.
    s.add(5, 0);
    s.add(7, 6000);
    EXPECT_EQ(s.window_count, 2u);
    EXPECT_EQ(s.window_max, 7u);
    s.add(1, 6000 * 11);  // bucket 1 leaves the window with the max
    EXPECT_EQ(s.window_count, 1u);
    EXPECT_EQ(s.window_sum, 1u);
    EXPECT_EQ(s.window_max, 1u);
    s.add(2, 6000 * 40);  // a gap of 11 or more buckets starts over
    EXPECT_EQ(s.window_count, 1u);
    EXPECT_EQ(s.window_sum, 2u);
    // After the restart, with one sample in the window, average() returns -1.
    EXPECT_EQ(s.average(), -1);
}

} // namespace
} // namespace encoder_test
