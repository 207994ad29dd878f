/*
 * Checks the file-transfer packet codec. Builders must produce exact wire bytes, readers must take
 * those bytes back into the same fields, and optional or malformed fields must be handled. Packets
 * are read from their end: pop_head first takes the type and wire id that every builder writes
 * last, then a pop_* reader takes the fields in reverse of their write order. Routing,
 * acknowledgement extras and reason texts are checked against the same encoding, usually as
 * table-driven cases.
 */
#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/transfer_packets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Wire bytes written out by hand from the field format: integers are their
// little-endian magnitude then a count byte (0x80 marks a negative value),
// strings and blocks their bytes then their length, booleans 'T' or 'F'.
const std::string wire_w1 = "w1\x02\x01"s;

// Compares packets as plain strings, so a mismatch shows the actual bytes.
std::string bytes(netbuf p) { return p.to_string(); }

TEST(TransferPackets, BuildersWriteExactBytes) {
    // Both 'T' bytes in the expected start packet come from this value, and kind_sync goes out as
    // the integer 1.
    ft::start_fields start{"rk", true, "/d", ft::kind_sync, 0x1234};
    ft::header_fields header{true, 1, 0x100, 0x200, 5, false, "a/b"};
    ft::data_fields data;
    data.has_check = true;
    // Goes out as its four little-endian bytes followed by the count 4; a sequence of 0 is just
    // the count byte 0.
    data.crc = 0xA1B2C3D4;
    data.sequence = 0;
    data.block = netbuf("xyz"s);
    data.has_zip_fields = true;
    data.uncompressed_length = 3;
    // An empty string goes out as a zero length, which is the single byte 0 with no magnitude.
    data.marker = "";
    data.acknowledge = true;
    struct {
        netbuf packet;
        std::string expected;
    } cases[] = {
        {ft::build_start("w1", start), "rk\x02\x01" "T" "/d\x02\x01" "\x01\x01" "T" "\x34\x12\x02"s + wire_w1 + "\x00"s},
        {ft::build_header("w1", header), "\x01\x01" "\x00\x01\x02" "\x00\x02\x02" "\x05\x01" "F" "a/b\x03\x01"s + wire_w1 + "\x01\x01"s},
        {ft::build_data("w1", data), "\xD4\xC3\xB2\xA1\x04" "\x00" "xyz\x03\x01" "\x03\x01" "\x00" "T"s + wire_w1 + "\x02\x01"s},
        {ft::build_ack("w1", {ft::reason_skip_file, 7, ""}), "\x07\x01" "\x14\x01"s + wire_w1 + "\x03\x01"s},
        {ft::build_ack("w1", {ft::reason_user_abort, {}, "no"}), "no\x02\x01" "\x02\x01"s + wire_w1 + "\x03\x01"s},
        {ft::build_ack("w1", {ft::reason_ok, {}, ""}), "\x00"s + wire_w1 + "\x03\x01"s},
        {ft::build_option_pause("w1", true), "T" "pause\x05\x01"s + wire_w1 + "\x04\x01"s},
        {ft::build_option_limit("w1", -2), "\x02\x81" "limit_bps\x09\x01"s + wire_w1 + "\x04\x01"s},
        {ft::build_md5("w1", {9, "ab"}), "\x09\x01" "ab\x02\x01"s + wire_w1 + "\x05\x01"s},
        {ft::build_done("w1", {true, 2}), "T" "\x02\x01"s + wire_w1 + "\x3c\x01"s},
    };
    // Each expected string ends with wire_w1 and then the packet type: 0 start, 1 header, 2 data,
    // 3 ack, 4 option, 5 md5 and 0x3c done.
    for (auto& c : cases) EXPECT_EQ(bytes(c.packet), c.expected);
}

TEST(TransferPackets, ReadersTakeBackWhatWasWritten) {
    netbuf p = ft::build_header("w1", {true, 1, 0x100, 0x200, 5, false, "a/b"});
    // Takes the type and wire id off the end, leaving only the header fields in p.
    ft::packet_head h = ft::pop_head(p);
    EXPECT_EQ(h.type, ft::pkt_header);
    EXPECT_EQ(h.wire_id, "w1");
    // The fields come back in reverse of their write order, so name (written last) is read first.
    const auto hf = ft::pop_header(p, true);
    EXPECT_EQ(hf.name, "a/b");
    EXPECT_FALSE(hf.is_file);
    EXPECT_EQ(hf.size, 5u);
    EXPECT_EQ(hf.mtime, 0x200);
    EXPECT_EQ(hf.ctime, 0x100);
    EXPECT_EQ(hf.directory, 1);
    // An empty buffer proves the reader took every byte the builder wrote.
    EXPECT_TRUE(p.empty());

    p = ft::build_md5("w1", {9, "ab"});
    // The head is discarded here; only the field readers are under test.
    ft::pop_head(p);
    const auto m = ft::pop_md5(p);
    EXPECT_EQ(m.digest, "ab");
    EXPECT_EQ(m.size, 9u);

    p = ft::build_done("w1", {true, 2});
    ft::pop_head(p);
    const auto d = ft::pop_done(p);
    EXPECT_TRUE(d.local_close);
    EXPECT_EQ(d.status, 2);

    // Both values are needed because 'T' and 'F' are distinct bytes.
    for (bool pause : {true, false}) {
        p = ft::build_option_pause("w1", pause);
        ft::pop_head(p);
        const auto o = ft::pop_option(p);
        EXPECT_EQ(o.name, "pause");
        EXPECT_EQ(o.pause, pause);
    }
    p = ft::build_option_limit("w1", 4096);
    ft::pop_head(p);
    EXPECT_EQ(ft::pop_option(p).limit_bps, 4096);
}

TEST(TransferPackets, StartFieldsAreOptional) {
    // Only type, wire id and total: a simple transfer, empty destination, and
    // the sender's remote_initiated read as false.
    std::string minimal;
    // Pushes append, and reading starts at the end, so the total is pushed first and read last,
    // after type 0 and wire id "w".
    pelk::packet_push_uint64(minimal, 77);
    pelk::packet_push_string(minimal, "w");
    pelk::packet_push_int64(minimal, 0);
    netbuf p(minimal);
    ft::pop_head(p);
    auto s = ft::pop_start(p);
    EXPECT_EQ(s.total, 77u);
    EXPECT_EQ(s.kind, ft::kind_simple);
    EXPECT_EQ(s.destination, "");
    EXPECT_FALSE(s.remote_initiated);

    // The older sync flag alone makes a sync transfer.
    std::string old_sync;
    // Pushed before the total, so it is read just after it.
    pelk::packet_push_bool(old_sync, true);
    pelk::packet_push_uint64(old_sync, 1);
    pelk::packet_push_string(old_sync, "w");
    pelk::packet_push_int64(old_sync, 0);
    p = netbuf(old_sync);
    ft::pop_head(p);
    EXPECT_EQ(ft::pop_start(p).kind, ft::kind_sync);

    // With a type field, the type field wins over the flag.
    std::string both;
    // Written first and read last: the empty string, remote flag, destination and kind all come
    // before the older flag.
    pelk::packet_push_string(both, "");
    pelk::packet_push_bool(both, true);
    pelk::packet_push_string(both, "/x");
    pelk::packet_push_int32(both, ft::kind_manager);
    pelk::packet_push_bool(both, true);
    pelk::packet_push_uint64(both, 1);
    pelk::packet_push_string(both, "w");
    pelk::packet_push_int64(both, 0);
    p = netbuf(both);
    ft::pop_head(p);
    s = ft::pop_start(p);
    EXPECT_EQ(s.kind, ft::kind_manager);
    EXPECT_EQ(s.destination, "/x");
    EXPECT_TRUE(s.remote_initiated);

    // The total is not optional.
    p = netbuf("w\x01\x01\x00"s);
    ft::pop_head(p);
    EXPECT_THROW(ft::pop_start(p), pelk::exception);
}

TEST(TransferPackets, DataChecksAndCaps) {
    ft::data_fields f;
    f.block = netbuf("abc"s);
    f.has_zip_fields = true;
    f.uncompressed_length = 3;
    f.acknowledge = false;
    // Without CRC and sequence: read, and marked as unchecked.
    netbuf p = ft::build_data("w", f);
    ft::pop_head(p);
    // The true argument makes pop_data read the uncompressed length and the fields after the
    // block; no CRC is present, so has_check stays false.
    auto d = ft::pop_data(p, true);
    EXPECT_FALSE(d.has_check);
    EXPECT_EQ(d.block.to_string(), "abc");
    EXPECT_EQ(d.uncompressed_length, 3);

    f.has_check = true;
    f.crc = 0xFFFFFFFF;
    f.sequence = 12;
    p = ft::build_data("w", f);
    ft::pop_head(p);
    // 0xFFFFFFFF checks that a CRC with every bit set survives the round trip.
    d = ft::pop_data(p, true);
    EXPECT_TRUE(d.has_check);
    EXPECT_EQ(d.crc, 0xFFFFFFFFu);
    EXPECT_EQ(d.sequence, 12u);
    EXPECT_TRUE(p.empty());

    // Without the capability the block alone is read.
    ft::data_fields plain;
    plain.block = netbuf("q"s);
    p = ft::build_data("w", plain);
    ft::pop_head(p);
    // With false, only the block is read, so plain needs none of the zip fields.
    d = ft::pop_data(p, false);
    EXPECT_EQ(d.block.to_string(), "q");
    EXPECT_FALSE(d.has_check);

    // An announced length beyond the cap, or negative, is refused.
    for (int32_t ulen : {-1, ft::max_data_length + 1}) {
        f.uncompressed_length = ulen;
        p = ft::build_data("w", f);
        ft::pop_head(p);
        EXPECT_THROW(ft::pop_data(p, true), pelk::exception) << ulen;
    }
    // A block longer than what is left is a parse error, not an over-read.
    p = netbuf("ab\x09\x01" "F"s);
    EXPECT_THROW(ft::pop_data(p, false), pelk::exception);
}

// Each rest starts after the head, and pop_ack reads it directly; the reason comes last in the
// bytes, and reason 20 or 21 may carry an offset before it.
TEST(TransferPackets, AckExtras) {
    struct {
        std::string rest;  // after the head
        int64_t reason;
        bool has_offset;
        uint64_t offset;
        std::string text;
    } cases[] = {
        {"\x14\x01"s, 20, false, 0, ""},               // skip the rest of the file
        {"\x10\x27\x02" "\x14\x01"s, 20, true, 10000, ""},
        {"\x15\x01"s, 21, false, 0, ""},               // hash to the end
        {"\x05\x01" "\x15\x01"s, 21, true, 5, ""},
        {"disk full\x09\x01" "\x0a\x01"s, 10, false, 0, "disk full"},
        {"\x0a\x01"s, 10, false, 0, ""},
        {"\x09\x01" "\x0a\x01"s, 10, false, 0, ""},    // unreadable text is empty
        {"\x00"s, 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        // Reason 10 takes its text from the bytes before it. Length 9 with no bytes behind it
        // yields an empty text rather than an exception.
        netbuf p(c.rest);
        const auto a = ft::pop_ack(p);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.offset.has_value(), c.has_offset);
        EXPECT_EQ(a.offset.value_or(0), c.offset);
        EXPECT_EQ(a.text, c.text);
    }
}

TEST(TransferPackets, ReasonTexts) {
    // Reasons that have no text, such as 12, 19, 22 and -5, come back as their decimal number.
    EXPECT_EQ(ft::reason_text(0), "ok");
    EXPECT_EQ(ft::reason_text(1), "Invalid message was received.");
    EXPECT_EQ(ft::reason_text(2), "User aborted operation.");
    EXPECT_EQ(ft::reason_text(3), "eot");
    EXPECT_EQ(ft::reason_text(4), "Unable to create file.");
    EXPECT_EQ(ft::reason_text(5), "Unable to read file.");
    EXPECT_EQ(ft::reason_text(6), "Unable to create directory.");
    EXPECT_EQ(ft::reason_text(7), "File Transfer is disabled.");
    EXPECT_EQ(ft::reason_text(8), "notransfer");
    EXPECT_EQ(ft::reason_text(9), "allfull");
    EXPECT_EQ(ft::reason_text(10), "Unable to write file.");
    EXPECT_EQ(ft::reason_text(11), "invalid_md5");
    EXPECT_EQ(ft::reason_text(12), "12");
    EXPECT_EQ(ft::reason_text(19), "19");
    EXPECT_EQ(ft::reason_text(20), "skip_file");
    EXPECT_EQ(ft::reason_text(21), "get_md5");
    EXPECT_EQ(ft::reason_text(22), "22");
    EXPECT_EQ(ft::reason_text(-5), "-5");
    // Reasons 0, 20 and 21 mean the peer is going on, not failing. Reason 3 ("eot") is not an
    // error, while a user abort (2) is.
    for (int64_t r : {0, 20, 21}) EXPECT_TRUE(ft::is_acknowledgement(r));
    EXPECT_FALSE(ft::is_error_reason(3));
    EXPECT_TRUE(ft::is_error_reason(2));
    EXPECT_FALSE(ft::is_error_reason(0));
}

// Route depends on the packet type, on whether a sender or a receiver exists, and on the ack
// reason.
TEST(TransferPackets, Routing) {
    using ft::packet_route;
    const netbuf none;
    const netbuf reason1("\x01\x01"s);
    const netbuf reason2("\x02\x01"s);
    struct {
        int64_t type;
        const netbuf* rest;
        bool sender, receiver;
        packet_route route;
        int64_t reason;
    } cases[] = {
        {ft::pkt_start, &none, false, false, packet_route::accept_start, -2},
        {ft::pkt_done, &none, true, true, packet_route::saved_notice, -2},
        {ft::pkt_done, &none, false, true, packet_route::ignore, -2},
        {ft::pkt_ack, &reason2, true, true, packet_route::to_sender, -2},
        {ft::pkt_ack, &reason2, false, true, packet_route::to_receiver, -2},
        {ft::pkt_option, &none, false, true, packet_route::to_receiver, -2},
        {ft::pkt_data, &none, true, false, packet_route::answer_invalid, -1},
        {ft::pkt_header, &none, false, true, packet_route::to_receiver, -2},
        {ft::pkt_md5, &none, false, true, packet_route::to_receiver, -2},
        {ft::pkt_ack, &reason1, false, false, packet_route::ignore, 1},
        {ft::pkt_ack, &reason2, false, false, packet_route::answer_invalid, 2},
        {ft::pkt_ack, &none, false, false, packet_route::answer_invalid, -1},
        {7, &none, true, true, packet_route::answer_invalid, -1},
    };
    for (const auto& c : cases) {
        // -2 is a sentinel. Cases that expect -2 prove route_packet left reason unwritten; -1
        // means no usable reason was found.
        int64_t reason = -2;
        EXPECT_EQ(ft::route_packet({c.type, "w"}, *c.rest, c.sender, c.receiver, &reason), c.route) << c.type;
        EXPECT_EQ(reason, c.reason) << c.type;
    }
    // The rest is still two bytes long, so reading the reason did not consume the caller's buffer.
    EXPECT_EQ(reason1.size(), 2);  // the routing read a copy
}

// A command packet also ends in a string field where a transfer packet has its integer type, so
// pop_head must refuse it with an exception.
TEST(TransferPackets, CommandPacketIsNotATransferPacket) {
    // A command whose last field is a string ("ioctl").
    std::string cmd;
    pelk::packet_push_string(cmd, "arg");
    pelk::packet_push_string(cmd, "ioctl");
    netbuf p(cmd);
    EXPECT_THROW(ft::pop_head(p), pelk::exception);
}

} // namespace
