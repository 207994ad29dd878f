// The decoder's handshake and server-message parser, fed hand-made bytes.

#include "decoder_fixture.h"

#include "KAVU/protocol.h"

#include <gtest/gtest.h>

namespace decoder_test {
namespace {

// Flag name handed to pin(); tests run with it on and off. On, a refused version line, an
// out-of-bound ServerInit size or a failed server message closes the decoder (one closed call,
// last state 6); off, the decoder stays open and nothing is drawn.
constexpr const char* lib1445 = "2024-03-19 LIB-1445 disconnect stream on internal error";

using decoder_protocol = decoder_fixture;

// Construction alone reports clipboard, control view, black screen, driver 0 and one keyboard
// mode, yet sends nothing; the client speaks only once the server's whole 12-byte version line has
// arrived.
TEST_F(decoder_protocol, construction_reports_and_speaks_only_after_the_version_line) {
    make();
    t->with([](recording_transport& r) {
        EXPECT_EQ(r.clipboard_flags, std::vector<bool>{true});
        EXPECT_EQ(r.controls, std::vector<bool>{true});
        EXPECT_EQ(r.black, std::vector<bool>{false});
        EXPECT_EQ(r.drivers, std::vector<int32_t>{0});
        EXPECT_EQ(r.keyboard_modes.size(), 1u);
        if (!r.keyboard_modes.empty()) {
            // Mode 1 maps to "local" in keyboard_mode_to_string, as keyboard_mode_texts checks.
            EXPECT_EQ(r.keyboard_modes[0].mode, 1);
        }  // auto is stored as local
        // sends counts send() calls, so zero proves no bytes went out before the server spoke.
        EXPECT_EQ(r.sends, 0);
        return 0;
    });
    // A version line split over two receptions.
    feed("RFB 003");
    // "RFB 003" is 7 of the 12 bytes: the decoder must keep them and answer nothing yet.
    EXPECT_EQ(t->take_sent(), "");
    // No state is reported either until the line is complete; state 1 appears only after the
    // second piece.
    EXPECT_TRUE(t->with([](recording_transport& r) { return r.states.empty(); }));
    feed(".008\n");
    EXPECT_EQ(t->take_sent(), "RFB 003.008\n");
    EXPECT_EQ(t->with([](recording_transport& r) { return r.states; }), std::vector<int32_t>{1});
}

// With the flag off, any version above 3.8, even 10.0, gets a 3.9 answer; with it on, 10.0 and
// 3.100 are refused while 3.9 itself is echoed. 3.7 and 3.8 are echoed, and anything below 3.7 or
// without the "RFB " prefix is refused in both states.
TEST_F(decoder_protocol, version_table) {
    struct row {
        const char* server;
        bool flag;
        const char* answer;  // null: refused
    } rows[] = {
        {"RFB 003.003\n", false, nullptr},      {"RFB 003.006\n", false, nullptr},
        {"RFB 003.007\n", false, "RFB 003.007\n"},
        {"RFB 003.008\n", false, "RFB 003.008\n"}, {"RFB 003.011\n", false, "RFB 003.009\n"},
        {"RFB 004.000\n", false, "RFB 003.009\n"}, {"RFB 010.000\n", false, "RFB 003.009\n"},
        {"RFB 010.000\n", true, nullptr},        {"RFB 003.100\n", true, nullptr},
        {"RFB 003.009\n", true, "RFB 003.009\n"}, {"XYZ 003.008\n", false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.server) + (r.flag ? " flag on" : ""));
        pin(lib1445, r.flag);
        // A fresh transport per row starts sends and closed calls at zero; make() then builds a
        // new decoder on it.
        t = pelk::make_refc<recording_transport>();
        make();
        feed(r.server);
        const std::string sent = t->take_sent();
        if (r.answer) {
            EXPECT_EQ(sent, r.answer);
        } else {
            EXPECT_EQ(sent, "");
            // Flag on: closed, the transport hears only closed.
            EXPECT_EQ(t->with([](recording_transport& x) { return x.closed_calls; }), r.flag ? 1 : 0);
        }
        // Closes and drops this row's decoder before the next make() replaces it.
        finish();
    }
}

// At 3.7 no SecurityResult follows None: ClientInit goes with the choice.
TEST_F(decoder_protocol, security_types_and_result) {
    // The client's reply to a single None offer: the chosen scheme 1, then ClientInit's one byte,
    // 1.
    const std::string choice_and_init("\x01\x01", 2);
    // Example, second row: three schemes 2, 5, 1 are offered; the decoder finds 1 last, answers
    // "\x01" and waits for the SecurityResult at state 2. Offers lacking scheme 1 leave it at
    // state 1 and send nothing.
    struct row {
        const char* version;
        std::string bytes;
        std::string answer;
        int32_t state;
    } rows[] = {
        {"RFB 003.008\n", bytes().u8(1).u8(2).s, "", 1},             // without 1: refused
        {"RFB 003.008\n", bytes().u8(3).u8(2).u8(5).u8(1).s, "\x01", 2},  // 1 anywhere
        {"RFB 003.008\n", bytes().u8(0).s, "", 1},                   // no scheme
        {"RFB 003.008\n", bytes().u8(1).u8(1).u32(1).s, "\x01", 2},  // failed result: no ClientInit
        {"RFB 003.008\n", bytes().u8(1).u8(1).u32(0).s, choice_and_init, 3},
        {"RFB 003.009\n", bytes().u8(1).u8(1).u32(0).s, choice_and_init, 3},
        {"RFB 003.007\n", bytes().u8(1).u8(2).s, "", 1},
        {"RFB 003.007\n", bytes().u8(0).s, "", 1},
        {"RFB 003.007\n", bytes().u8(3).u8(2).u8(5).u8(1).s, choice_and_init, 3},
        {"RFB 003.007\n", bytes().u8(1).u8(1).s, choice_and_init, 3},
    };
    for (const row& r : rows) {
        // The bytes hold zeros and control values, so they are traced as hex.
        SCOPED_TRACE(r.version + hex(r.bytes));
        t = pelk::make_refc<recording_transport>();
        make();
        feed(r.version);
        t->take_sent();
        feed(r.bytes);
        EXPECT_EQ(t->take_sent(), r.answer);
        EXPECT_EQ(t->with([](recording_transport& x) { return x.states.back(); }), r.state);
        finish();
    }
}

// States 1 to 4 follow each handshake step; at 3.7 state 2 is skipped because no SecurityResult is
// awaited.
TEST_F(decoder_protocol, server_init_reports_and_sends_the_first_batch) {
    const struct {
        const char* version;
        std::vector<int32_t> states;
    } rows[] = {{"RFB 003.008\n", {1, 2, 3, 4}}, {"RFB 003.007\n", {1, 3, 4}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        t = pelk::make_refc<recording_transport>();
        make();
        handshake(64, 48, row.version);
        const std::string sent = t->take_sent();
        ASSERT_EQ(t->with([](recording_transport& r) { return r.states; }), row.states);
        t->with([](recording_transport& r) {
            EXPECT_EQ(r.names, std::vector<std::string>{"host\\name"});
            EXPECT_EQ(r.monitor_sizes.size(), 1u);
            EXPECT_EQ(r.last_regions.regions.size(), 1u);
            EXPECT_EQ(r.last_regions.regions[0].rect, (Rect{0, 0, 64, 48}));
            EXPECT_EQ(r.last_regions.names, std::vector<std::string>{"na"});
            EXPECT_EQ(r.focus_areas.back(), (Rect{0, 0, 64, 48}));
            // The synthetic format update goes to the recording only.
            EXPECT_EQ(r.records.size(), 1u);
            if (!r.records.empty()) {
                // A one-rectangle update holding a 0x0 rectangle of encoding -175 followed by the
                // 16-byte format: the same form a server's pixel format pseudo-rectangle takes
                // later in this file.
                EXPECT_EQ(hex(r.records[0]), hex(bytes().update(1).rect(0, 0, 0, 0, -175).format32().s));
            }
            return 0;
        });
        // Version, security choice, ClientInit, then SetPixelFormat,
        // SetEncodings (ZRLE first) and a full request without focus.
        std::vector<int32_t> encodings = kavu::client_encodings(16, false);
        bytes want;
        want.raw(row.version).u8(1).u8(1);
        // SetPixelFormat: type 0, three padding bytes, then the same 32-bit format the server
        // announced.
        want.u8(0).u8(0).u8(0).u8(0).format32();
        // SetEncodings: type 2, one padding byte, a 16-bit count, then each encoding as 32 bits.
        want.u8(2).u8(0).u16(static_cast<uint32_t>(encodings.size()));
        for (int32_t e : encodings) want.u32(static_cast<uint32_t>(e));
        // Ten-byte update request: type 3, flag byte 0x40, then x 0, y 0, w 64, h 48, the whole
        // framebuffer.
        want.u8(3).u8(0x40).u16(0).u16(0).u16(64).u16(48);
        EXPECT_EQ(hex(sent), hex(want.s));
        finish();
    }
}

// ServerInit sizes are bounded like layout changes whatever the flag: the
// host is never asked for a frame of 0 x 0, 65535 x 65535, or of more than
// 2^27 pixels.
TEST_F(decoder_protocol, server_init_size_bound_in_both_flag_states) {
    // Worked areas: 16384 x 16384 is 2^28, and 16384 x 8193 is 2^27 + 16384, both over the limit;
    // a zero side or a 65535 side is refused whatever the area.
    const Rect sizes[] = {{0, 0, 0, 0},         {0, 0, 65535, 65535}, {0, 0, 0, 48},
                          {0, 0, 64, 65535},    {0, 0, 65534, 65534}, {0, 0, 16384, 16384},
                          {0, 0, 16384, 8193}};
    for (bool flag : {false, true}) {
        for (const Rect& size : sizes) {
            SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + (flag ? " flag on" : " flag off"));
            pin(lib1445, flag);
            t = pelk::make_refc<recording_transport>();
            make();
            // Version, one None scheme, a zero SecurityResult, then ServerInit with the size under
            // test and the name "x".
            feed(bytes().raw("RFB 003.008\n").u8(1).u8(1).u32(0).u16(static_cast<uint32_t>(size.w))
                     .u16(static_cast<uint32_t>(size.h)).format32().str("x"));
            t->with([&](recording_transport& r) {
                EXPECT_TRUE(r.monitor_sizes.empty());
                EXPECT_TRUE(r.names.empty());
                EXPECT_TRUE(r.frames.empty());
                EXPECT_EQ(r.closed_calls, flag ? 1 : 0);
                // Without the flag the ServerInit is never taken, so the state stays at 3, after
                // ClientInit.
                EXPECT_EQ(r.states.back(), flag ? 6 : 3);
                return 0;
            });
            finish();
        }
    }
    // The largest sizes are served.
    for (const Rect& size : {Rect{0, 0, 65534, 1}, Rect{0, 0, 16384, 8192}, Rect{0, 0, 65534, 2048}}) {
        t = pelk::make_refc<recording_transport>();
        make();
        handshake(size.w, size.h);
        EXPECT_EQ(t->with([](recording_transport& r) { return r.states.back(); }), 4);
        finish();
    }
}

// A true-colour channel with maximum 0 draws 0, whether the format came
// with ServerInit or in a PixelFormat rectangle; the stream stays open.
TEST_F(decoder_protocol, a_channel_with_maximum_0_draws_0) {
    // 8 bits: red max 0 at shift 5, green max 7 at shift 2, blue max 3 at 0.
    const std::string format = bytes().u8(8).u8(8).u8(0).u8(1).u16(0).u16(7).u16(3).u8(5).u8(2).u8(0).u8(0).u8(0).u8(0).s;
    pin(lib1445, true);
    running();
    // First pixel 0xFF: green (0xFF >> 2) & 7 = 7 and blue 0xFF & 3 = 3 are full, red adds
    // nothing. Second pixel 0x04: green (4 >> 2) & 7 = 1, so 255 / 7 rounds down to 36, or 0x24.
    feed(bytes().update(2).rect(0, 0, 0, 0, -175).raw(format).rect(0, 0, 2, 1, 0).u8(0xFF).u8(0x04));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->at(0, 0), 0xFF00FFFFu);
    EXPECT_EQ(f->at(1, 0), 0xFF002400u);  // green 1 of 7
    // A cursor in that format is read too.
    feed(bytes().update(1).rect(0, 0, 1, 1, -239).u8(0xFF).u8(0x80));
    EXPECT_EQ(t->with([](recording_transport& r) { return r.closed_calls; }), 0);
    EXPECT_EQ(t->with([](recording_transport& r) { return r.states.back(); }), 4);
}

TEST_F(decoder_protocol, messages_that_wait_and_messages_that_are_skipped) {
    running();
    // Bell, drag&drop and console buffers are read and dropped.
    feed(bytes().u8(2).u8(12).u8(0).u8(0).u8(4).u8(0).u8(0xAA).u8(0xBB).u8(15).u8(0).u16(0).u32(0).u32(0).u32(0));
    // A colour map in two pieces: nothing happens until it is whole.
    const std::string map = bytes().u8(1).u8(0).u16(0).u16(1).u16(0x1200).u16(0x3400).u16(0x5600).s;
    // The header is 6 bytes, so 7 cuts inside the red word; the decoder must hold the piece until
    // the other 5 bytes come.
    feed(map.substr(0, 7));
    feed(map.substr(7));
    // A pixel format pseudo-rectangle back to 8-bit colour-mapped, then a
    // Raw pixel through the palette.
    feed(bytes().update(2).rect(0, 0, 0, 0, -175).u8(8).u8(8).u8(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0)
             .rect(0, 0, 1, 1, 0).u8(0));
    memory_image_frame* f = t->frame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->at(0, 0), 0xFF123456u);
    EXPECT_EQ(t->with([](recording_transport& r) { return r.closed_calls; }), 0);
}

TEST_F(decoder_protocol, bytes_after_close_are_ignored) {
    running();
    // This explicit close accounts for the single closed call checked at the end.
    d->close();
    settle();
    feed(bytes().update(1).rect(0, 0, 1, 1, 0).px32(0x010203));
    // Frames are made only when an update draws, so a null frame shows the update was never
    // handled.
    EXPECT_EQ(t->frame(0), nullptr);
    EXPECT_EQ(t->take_sent(), "");
    EXPECT_EQ(t->with([](recording_transport& r) { return r.closed_calls; }), 1);
}

// Every bound on server input fails the message: with the flag the decoder
// closes, without it the bytes stay and nothing is drawn.
TEST_F(decoder_protocol, bounds_fail_cleanly_in_both_flag_states) {
    struct row {
        const char* what;
        std::string bytes;
    };
    // The colour every bad row tries to draw; the pixel check below asserts it never lands.
    const uint32_t red = 0xFF0000;
    // Worked bounds: a rectangle at x 63 that is 2 wide reaches x 64 on a 64-wide frame; a copy
    // source at x 62 that is 4 wide reaches x 65; a colour map from 250 with 10 entries needs 260
    // slots.
    const row rows[] = {
        {"one pixel beyond the edge", bytes().update(1).rect(63, 0, 2, 1, 0).px32(red, 2).s},
        {"beyond the bottom", bytes().update(1).rect(0, 47, 1, 2, 0).px32(red, 2).s},
        {"copy source outside", bytes().update(1).rect(0, 0, 4, 4, 1).u16(62).u16(0).s},
        {"copy source far outside", bytes().update(1).rect(0, 0, 4, 4, 1).u16(0xFFFF).u16(0xFFFF).s},
        {"colour map beyond 256", bytes().u8(1).u8(0).u16(250).u16(10).s},
        {"cursor too large", bytes().update(1).rect(0, 0, 2000, 2000, -239).s},
        {"desktop size 0", bytes().update(1).rect(0, 0, 0, 10, -223).s},
        {"unknown message", bytes().u8(7).s},
        {"unsupported encoding", bytes().update(1).rect(0, 0, 1, 1, 999).s},
        {"hextile", bytes().update(1).rect(0, 0, 1, 1, 5).s},
        {"keyboard state without its flag", bytes().update(1).rect(0, 0, 0, 0, -137).u32(0).s},
        {"back buffer index 2", bytes().update(1).rect(2, 0, 0, 0, 123).s},
        {"cut text too long", bytes().u8(3).u8(0).u16(0).u32(64u << 20).s},
    };
    for (bool flag : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (flag ? " flag on" : " flag off"));
            pin(lib1445, flag);
            t = pelk::make_refc<recording_transport>();
            running();
            const int32_t states_before = t->with([](recording_transport& x) { return int32_t(x.states.size()); });
            feed(r.bytes);
            // Again: without the flag the same bytes fail again.
            feed("");
            t->with([&](recording_transport& x) {
                EXPECT_EQ(x.closed_calls, flag ? 1 : 0);
                EXPECT_EQ(x.states.back() == 6, flag);
                // Whatever the handshake sent was taken in running(), so any byte here would be a
                // reply to the bad message.
                EXPECT_TRUE(x.sent.empty());
                (void)states_before;
                return 0;
            });
            // Drawing may never have made a frame; when one exists, no pixel may be red.
            if (memory_image_frame* f = t->frame(0)) {
                for (uint32_t p : f->pixels()) EXPECT_NE(p, 0xFF000000u | red);
            }
            finish();
        }
    }
}

// Compact integers (3.9) let a header carry values beyond 16 bits.
TEST_F(decoder_protocol, compact_headers_are_bounded) {
    // Writes each field in its widest compact form, marker 0xE0 then four big-endian bytes, so any
    // 32-bit value can be placed in a header field.
    auto c32 = [](bytes& b, uint32_t v) -> bytes& { return b.u8(0xE0).u32(v); };
    struct row {
        const char* what;
        uint32_t x, y, w, h;
        int32_t enc;
        // Only the last row sets a count, so all others announce one rectangle.
        uint32_t count = 1;
    } rows[] = {
        {"negative x", 0xFFFFFFFFu, 0, 1, 1, 0},
        {"overflowing width", 1, 0, 0x7FFFFFFFu, 1, 0},
        {"huge desktop size", 0, 0, 70000, 48, -223},
        {"negative desktop size", 0, 0, 0xFFFFFFF0u, 48, -223},
        {"huge rectangle count", 0, 0, 1, 1, 0, 0xFFFFFFFFu},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pin(lib1445, true);
        t = pelk::make_refc<recording_transport>();
        make();
        handshake(64, 48, "RFB 003.009\n");
        t->take_sent();
        bytes b;
        // Same two lead-in bytes as the in-bounds message below, so only the compact fields
        // differ.
        b.u8(0).u8(1);
        c32(b, r.count);
        c32(b, r.x);
        c32(b, r.y);
        c32(b, r.w);
        c32(b, r.h);
        c32(b, static_cast<uint32_t>(r.enc));
        b.px32(0xFF0000);
        feed(b);
        // Every row is fed with the flag on, so each one must close the decoder exactly once.
        EXPECT_EQ(t->with([](recording_transport& x) { return x.closed_calls; }), 1);
        finish();
    }
    // The same form within bounds draws.
    t = pelk::make_refc<recording_transport>();
    make();
    handshake(64, 48, "RFB 003.009\n");
    // Small values take one byte each here: count, x, y, w, h and encoding use six bytes after the
    // lead-in, against thirty in the wide form above.
    bytes ok;
    ok.u8(0).u8(1).u8(1).u8(3).u8(4).u8(1).u8(1).u8(0);  // count 1; (3,4,1,1) Raw
    ok.px32(0x00FF00);
    feed(ok);
    ASSERT_NE(t->frame(0), nullptr);
    EXPECT_EQ(t->frame(0)->at(3, 4), 0xFF00FF00u);
}

TEST_F(decoder_protocol, options_unicode_keys_focus_and_pause) {
    running();
    // Options: reset before any ZRLE stream (no-op), black screen, driver 3, zip clipboard.
    feed(bytes().update(4).rect(0x3E, 0, 0, 3, -143).rect(1, 1, 1, 0, -159).rect(2, 3, 10, 10, -207)
             .rect(0, 0, 1, 1, -207));
    t->with([](recording_transport& r) {
        EXPECT_EQ(r.black, (std::vector<bool>{false, true}));
        EXPECT_EQ(r.drivers, (std::vector<int32_t>{0, 3}));
        EXPECT_EQ(r.focus_areas.back(), (Rect{2, 3, 10, 10}));  // pause keeps the focus rectangle
        EXPECT_TRUE(r.keyboard_modes.back().keys);
        EXPECT_TRUE(r.keyboard_modes.back().in_use);
        EXPECT_EQ(r.closed_calls, 0);
        return 0;
    });
    // Unicode keys are in use under the initial local mode; switching to remote turns them off.
    EXPECT_TRUE(d->use_unicode_keys());
    d->set_keyboard_mode(kavu::decoder::keyboard_remote);
    // set_keyboard_mode posts its work, so settle() must run before the result is read.
    settle();
    EXPECT_FALSE(d->use_unicode_keys());
    // No focus area: the whole framebuffer again.
    feed(bytes().update(1).rect(0, 0, 0, 0, -207));
    // A 0x0 focus rectangle falls back to the whole 64 x 48 framebuffer.
    EXPECT_EQ(t->with([](recording_transport& r) { return r.focus_areas.back(); }), (Rect{0, 0, 64, 48}));
}

TEST_F(decoder_protocol, keyboard_mode_texts) {
    // Text names map to 0 remote, 1 local and 2 auto; matching is case-sensitive, so "Local"
    // throws, and so does number 3.
    EXPECT_EQ(kavu::decoder::keyboard_mode_from_string("remote"), 0);
    EXPECT_EQ(kavu::decoder::keyboard_mode_from_string("auto"), 2);
    EXPECT_THROW(kavu::decoder::keyboard_mode_from_string("Local"), pelk::exception);
    EXPECT_EQ(kavu::decoder::keyboard_mode_to_string(1), "local");
    EXPECT_THROW(kavu::decoder::keyboard_mode_to_string(3), pelk::exception);
}

} // namespace
} // namespace decoder_test
