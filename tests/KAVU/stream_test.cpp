/*
 * Tests kavu's byte streams and the protocol messages built on them. The helper written runs a
 * writer against a stream_out_nb, optionally in compact mode, flushes it and returns the bytes.
 * Readers use stream_in_mem, or stream_in_nb over a netbuf for input that arrives in pieces. Cases
 * check exact wire bytes, round trips in both modes, that short input throws kavu::incomplete
 * without consuming anything, buffer reservation sizes, version and encoding negotiation under
 * pinned feature flags, and the limits applied to received messages.
 */
#include "KAVU/protocol.h"
#include "KAVU/stream.h"

#include "flag/item.h"
#include "pelk/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The byte_count check makes every call also confirm that the stream's count matches what reached
// the buffer after flush.
bytes written(const std::function<void(kavu::stream_out&)>& fn, bool compact = false) {
    kavu::stream_out_nb out;
    out.set_compact(compact);
    fn(out);
    out.flush();
    const std::string s = out.buffer().to_string();
    EXPECT_EQ(out.byte_count(), s.size());
    return bytes(s.begin(), s.end());
}

TEST(byte_streams, compact_integer_vectors) {
    const struct {
        uint32_t v;
        bytes wire;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {16383, {0xBF, 0xFF}},
        {16384, {0xC0, 0x40, 0x00}},
        {2097151, {0xDF, 0xFF, 0xFF}},
        {2097152, {0xE0, 0x00, 0x20, 0x00, 0x00}},
        {static_cast<uint32_t>(-239), {0xE0, 0xFF, 0xFF, 0xFF, 0x11}},
        {0xFFFFFFFF, {0xE0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        // Writes the value compact, compares the exact bytes, then reads them back. An available()
        // of 0 shows the reader consumed exactly what the writer produced.
        EXPECT_EQ(written([&](kavu::stream_out& o) { o.writeCompactU32(c.v); }, true), c.wire) << c.v;
        kavu::stream_in_mem in(c.wire.data(), static_cast<int64_t>(c.wire.size()));
        in.set_compact(true);
        EXPECT_EQ(in.readCompactU32(), c.v);
        EXPECT_EQ(in.available(), 0);
        // Plain mode: always four bytes.
        EXPECT_EQ(written([&](kavu::stream_out& o) { o.writeCompactU32(c.v); }).size(), 4u);
    }
    // The low bits of a five-byte lead are ignored; a u16c may carry 32 bits.
    const bytes odd = {0xE5, 0x00, 0x00, 0x00, 0x07, 0xE0, 0x00, 0x01, 0x00, 0x00};
    kavu::stream_in_mem in(odd.data(), 10);
    in.set_compact(true);
    EXPECT_EQ(in.readCompactU32(), 7u);
    EXPECT_EQ(in.read_u16c(), 0x10000u);
}

TEST(byte_streams, signed_compact_forms) {
    EXPECT_EQ(written([](kavu::stream_out& o) { o.write_s16c(-1); }, true), bytes{0x03});
    EXPECT_EQ(written([](kavu::stream_out& o) { o.write_s16c(5); }, true), bytes{0x0A});
    EXPECT_EQ(written([](kavu::stream_out& o) { o.write_s16c(-1); }), (bytes{0xFF, 0xFF}));
    // Round trips in compact mode across the range, including both ends at ±32767.
    for (int32_t v : {-32767, -300, -1, 0, 1, 200, 32767}) {
        const bytes b = written([&](kavu::stream_out& o) { o.write_s16c(v); }, true);
        kavu::stream_in_mem in(b.data(), static_cast<int64_t>(b.size()));
        in.set_compact(true);
        EXPECT_EQ(in.read_s16c(), v);
    }
    const bytes ff = {0xFF, 0xFF};
    kavu::stream_in_mem plain(ff.data(), 2);
    // In plain mode the two bytes read back as the unsigned 65535, not -1.
    EXPECT_EQ(plain.read_s16c(), 65535);
}

TEST(byte_streams, readers_throw_incomplete_at_whole_fields) {
    const bytes b = {0x12, 0x34, 0x56, 0x78, 0x9A};
    kavu::stream_in_mem in(b.data(), 5);
    EXPECT_EQ(in.read_u16(), 0x1234);
    // A u32 needs four bytes but only three remain. The throw leaves all three unread, so a caller
    // can retry once more data arrives.
    EXPECT_THROW(in.read_u32(), kavu::incomplete);
    EXPECT_EQ(in.available(), 3);  // nothing of the short field was taken
    EXPECT_THROW(in.skip(4), kavu::incomplete);
    in.set_compact(true);
    const bytes partial = {0xC0, 0x40};
    kavu::stream_in_mem c(partial.data(), 2);
    c.set_compact(true);
    // The partial compact value also leaves both of its bytes in place.
    EXPECT_THROW(c.readCompactU32(), kavu::incomplete);
    EXPECT_EQ(c.available(), 2);
}

TEST(byte_streams, reservations_come_in_128k_steps) {
    kavu::stream_out_nb out;
    // Reservations are whole multiples of 131072 bytes: one byte takes one step and 131071 bytes
    // take two.
    EXPECT_EQ(out.ensure(1), 131072);
    kavu::stream_out_nb out2;
    EXPECT_EQ(out2.ensure(131071), 262144);
    kavu::stream_out_nb out3;
    out3.write_u32(1);
    out3.write_zeros(3);
    // Four bytes for the u32 plus three zero bytes.
    EXPECT_EQ(out3.byte_count(), 7u);
    // A write larger than the reservation takes several.
    std::string big(300000, 'x');
    out3.write_string(big);
    out3.flush();
    EXPECT_EQ(out3.buffer().size(), static_cast<int32_t>(out3.byte_count()));
    // write_string puts a 4-byte length before the characters, hence 7 + 4 + 300000.
    EXPECT_EQ(out3.byte_count(), 7u + 4u + big.size());
    // Writing after a flush appends.
    out3.write_u8(9);
    out3.flush();
    EXPECT_EQ(out3.buffer().size(), static_cast<int32_t>(out3.byte_count()));
}

TEST(byte_streams, rect_header_and_pixel_format_round_trip) {
    for (bool compact : {false, true}) {
        // The green channel {63, 5} must read back with mask 63 << 5 = 2016, as checked below.
        const kavu::PixelFormat pf(16, 16, true, true, {31, 11}, {63, 5}, {31, 0});
        const bytes b = written(
            [&](kavu::stream_out& o) {
                o.write_rect_header({1, 300, 65535, 2}, kavu::enc_cursor);
                o.write_pixel_format(pf);
                o.write_string("name");
            },
            compact);
        // Both modes total 36 bytes here. Plain mode uses 8 bytes of rectangle and 4 of encoding,
        // while compact mode spreads the same header over variable-length fields. The pixel format
        // takes 16 bytes and the string 8 in either mode.
        EXPECT_EQ(b.size(), compact ? 1 + 2 + 3 + 1 + 5 + 16 + 8u : 8 + 4 + 16 + 8u);
        kavu::stream_in_mem in(b.data(), static_cast<int64_t>(b.size()));
        in.set_compact(compact);
        kavu::rect_header h;
        in.read_rect_header(h);
        EXPECT_EQ(h.rect, (pelk_abi::Rect{1, 300, 65535, 2}));
        EXPECT_EQ(h.encoding, kavu::enc_cursor);
        kavu::PixelFormat back;
        in.read_pixel_format(back);
        EXPECT_TRUE(back.equals(pf));
        EXPECT_EQ(back.green.mask, 63 << 5);
        std::string s;
        in.read_string(s);
        EXPECT_EQ(s, "name");
    }
}

// Messages delivered in two pieces, split at every byte: each is parsed once,
// when complete, and nothing is lost or read twice.
TEST(byte_streams, messages_parse_once_across_every_split) {
    kavu::update_request req;
    req.incremental = true;
    req.reduce = 5;
    req.rect = {10, 20, 300, 400};
    const bytes wire = written([&](kavu::stream_out& o) {
        kavu::write_update_request(o, req);
        kavu::write_set_encodings(o, {16, 19, -239});
        kavu::write_cut_text(o, false, {1, "hello"});
        kavu::write_update_request(o, req);
    });
    // Every split point is tried, including 0 and the full length, so each message is cut at each
    // of its byte boundaries.
    for (size_t split = 0; split <= wire.size(); ++split) {
        netbuf received;
        std::vector<std::string> parsed;
        // Parses whole messages until the input runs out, and an incomplete throw ends the run.
        // The second run must then parse the cut message from its first byte.
        auto run = [&] {
            kavu::stream_in_nb in(received);
            try {
                while (in.commit()) {
                    const uint8_t type = in.read_u8();
                    if (type == kavu::msg_update_request) {
                        kavu::update_request r;
                        kavu::read_update_request(in, r);
                        EXPECT_EQ(r.rect, req.rect);
                        EXPECT_EQ(r.flags(), req.flags());
                        parsed.push_back("req");
                    } else if (type == kavu::msg_set_encodings) {
                        std::vector<int32_t> e;
                        kavu::read_set_encodings(in, e);
                        EXPECT_EQ(e, (std::vector<int32_t>{16, 19, -239}));
                        parsed.push_back("enc");
                    } else {
                        ASSERT_EQ(type, kavu::msg_client_cut_text);
                        kavu::cut_text c;
                        kavu::read_cut_text(in, c);
                        EXPECT_EQ(c.text, "hello");
                        EXPECT_EQ(c.flags, 1);
                        parsed.push_back("cut");
                    }
                }
            } catch (const kavu::incomplete&) {
            }
        };
        received.append_bytes(wire.data(), static_cast<int32_t>(split));
        run();
        received.append_bytes(wire.data() + split, static_cast<int32_t>(wire.size() - split));
        run();
        EXPECT_EQ(parsed, (std::vector<std::string>{"req", "enc", "cut", "req"})) << split;
        // An empty netbuf shows that the bytes of each parsed message were taken out of it.
        EXPECT_EQ(received.size(), 0) << split;
    }
}

// Name of a feature flag that the tests pin off and on to compare both behaviours.
const char* const fix_flag = "2024-03-19 LIB-1445 fix possible crash in rfb init";

TEST(protocol, version_line) {
    // Each version number is written as three zero-padded digits, so 1000 cannot be written and
    // throws.
    EXPECT_EQ(written([](kavu::stream_out& o) { kavu::write_version(o, 3, 9); }),
              bytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '9', '\n'}));
    EXPECT_THROW(written([](kavu::stream_out& o) { kavu::write_version(o, 1000, 9); }),
                 pelk::exception);
    const struct {
        std::string line;
        int32_t off_major, off_minor, on_major, on_minor;
    } cases[] = {
        {"RFB 003.008\n", 3, 8, 3, 8},
        {"RFB 004.000\n", 4, 0, 4, 0},
        {"RFB 003.008x", 3, 8, -1, -1},
        {"XYZ 003.008\n", -1, -1, -1, -1},
        {"RFB 003x008\n", -1, -1, -1, -1},
    };
    // Each case is parsed with the flag off and on. A line without the final newline parses only
    // with the flag off, and malformed lines yield -1 for both parts.
    for (bool on : {false, true}) {
        flag::testing::pin(fix_flag, on);
        for (const auto& c : cases) {
            kavu::stream_in_mem in(c.line.data(), 12);
            int32_t major = 0, minor = 0;
            kavu::read_version(in, major, minor);
            EXPECT_EQ(major, on ? c.on_major : c.off_major) << c.line << on;
            EXPECT_EQ(minor, on ? c.on_minor : c.off_minor) << c.line << on;
            // Exactly 12 bytes are consumed, even when the line is rejected.
            EXPECT_EQ(in.available(), 0);
        }
        // -1 formats to 12 bytes; only the fix refuses it.
        bool threw = false;
        try {
            written([](kavu::stream_out& o) { kavu::write_version(o, -1, -1); });
        } catch (const pelk::exception& e) {
            threw = true;
            EXPECT_STREQ(e.what(), "internal error");
        }
        EXPECT_EQ(threw, on);
    }
    // Unpinning hands the flag back to its normal value for later tests.
    flag::testing::unpin(fix_flag);
}

TEST(protocol, client_version_answers) {
    // A second flag that turns some otherwise answered versions into refusals.
    const char* strict = "2024-03-19 LIB-1445 disconnect stream on internal error";
    const struct {
        int32_t major, minor;
        int32_t answer_minor;  // -1: refused
        bool refused_strict;
    } cases[] = {
        {3, 6, -1, true}, {3, 7, 7, false}, {3, 8, 8, false}, {3, 11, 9, false},
        {4, 0, 9, false}, {10, 0, 9, true}, {3, 100, 9, true},
    };
    for (bool on : {false, true}) {
        flag::testing::pin(strict, on);
        for (const auto& c : cases) {
            // A row is refused when it has no answer, or when the strict flag is on and the row is
            // marked.
            const bool refused = c.answer_minor < 0 || (on && c.refused_strict);
            if (refused) {
                EXPECT_THROW(kavu::client_version_answer(c.major, c.minor), pelk::exception);
            } else {
                EXPECT_EQ(kavu::client_version_answer(c.major, c.minor),
                          (pelk_abi::Point{3, c.answer_minor}));
            }
        }
    }
    flag::testing::unpin(strict);
}

TEST(protocol, client_encoding_order) {
    // Expected list: the fixed head, -137 only when the second argument is true, the fixed middle,
    // then 16 and 19 with the preferred one first. A preference of 0 puts 19 first.
    const std::vector<int32_t> head = {-239, -223, -207, -175, -143, -142, -139, -138};
    const std::vector<int32_t> mid = {-140, 123, -159, 1};
    auto expect = [&](std::vector<int32_t> tail, bool kbd) {
        std::vector<int32_t> v = head;
        if (kbd) v.push_back(-137);
        v.insert(v.end(), mid.begin(), mid.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(kavu::client_encodings(0, false), expect({19, 16}, false));
    EXPECT_EQ(kavu::client_encodings(16, true), expect({16, 19}, true));
    EXPECT_EQ(kavu::client_encodings(19, false), expect({19, 16}, false));
}

TEST(protocol, server_messages_follow_their_compact_bit) {
    // Written compact, read by a side that negotiated compact mode.
    const bytes compact = written(
        [](kavu::stream_out& o) {
            kavu::write_update_header(o, 300);
            kavu::write_colour_map(o, 254, {{1, 2, 3}, {0xFFFF, 0, 0x8000}});
        },
        true);
    // Byte 0 is the message type, and byte 1 has bit 0 set, marking the header as compact.
    EXPECT_EQ(compact[0], 0);
    EXPECT_EQ(compact[1], 1);
    kavu::stream_in_mem in(compact.data(), static_cast<int64_t>(compact.size()));
    in.set_compact(true);
    in.read_u8();
    kavu::update_header h;
    kavu::read_update_header(in, true, h);
    EXPECT_EQ(h.count, 300u);
    EXPECT_EQ(in.read_u8(), kavu::msg_colour_map);
    kavu::colour_table t;
    kavu::read_colour_map(in, true, t);
    // The table is indexed by absolute colour number, so the second entry written from 254 lands
    // at 255.
    EXPECT_EQ(t.first, 254u);
    EXPECT_EQ(t.entries[255].red, 0xFFFF);
    EXPECT_EQ(t.entries[255].blue, 0x8000);
    EXPECT_EQ(in.available(), 0);

    // Bit 0 clear: plain, even though both sides negotiated compact mode.
    const bytes plain = written([](kavu::stream_out& o) { kavu::write_update_header(o, 300); });
    kavu::stream_in_mem in2(plain.data(), static_cast<int64_t>(plain.size()));
    in2.set_compact(true);
    in2.read_u8();
    kavu::read_update_header(in2, true, h);
    EXPECT_EQ(h.count, 300u);
    // After reading a plain header, the input stream reports that it is no longer in compact mode.
    EXPECT_FALSE(in2.compact());
}

TEST(protocol, receiving_limits) {
    // Runs fn on a reader over b and requires a pelk::exception with exactly this message.
    // Returning normally counts as a failure.
    auto fails = [](const bytes& b, const std::function<void(kavu::stream_in&)>& fn, const char* text) {
        kavu::stream_in_mem in(b.data(), static_cast<int64_t>(b.size()));
        try {
            fn(in);
            ADD_FAILURE() << "no failure for " << text;
        } catch (const pelk::exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    kavu::colour_table t;
    // Each byte list is a short message whose count or length field exceeds what the reader
    // accepts. The expected text names the limit that was hit.
    fails({0, 0x00, 0xFF, 0x00, 0x02}, [&](kavu::stream_in& in) { kavu::read_colour_map(in, false, t); },
          "invalid colour map entries");
    std::vector<int32_t> enc;
    fails({0, 0x01, 0x01}, [&](kavu::stream_in& in) { kavu::read_set_encodings(in, enc); },
          "too many encodings");
    kavu::cut_text c;
    fails({0, 0, 0, 0x00, 0x20, 0x00, 0x01}, [&](kavu::stream_in& in) { kavu::read_cut_text(in, c); },
          "cut text too long");
    fails({0, 0, 1, 0}, [](kavu::stream_in& in) { kavu::read_drag_drop(in); }, "invalid drag&drop");
    // 65000 + 600 passes the 65534 width, and a negative width is rejected. A rectangle covering
    // exactly the desktop passes.
    EXPECT_THROW(kavu::check_update_rect({65000, 0, 600, 1}, 65534, 65534), pelk::exception);
    EXPECT_THROW(kavu::check_update_rect({0, 0, -5, 1}, 100, 100), pelk::exception);
    EXPECT_NO_THROW(kavu::check_update_rect({0, 0, 65534, 65534}, 65534, 65534));
    // Clipping {-10, 50, 100, 100} to 80x120 cuts x to 0..80 and y to 50..120, giving 80x70. A
    // rectangle wholly outside becomes all zeros.
    EXPECT_EQ(kavu::clip_to_desktop({-10, 50, 100, 100}, 80, 120), (pelk_abi::Rect{0, 50, 80, 70}));
    EXPECT_EQ(kavu::clip_to_desktop({100, 0, 10, 10}, 80, 120), pelk_abi::Rect{});
}

TEST(protocol, server_init_is_plain_in_compact_streams) {
    kavu::server_init s;
    s.width = 1920;
    s.height = 1080;
    s.name = "dom\\host";
    const bytes b = written([&](kavu::stream_out& o) { kavu::write_server_init(o, s); }, true);
    // Even in a compact stream the message is 4 bytes of width and height, 16 of pixel format, a
    // 4-byte name length and the name.
    EXPECT_EQ(b.size(), 4 + 16 + 4 + s.name.size());
    kavu::stream_in_mem in(b.data(), static_cast<int64_t>(b.size()));
    in.set_compact(true);
    kavu::server_init back;
    kavu::read_server_init(in, back);
    EXPECT_EQ(back.width, 1920);
    EXPECT_EQ(back.height, 1080);
    EXPECT_EQ(back.name, s.name);
    // The pixel format left at its default reads back equal to a default-constructed one.
    EXPECT_TRUE(back.format.equals(kavu::PixelFormat()));
}

} // namespace
