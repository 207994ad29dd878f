/*
 * Checks the packet field codec in its two forms, one working on a netbuf and one on a
 * std::string. Each push adds a field at the end and each pop removes the last field, so fields
 * are read in reverse push order, and any bytes before them, such as "head", stay untouched. The
 * kind struct bundles the four closures for one field type so that a table of cases can push a
 * value through both forms, compare the bytes with an expected vector, and then read each form's
 * output with the other form's readers. Further tests cover netbuf fields that share their bytes,
 * reads at every chunk boundary, the exact error texts and what is left after a rejected field, C
 * strings, and the list and map conventions.
 */
#include "pelk/exception.h"
#include "pelk/packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// Writes each byte as two uppercase hex digits and a space, so "\x01" becomes "01 ", which makes
// failing comparisons readable.
std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// One field kind, written and read by both forms.
struct kind {
    const char* name;
    // The push closures capture the value by value, so a kind stays valid after the function that
    // made it returns.
    std::function<void(netbuf&)> push_nb;
    std::function<void(std::string&)> push_str;
    // Pop and compare with the pushed value; empty when the form has no reader.
    std::function<void(netbuf&)> pop_nb;
    std::function<void(std::string&)> pop_str;
};

kind u64(uint64_t v) {
    // The netbuf form writes this field with netbuf_push_size and the string form reads it with
    // packet_pop_size, so a size and a uint64 are written alike; the output starts at 1 so that a
    // pop that never writes is caught when v is 0.
    return {"uint64", [=](netbuf& p) { pelk::netbuf_push_size(p, v); },
            [=](std::string& p) { pelk::packet_push_uint64(p, v); },
            [=](netbuf& p) { uint64_t out = 1; pelk::netbuf_pop_uint64(p, out); EXPECT_EQ(out, v); },
            [=](std::string& p) { unsigned long long out = 1; pelk::packet_pop_size(p, out); EXPECT_EQ(out, v); }};
}
kind i64(int64_t v) {
    // The netbuf form uses the long push and pop, while the string form uses the int64 ones; the
    // shared byte vectors show they encode the same way.
    return {"int64", [=](netbuf& p) { pelk::netbuf_push_long(p, v); },
            [=](std::string& p) { pelk::packet_push_int64(p, v); },
            [=](netbuf& p) { long long out = 1; pelk::netbuf_pop_long(p, out); EXPECT_EQ(out, v); },
            [=](std::string& p) { int64_t out = 1; pelk::packet_pop_int64(p, out); EXPECT_EQ(out, v); }};
}
kind i32(int32_t v) {
    return {"int32", [=](netbuf& p) { pelk::netbuf_push_int32(p, v); },
            [=](std::string& p) { pelk::packet_push_int32(p, v); },
            [=](netbuf& p) { int32_t out = 1; pelk::netbuf_pop_int32(p, out); EXPECT_EQ(out, v); },
            [=](std::string& p) { int32_t out = 1; pelk::packet_pop_int32(p, out); EXPECT_EQ(out, v); }};
}
kind u32(uint32_t v) {
    return {"uint32", [=](netbuf& p) { pelk::netbuf_push_uint32(p, v); },
            [=](std::string& p) { pelk::packet_push_uint32(p, v); },
            [=](netbuf& p) { uint32_t out = 1; pelk::netbuf_pop_uint32(p, out); EXPECT_EQ(out, v); },
            // The string form reads a uint32 field with its 64-bit reader.
            [=](std::string& p) { uint64_t out = 1; pelk::packet_pop_uint64(p, out); EXPECT_EQ(out, v); }};
}
kind text(std::string v) {
    return {"string", [=](netbuf& p) { pelk::netbuf_push_string(p, v); },
            [=](std::string& p) { pelk::packet_push_string(p, v); },
            [=](netbuf& p) { std::string out = "old"; pelk::netbuf_pop_string(p, out); EXPECT_EQ(out, v); },
            [=](std::string& p) { std::string out = "old"; pelk::packet_pop_string(p, out); EXPECT_EQ(out, v); }};
}
kind boolean(bool v) {
    return {"bool", [=](netbuf& p) { pelk::netbuf_push_bool(p, v); },
            [=](std::string& p) { pelk::packet_push_bool(p, v); },
            [=](netbuf& p) { bool out = !v; pelk::netbuf_pop_bool(p, out); EXPECT_EQ(out, v); },
            [=](std::string& p) { bool out = !v; pelk::packet_pop_bool(p, out); EXPECT_EQ(out, v); }};
}

struct vector_case {
    // Fields are pushed in this order and popped in the reverse order.
    std::vector<kind> fields;  // in push order
    bytes expected;
};

TEST(packet, byte_vectors_round_trip_in_both_forms) {
    const std::vector<vector_case> cases = {
        {{u64(0)}, {0x00}},
        {{i64(0)}, {0x00}},
        {{i32(0)}, {0x00}},
        {{u32(0)}, {0x00}},
        {{u64(300)}, {0x2C, 0x01, 0x02}},
        {{u64(UINT64_MAX)}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}},
        {{i64(-300)}, {0x2C, 0x01, 0x82}},
        {{i64(INT64_MIN)}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x88}},
        {{i64(INT64_MAX)}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x08}},
        {{i32(INT32_MIN)}, {0x00, 0x00, 0x00, 0x80, 0x84}},
        {{i32(INT32_MAX)}, {0xFF, 0xFF, 0xFF, 0x7F, 0x04}},
        {{u32(UINT32_MAX)}, {0xFF, 0xFF, 0xFF, 0xFF, 0x04}},
        {{text("")}, {0x00}},
        {{boolean(true)}, {0x54}},
        {{boolean(false)}, {0x46}},
        {{text("ab"), i32(-2), boolean(true)}, {0x61, 0x62, 0x02, 0x01, 0x02, 0x81, 0x54}},
    };
    // Every case pushes its fields into both forms, requires both results to equal the expected
    // bytes, and then reads each result with the other form.
    for (const vector_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fields.front().name << " " << hex(str(c.expected)));
        netbuf nb;
        std::string s;
        for (const kind& k : c.fields) {
            k.push_nb(nb);
            k.push_str(s);
        }
        // Compared as hex so that a mismatch shows the bytes themselves.
        EXPECT_EQ(hex(nb.to_string()), hex(str(c.expected)));
        EXPECT_EQ(hex(s), hex(str(c.expected)));

        // Each form reads what the other wrote.
        netbuf from_string(s);
        std::string from_netbuf = nb.to_string();
        // Pops take the last field, so the fields are read from the last pushed to the first.
        for (auto k = c.fields.rbegin(); k != c.fields.rend(); ++k) {
            k->pop_nb(from_string);
            k->pop_str(from_netbuf);
        }
        EXPECT_TRUE(from_string.empty());
        EXPECT_TRUE(from_netbuf.empty());
    }
}

TEST(packet, netbuf_fields_share_their_bytes) {
    netbuf payload(std::string(300, 'p'));
    const char* payload_data = nullptr;
    int32_t len = 0;
    // Records where the payload's bytes live, to prove later that the field shares them.
    payload.linearize(payload_data, len);

    netbuf packet("head");
    pelk::netbuf_push_netbuf(packet, payload);
    pelk::netbuf_push_int32(packet, 7);
    // The length is a signed int32 field, readable as a string field.
    std::string as_string = netbuf(packet).to_string();
    int32_t tag = 0;
    // The tag is popped first because it was pushed last; the netbuf field then reads back as a
    // plain string field.
    pelk::packet_pop_int32(as_string, tag);
    std::string text;
    pelk::packet_pop_string(as_string, text);
    EXPECT_EQ(text, std::string(300, 'p'));
    EXPECT_EQ(as_string, "head");

    pelk::netbuf_pop_int32(packet, tag);
    netbuf out("old");
    // out starts with "old", which must be replaced by the field alone.
    pelk::netbuf_pop_netbuf(packet, out);
    EXPECT_EQ(packet.to_string(), "head");
    netbuf::chunk_iterator it(out);
    const char* data = nullptr;
    it.get(data, len);
    // The popped field points at the payload's own bytes, in one 300-byte chunk, so nothing was
    // copied.
    EXPECT_EQ(data, payload_data);
    EXPECT_EQ(len, 300);

    netbuf empty_field;
    // An empty netbuf makes a field that reads back empty and leaves "head" as before.
    pelk::netbuf_push_netbuf(packet, netbuf());
    pelk::netbuf_pop_netbuf(packet, empty_field);
    EXPECT_TRUE(empty_field.empty());
    EXPECT_EQ(packet.to_string(), "head");
}

// A field lying in the last piece is read in place, one crossing pieces is
// copied: every split reads the same, and a copy sharing the pieces keeps
// its bytes.
TEST(packet, fields_read_the_same_at_every_piece_boundary) {
    const std::string text_value = "twenty bytes of text";
    std::string s = "head";
    pelk::packet_push_string(s, text_value);
    pelk::packet_push_int64(s, -0x123456789a);
    // Every cut from 0 to the full size is tried, so the first or the second chunk may also be
    // empty.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        SCOPED_TRACE(cut);
        netbuf nb(s.substr(0, cut));
        const netbuf second(s.substr(cut));
        nb.append(second);
        // copy shares both chunks with nb, and the pops from nb must not change what copy reads.
        netbuf copy(nb);
        int64_t v = 0;
        std::string text;
        // The int64 was pushed last, so it is popped first.
        pelk::netbuf_pop_int64(nb, v);
        pelk::netbuf_pop_string(nb, text);
        EXPECT_EQ(v, -0x123456789a);
        EXPECT_EQ(text, text_value);
        EXPECT_EQ(nb.to_string(), "head");
        EXPECT_EQ(copy.to_string(), s);
    }
}

// A netbuf field taken at every split of the packet into two pieces: the
// output holds the field alone, the packet the rest, and neither writing to
// the output nor pushing to the packet reaches a copy that shares a piece.
TEST(packet, netbuf_fields_taken_at_every_piece_boundary) {
    const std::string field = "a field of 24 bytes ....";
    std::string s = "head";
    pelk::packet_push_string(s, field);
    pelk::packet_push_int32(s, -7);
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        SCOPED_TRACE(cut);
        netbuf nb(s.substr(0, cut));
        const netbuf second(s.substr(cut));
        nb.append(second);
        const netbuf copy(nb);
        // out starts with 3000 bytes, so the pop has to drop old content much longer than the
        // field.
        netbuf out(std::string(3000, 'o'));
        int32_t tag = 0;
        pelk::netbuf_pop_int32(nb, tag);
        pelk::netbuf_pop_netbuf(nb, out);
        EXPECT_EQ(tag, -7);
        EXPECT_EQ(out.to_string(), field);
        EXPECT_EQ(nb.to_string(), "head");
        // Writing to out and pushing to nb must not reach copy, which still shares the chunks nb
        // was built from.
        out.append_bytes("!", 1);
        pelk::netbuf_push_string(nb, "pushed");
        EXPECT_EQ(out.to_string(), field + "!");
        EXPECT_EQ(netbuf(copy).to_string(), s);
    }
    // Into the packet itself, and into a moved-from netbuf.
    netbuf packet("head");
    pelk::netbuf_push_string(packet, field);
    // Popping into the packet itself leaves only the field, and "head" is gone.
    pelk::netbuf_pop_netbuf(packet, packet);
    EXPECT_EQ(packet.to_string(), field);
    pelk::netbuf_push_string(packet, "x");
    netbuf moved_from;
    // After the move moved_from holds a null handle, yet it still receives the field.
    netbuf taker(std::move(moved_from));
    pelk::netbuf_pop_netbuf(packet, moved_from);
    EXPECT_EQ(moved_from.to_string(), "x");
    EXPECT_EQ(packet.to_string(), field);
}

// A rejected field: the error and what each form has left (the netbuf form
// has taken the whole field once it got as far as checking the sign).
struct error_case {
    const char* what;
    bytes packet;
    std::function<void(netbuf&)> pop_nb;
    std::function<void(std::string&)> pop_str;  // may be empty
    const char* message;
    int32_t netbuf_left;
    size_t string_left;
};

// These helpers throw the value away; the tests only look at whether the pop throws and how much
// input is left.
void pop_nb_i64(netbuf& p) { int64_t v; pelk::netbuf_pop_int64(p, v); }
void pop_nb_u64(netbuf& p) { uint64_t v; pelk::netbuf_pop_uint64(p, v); }
void pop_nb_i32(netbuf& p) { int32_t v; pelk::netbuf_pop_int32(p, v); }
void pop_nb_u32(netbuf& p) { uint32_t v; pelk::netbuf_pop_uint32(p, v); }
void pop_nb_bool(netbuf& p) { bool v; pelk::netbuf_pop_bool(p, v); }
void pop_nb_str(netbuf& p) { std::string v; pelk::netbuf_pop_string(p, v); }
void pop_nb_nb(netbuf& p) { netbuf v; pelk::netbuf_pop_netbuf(p, v); }
void pop_s_i64(std::string& p) { int64_t v; pelk::packet_pop_int64(p, v); }
void pop_s_u64(std::string& p) { uint64_t v; pelk::packet_pop_uint64(p, v); }
void pop_s_i32(std::string& p) { int32_t v; pelk::packet_pop_int32(p, v); }
void pop_s_bool(std::string& p) { bool v; pelk::packet_pop_bool(p, v); }
void pop_s_str(std::string& p) { std::string v; pelk::packet_pop_string(p, v); }

TEST(packet, malformed_fields_are_rejected_with_the_exact_texts) {
    const char* parse = pelk::packet_parse_error;
    const char* big = pelk::packet_number_error;
    // These inputs are built in code because they are too long to list inline.
    bytes nine_value_bytes(9, 0x11);
    nine_value_bytes.push_back(0x09);
    bytes eight_value_bytes(8, 0x11);
    eight_value_bytes.push_back(0x09);
    bytes u64_high_count(0x85, 0x01);
    u64_high_count.push_back(0x85);
    // The last two columns are the sizes left in the netbuf form and in the string form after the
    // error; the string form leaves the whole input except in string cases, where it has also
    // taken the length field (for example 2 of 4 bytes are left); uint32 and netbuf fields have no
    // string reader.
    const std::vector<error_case> cases = {
        {"empty int64", {}, pop_nb_i64, pop_s_i64, parse, 0, 0},
        {"empty uint64", {}, pop_nb_u64, pop_s_u64, parse, 0, 0},
        {"empty int32", {}, pop_nb_i32, pop_s_i32, parse, 0, 0},
        {"empty uint32", {}, pop_nb_u32, nullptr, parse, 0, 0},
        {"empty bool", {}, pop_nb_bool, pop_s_bool, parse, 0, 0},
        {"empty string", {}, pop_nb_str, pop_s_str, parse, 0, 0},
        {"empty netbuf", {}, pop_nb_nb, nullptr, parse, 0, 0},
        {"negative zero", {0x80}, pop_nb_i64, pop_s_i64, big, 0, 1},
        {"negative zero int32", {0x80}, pop_nb_i32, pop_s_i32, big, 0, 1},
        {"int64 positive top bit", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}, pop_nb_i64, pop_s_i64,
         big, 0, 9},
        {"int64 magnitude above 2^63", {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0x88}, pop_nb_i64, pop_s_i64, big, 0, 9},
        {"int32 count 5", {1, 2, 3, 4, 5, 0x05}, pop_nb_i32, pop_s_i32, big, 5, 6},
        {"int32 positive 2^31", {0, 0, 0, 0x80, 0x04}, pop_nb_i32, pop_s_i32, big, 0, 5},
        {"int32 magnitude 2^31 + 1", {1, 0, 0, 0x80, 0x84}, pop_nb_i32, pop_s_i32, big, 0, 5},
        {"uint32 count 5", {1, 2, 3, 4, 5, 0x05}, pop_nb_u32, nullptr, big, 5, 0},
        {"uint64 nine bytes present", nine_value_bytes, pop_nb_u64, pop_s_u64, big, 9, 10},
        {"uint64 nine bytes missing", eight_value_bytes, pop_nb_u64, pop_s_u64, parse, 8, 9},
        {"uint64 sign bit count", u64_high_count, pop_nb_u64, pop_s_u64, big, 0x85, 0x86},
        {"int64 count missing bytes", {0x01, 0x82}, pop_nb_i64, pop_s_i64, parse, 1, 2},
        {"bool byte", {0x54, 0x74}, pop_nb_bool, pop_s_bool, parse, 1, 2},
        {"string longer than packet", {0x61, 0x62, 0x05, 0x01}, pop_nb_str, pop_s_str, parse, 2, 2},
        {"string length 2^32 + 3", {0x61, 0x62, 0x63, 0x03, 0, 0, 0, 0x01, 0x05}, pop_nb_str, pop_s_str, parse, 3, 3},
        {"string length count too big", {0x61, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x09}, pop_nb_str, pop_s_str, big, 10, 11},
        {"netbuf negative length", {0x61, 0x01, 0x81}, pop_nb_nb, nullptr, parse, 1, 0},
        {"netbuf longer than packet", {0x61, 0x02, 0x01}, pop_nb_nb, nullptr, parse, 1, 0},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The netbuf form is tried first; it must throw pelk::exception with exactly the expected
        // text.
        netbuf nb(str(c.packet));
        try {
            c.pop_nb(nb);
            // Reached only when the pop returned without throwing.
            ADD_FAILURE() << "netbuf form accepted it";
        } catch (const pelk::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked after either outcome, so a partly read field shows up as a wrong size.
        EXPECT_EQ(nb.size(), c.netbuf_left);
        // Cases without a string reader only test the netbuf form.
        if (!c.pop_str) continue;
        std::string s = str(c.packet);
        try {
            c.pop_str(s);
            ADD_FAILURE() << "string form accepted it";
        } catch (const pelk::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(s.size(), c.string_left);
    }
}

TEST(packet, cstrings_and_64_bit_aliases) {
    netbuf nb;
    std::string s;
    pelk::netbuf_push_cstring(nb, "hi");
    pelk::packet_push_cstring(s, "hi");
    // A null C string is accepted and, as the hex shows, encodes like the empty string field from
    // the byte-vector test.
    pelk::netbuf_push_cstring(nb, nullptr);
    pelk::packet_push_cstring(s, nullptr);
    EXPECT_EQ(nb.to_string(), s);
    EXPECT_EQ(hex(s), "68 69 02 01 00 ");
    long v = 0;
    // A long is pushed and read back through the int64 reader into a long.
    pelk::packet_push_long(s, -5);
    pelk::packet_pop_int64(s, v);
    EXPECT_EQ(v, -5);
}

// Writers of the list conventions live with their senders; these mimic them.
void push_list(netbuf& p, const std::vector<std::string>& items) {
    // Items are pushed from last to first and the count goes on top, so the reader pops the count
    // and then the items in their original order.
    for (auto it = items.rbegin(); it != items.rend(); ++it) pelk::netbuf_push_string(p, *it);
    pelk::netbuf_push_size(p, items.size());
}

TEST(packet, string_lists_and_maps_read_in_writing_convention) {
    netbuf p;
    push_list(p, {"zero", "", "two"});
    std::vector<std::string> out = {"stale"};
    // The vector's stale entry must be replaced, not kept.
    netbuf::pop_string_vector(p, out);
    EXPECT_EQ(out, (std::vector<std::string>{"zero", "", "two"}));
    EXPECT_TRUE(p.empty());

    // Ascending keys, key then value, then the count; a repeated key keeps
    // the entry read first (written last).
    netbuf m;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "2"}, {"b", "3"}}) {
        pelk::netbuf_push_string(m, k);
        pelk::netbuf_push_string(m, v);
    }
    pelk::netbuf_push_size(m, 3);
    // The map's stale entry must be dropped by the pop.
    std::map<std::string, std::string> map = {{"stale", "x"}};
    netbuf::pop_string_map(m, map);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(packet, a_huge_list_count_fails_on_the_bytes_present) {
    netbuf p;
    pelk::netbuf_push_string(p, "only");
    // The count claims far more items than the single string present.
    pelk::netbuf_push_size(p, UINT64_MAX);
    std::vector<std::string> out;
    try {
        netbuf::pop_string_vector(p, out);
        ADD_FAILURE();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), pelk::packet_parse_error);
    }
    // The reader fails with the parse error once the bytes run out, and the vector's small
    // capacity shows it did not reserve room for the claimed count.
    EXPECT_LE(out.capacity(), 16u);
    netbuf m;
    pelk::netbuf_push_size(m, UINT64_MAX);
    std::map<std::string, std::string> map;
    EXPECT_THROW(netbuf::pop_string_map(m, map), pelk::exception);
}

} // namespace
