/*
 * Tests the veskjson element tree: lenient parsing into a canonical, escaped writer form, path
 * lookup, creation and erasure, and a binary push/pop form carried in netbufs. Small helpers wrap
 * parse, write, push and pop so that each case compares text, hex or an error message. Several
 * tests aim at memory: parts moved, copied or swapped out of a parsed or popped tree must stay
 * whole and changeable after the tree is cleared, even when they are freed on other threads.
 * element_access plants a kind value the build does not know, to check that writing, pushing and
 * copying all refuse it.
 */
#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veskjson {
// Elements arrive from the host as raw {kind, payload}: lets a test plant a
// kind this build does not know.
struct element_access {
    // clear runs first, so whatever payload the element held is dropped before kind_ is
    // overwritten.
    static void set_kind(element& e, int32_t kind) {
        e.clear();
        e.kind_ = kind;
    }
};
} // namespace veskjson

namespace {

using veskjson::element;

element parsed(const std::string& text) {
    element e;
    e.parse(text);
    return e;
}

// Parses and writes back in canonical form, so a test compares text in with text out.
std::string written(const std::string& text) { return parsed(text).to_javascript_string(); }

// Returns the exception's message, or "no failure", so a test compares error text directly.
std::string failure(const std::string& text) {
    element e;
    try {
        e.parse(text);
    } catch (const pelk::exception& ex) {
        return ex.what();
    }
    return "no failure";
}

// Two uppercase hex digits per byte, separated by spaces; e.g. bytes 0x78 0x01 give "78 01".
std::string hex(netbuf nb) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : nb.to_string()) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string pushed(const element& e) {
    netbuf nb;
    e.push(nb);
    return hex(nb);
}

// E.g. depth 3 gives "[[[]]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Item i of a document written in canonical form: strings on both sides of
// the short-string size, nested containers, about 100 bytes.
std::string item_text(int i) {
    const std::string n = std::to_string(i);
    // Keys appear in sorted order (id, list, name, sub), so the text equals the writer's own
    // output for the item.
    return R"({"id":)" + n + R"(,"list":[)" + n + R"(,"x",[]],"name":"item number )" + n +
           R"( with a longer name","sub":{"k":"v)" + n + R"("}})";
}

// Thousands of values: a tree that spans many of the parser's blocks.
std::string document_text(int items) {
    // E.g. two items give "[" + item_text(0) + "," + item_text(1) + "]".
    std::string text = "[";
    for (int i = 0; i < items; ++i) text += (i ? "," : "") + item_text(i);
    return text + "]";
}

// A full push/pop round trip; keep_netbuf is passed through, and the round-trip test shows it
// makes strings come back as netbuf_string_kind.
element popped(const element& e, bool keep_netbuf) {
    netbuf packet;
    e.push(packet);
    element back;
    back.pop(packet, keep_netbuf);
    return back;
}

TEST(json, parse_and_canonical_write) {
    // Lenient input, canonical output: keys sorted, single quotes accepted, missing or repeated
    // commas tolerated, text after the first value ignored, a lone "-" read as 0, and the last of
    // duplicate keys kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"b":1,"a":[1,'x',-2]})", R"({"a":[1,"x",-2],"b":1})"},
        {"[1,,2 3]", "[1,2,3]"},
        {"7 trailing", "7"},
        {"null", "null"},
        {"[null,null]", "[null,null]"},
        {" \t\r\n{ 'k':{},\"e\":[] ,}x", R"({"e":[],"k":{}})"},
        {"[-,-0,-12]", "[0,0,-12]"},
        {"{\"a\":1\"b\":2}", R"({"a":1,"b":2})"},
        {R"({"a":1,"a":[2]})", R"({"a":[2]})"},
        // Integers wrap in 64 bits.
        {"18446744073709551617", "1"},
        {"9223372036854775808", "-9223372036854775808"},
        // Strings are raw apart from \u: the other quote, backslashes and
        // control bytes stay and are escaped by the writer.
        {R"(['say "hi"'])", R"(["say \u0022hi\u0022"])"},
        {R"(["a\nb"])", R"(["a\u005cnb"])"},
        {"[\"tab\tx\"]", R"(["tab\u0009x"])"},
        {R"(["\u0041\u00e9 & <"])", R"(["A\u00e9 \u0026 \u003c"])"},
        {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {"{\"\xc3\xa9\":\"\xc3\xa9\"}", R"({"\u00e9":"\u00e9"})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(written(in), out) << in;
}

TEST(json, parse_failures) {
    const std::string bad = ":Error in 'parse_json_'";
    // Each of these fails in parse_json_ with the same message, including true, empty or blank
    // input, and a leading +.
    for (const char* text : {"[1", "{\"a\" :1}", "{a:1}", "true", "", " \n ", "\"abc", "nul", "[1}", "{\"a\":}",
                             "{\"a\"", "{\"a\":1", "[\"\\u12\"]", "[\"\\ud83d\"]", "[\"\\ud83dx\\ude00\"]",
                             "[\"\\ud83d\\u0041\"]", "+1"}) {
        EXPECT_EQ(failure(text), bad) << text;
    }
    // Only commas inside and junk after the value: not a failure.
    EXPECT_EQ(written("[,]x"), "[]");
    EXPECT_EQ(failure("[\"\\u00zz\"]"), ":Error in 'operator()'");
    EXPECT_EQ(failure("[\"\\ud83d\\udezz\"]"), ":Error in 'operator()'");

    // parse_json_ reads only the given length and keeps what was built.
    element e;
    // Only the 4 bytes "[1,2" are read, so the parse throws, yet e keeps the two values it built.
    EXPECT_THROW(e.parse_json_("[1,2,3]", 4), pelk::exception);
    EXPECT_EQ(e.to_javascript_string(), "[1,2]");
    e.parse_json_("[1,2,3]", 7);
    EXPECT_EQ(e.to_javascript_string(), "[1,2,3]");
    // A null pointer with length 0 throws and leaves e null.
    EXPECT_THROW(e.parse_json_(nullptr, 0), pelk::exception);
    EXPECT_TRUE(e.is_null());
}

TEST(json, unicode_escapes_decode_to_utf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\u00e9")", "\xc3\xa9"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\udc00")", "\xed\xb0\x80"},  // a lone low surrogate in its three-byte form
        {R"("a\nb")", "a\\nb"},
        {R"("\\u0041")", "\\A"},
        {R"('\u0027')", "'"},
        {R"("\u0000x")", std::string("\0x", 2)},
    };
    for (const auto& [in, bytes] : cases) {
        element e = parsed(in);
        ASSERT_NE(e.string_ptr(), nullptr) << in;
        EXPECT_EQ(*e.string_ptr(), bytes) << in;
    }
}

TEST(json, nesting_limit) {
    // Exactly max_depth arrays parse, and one more fails, for objects as for arrays.
    EXPECT_EQ(written(nested_arrays(veskjson::max_depth)), nested_arrays(veskjson::max_depth));
    EXPECT_EQ(failure(nested_arrays(veskjson::max_depth + 1)), ":Error in 'parse_json_'");
    std::string objects;
    for (size_t i = 0; i <= veskjson::max_depth; ++i) objects += "{\"a\":";
    EXPECT_EQ(failure(objects), ":Error in 'parse_json_'");
    // 100000 open brackets fail by depth alone.
    EXPECT_EQ(failure(std::string(100000, '[')), ":Error in 'parse_json_'");
}

// Trees built in code may be far deeper than any parse allows: every walk
// keeps its own stack.
TEST(json, deep_trees_are_walked_without_recursion) {
    // Far beyond max_depth, so the writers, the copy and push must walk without deep recursion.
    const size_t depth = 200000;
    element root;
    element* at = &root;
    // Each new element becomes an array that holds the next, adding one level per step.
    for (size_t i = 0; i < depth; ++i) at = &at->set_array().emplace_back();
    at->set_int() = 5;

    const std::string text = root.to_javascript_string();
    EXPECT_EQ(text, std::string(depth, '[') + "5" + std::string(depth, ']'));
    netbuf out;
    root.to_javascript(out);
    EXPECT_EQ(out.to_string(), text);

    element copy(root);
    EXPECT_EQ(copy.to_javascript_string(), text);

    netbuf packet;
    root.push(packet);
    element back;
    try {
        // pop refuses a tree beyond max_depth even though push wrote it.
        back.pop(packet, false);
        ADD_FAILURE() << "pop read a tree beyond the limit";
    } catch (const pelk::exception& ex) {
        EXPECT_STREQ(ex.what(), pelk::packet_parse_error);
    }
}

TEST(json, writer_escapes_and_kinds) {
    element e;
    e.get_or_create("s").set_string() = "\"&\xc3\xa9";
    // Raw JSON is written verbatim, spaces included.
    e.get_or_create("raw").set_raw_json() = "[2, 1]";
    e.get_or_create("nbraw").set_netbuf_raw_json() = netbuf(std::string("{ }"));
    e.get_or_create("nbs").set_netbuf_string() = netbuf(std::string("a<b"));
    e.get_or_create("n").set_int() = -42;
    // get_or_create alone leaves a null member.
    e.get_or_create("z");
    const std::string expected =
        R"({"n":-42,"nbraw":{ },"nbs":"a\u003cb","raw":[2, 1],"s":"\u0022\u0026\u00e9","z":null})";
    EXPECT_EQ(e.to_javascript_string(), expected);
    // to_javascript appends after what the netbuf already holds.
    netbuf out(std::string("prefix:"));
    e.to_javascript(out);
    EXPECT_EQ(out.to_string(), "prefix:" + expected);

    // A document larger than the writer's staging piece reads the same.
    element big;
    auto& a = big.set_array();
    // 30000 strings make over 200000 bytes, more than one staging piece, and the netbuf output
    // must match the string output.
    for (int i = 0; i < 30000; ++i) a.emplace_back().set_string() = "item" + std::to_string(i) + "\xc3\xa9";
    netbuf big_out;
    big.to_javascript(big_out);
    EXPECT_EQ(big_out.to_string(), big.to_javascript_string());
    EXPECT_GT(big_out.size(), 200000);
}

TEST(json, copy_move_and_setters) {
    element e = parsed(R"({"a":[1,{"b":"x"}],"c":3})");
    e.get_or_create("nb").set_netbuf_string() = netbuf(std::string("shared"));
    // The copy is deep: changing its nested string leaves e alone, and the netbuf string comes
    // along.
    element copy(e);
    copy.get_or_create("a[1].b").set_string() = "changed";
    EXPECT_EQ(e.get_string_at("a[1].b"), "x");
    EXPECT_EQ(copy.get_string_at("nb"), "shared");

    element moved(std::move(copy));
    // A moved-from element is null.
    EXPECT_TRUE(copy.is_null());
    EXPECT_EQ(moved.get_string_at("a[1].b"), "changed");

    // Assigning a part of an element to the element itself.
    element tree = parsed(R"({"a":{"b":[7]}})");
    // Assigning a part of tree to tree itself must copy the part before the old payload is
    // dropped.
    tree = *tree.find("a");
    EXPECT_EQ(tree.to_javascript_string(), R"({"b":[7]})");
    tree = std::move(tree.get_or_create("b"));
    EXPECT_EQ(tree.to_javascript_string(), "[7]");
    const element& alias = tree;
    // Self-assignment through a reference leaves the value intact.
    tree = alias;
    EXPECT_EQ(tree.to_javascript_string(), "[7]");

    // The same kind hands back the payload unchanged; another kind starts empty.
    element s;
    s.set_string() = "text";
    // Asking for the same kind hands back the payload; switching to int starts at 0.
    EXPECT_EQ(s.set_string(), "text");
    EXPECT_EQ(s.set_int(), 0);
    s.set_int() = 9;
    EXPECT_EQ(s.set_int(), 9);
    EXPECT_TRUE(s.set_array().empty());
    EXPECT_TRUE(s.set_object().empty());
    EXPECT_TRUE(s.set_netbuf_string().empty());

    int64_t v = 77;
    std::string text = "kept";
    bool found = true;
    // get_int on a non-int returns false and leaves v untouched.
    EXPECT_FALSE(s.get_int(v));
    EXPECT_EQ(v, 77);
    // get_string accepts the netbuf string kind too.
    EXPECT_TRUE(s.get_string(text));  // an empty netbuf_string
    EXPECT_EQ(text, "");
    s.set_netbuf_string() = netbuf(std::string("nb"));
    EXPECT_EQ(s.string_or_empty(&found), "nb");
    EXPECT_TRUE(found);
    ASSERT_NE(s.string_ptr(), nullptr);
    // kind() reports string_kind for a netbuf string, and string_ptr still gives its text.
    EXPECT_EQ(s.kind(), element::string_kind);
    EXPECT_EQ(*s.string_ptr(), "nb");
    s.set_int() = 3;
    EXPECT_EQ(s.string_ptr(), nullptr);
    EXPECT_EQ(s.string_or_empty(&found), "");
    EXPECT_FALSE(found);
    EXPECT_FALSE(s.get_string(text));
    EXPECT_TRUE(s.get_int(v));
    EXPECT_EQ(v, 3);
}

TEST(json, split_path) {
    struct row {
        std::string path;
        bool is_index;
        std::string head, rest;
        int index;
        bool insert;
    };
    // Index paths return true with an empty head; "[]" gives -1, "[+]" sets insert without writing
    // index, "[+2]" inserts at 2, digits are read up to the first non-digit ("[ 7x]" gives 7,
    // "[abc]" gives 0), and brackets not at the start stay part of the key.
    const std::vector<row> rows = {
        {"a.b.c", false, "a", "b.c", 99, false},
        {"key", false, "key", "", 99, false},
        {"[3].x", true, "", "x", 3, false},
        {"[]", true, "", "", -1, false},
        {"[+]", true, "", "", 99, true},
        {"[+2]", true, "", "", 2, true},
        {"[ 7x]", true, "", "", 7, false},
        {"[abc]", true, "", "", 0, false},
        {"list[2].c", false, "list", "[2].c", 99, false},
        {"a]b[", false, "a]b[", "", 99, false},
    };
    for (const auto& r : rows) {
        // head "old" and index 99 are set first so each row shows which outputs split_path writes;
        // 99 left in index means it was not written.
        std::string head = "old", rest;
        int index = 99;
        bool insert = false;
        EXPECT_EQ(veskjson::split_path(r.path, head, rest, index, insert), r.is_index) << r.path;
        EXPECT_EQ(head, r.head) << r.path;
        EXPECT_EQ(rest, r.rest) << r.path;
        EXPECT_EQ(index, r.index) << r.path;
        EXPECT_EQ(insert, r.insert) << r.path;
    }
}

TEST(json, find_and_get_or_create) {
    const element e = parsed(R"({"a":[1,2],"o":{"s":"t","n":5},"":{"x":1}})");
    int64_t v = 0;
    // "a[]" names the last element.
    ASSERT_NE(e.find("a[]"), nullptr);
    EXPECT_TRUE(e.find("a[]")->get_int(v));
    EXPECT_EQ(v, 2);
    // The empty path is the element itself.
    EXPECT_EQ(e.find(""), &e);
    EXPECT_NE(e.find("a[1]"), nullptr);
    // A leading dot reaches the member under the empty key.
    EXPECT_NE(e.find(".x"), nullptr);
    for (const char* missing : {"a[2]", "a[-2]", "b", "a.b", "o.s.x", "o[0]", "[0]", "o.n[0]"})
        EXPECT_EQ(e.find(missing), nullptr) << missing;
    bool found = true;
    EXPECT_EQ(e.get_string_at("o.s", &found, "d"), "t");
    EXPECT_TRUE(found);
    // A member that is not a string yields the default "d" and found false.
    EXPECT_EQ(e.get_string_at("o.n", &found, "d"), "d");
    EXPECT_FALSE(found);

    // "a[]" appends; "[+]" inserts at the front and "[+1]" before index 1; "[+5]" pads with nulls
    // to index 5 and inserts there, giving six elements; "a[3]" pads up to index 3; an existing
    // index changes nothing; "a.b" turns the array into an object.
    const std::vector<std::pair<std::string, std::string>> creates = {
        {"a[]", R"({"a":[1,2,null]})"},
        {"a[+]", R"({"a":[null,1,2]})"},
        {"a[+1]", R"({"a":[1,null,2]})"},
        {"a[+5]", R"({"a":[1,2,null,null,null,null]})"},
        {"a[3]", R"({"a":[1,2,null,null]})"},
        {"a[1]", R"({"a":[1,2]})"},
        {"a.b", R"({"a":{"b":null}})"},
        {"x[0].y", R"({"a":[1,2],"x":[{"y":null}]})"},
    };
    for (const auto& [path, out] : creates) {
        element c = parsed(R"({"a":[1,2]})");
        c.get_or_create(path);
        EXPECT_EQ(c.to_javascript_string(), out) << path;
    }
    element i = parsed("5");
    // A path through an int replaces the int with objects.
    i.get_or_create("a.b");
    EXPECT_EQ(i.to_javascript_string(), R"({"a":{"b":null}})");
    element n = parsed("[1]");
    // A negative index other than -1 cannot be created and throws.
    EXPECT_THROW(n.get_or_create("[-3]"), pelk::exception);
    EXPECT_EQ(i.find("x.y"), nullptr);
    EXPECT_EQ(parsed("5").find("x.y"), nullptr);
}

TEST(json, erase) {
    // Empty path segments are skipped ("o..l[1]", "o.l.[2]"), and the empty path erases everything
    // to null.
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"a", R"({"o":{"l":[1,2,3]}})"},
        {"o.l[0]", R"({"a":1,"o":{"l":[2,3]}})"},
        {"o.l[]", R"({"a":1,"o":{"l":[1,2]}})"},
        {"o..l[1]", R"({"a":1,"o":{"l":[1,3]}})"},
        {"o.l.[2]", R"({"a":1,"o":{"l":[1,2]}})"},
        {"o.l", R"({"a":1,"o":{}})"},
        {"", "null"},
    };
    for (const auto& [path, out] : ok) {
        element e = parsed(R"({"a":1,"o":{"l":[1,2,3]}})");
        e.erase(path);
        EXPECT_EQ(e.to_javascript_string(), out) << path;
    }
    // Each missing key, index out of range or path through a non-container throws "invalid_path".
    for (const char* bad : {"x", "q.r", "o.l[3]", "o.l[-2]", "a[0]", "o.l.x", "[0]", "o.x[0]", "."}) {
        element e = parsed(R"({"a":1,"o":{"l":[1,2,3]}})");
        try {
            e.erase(bad);
            ADD_FAILURE() << bad;
        } catch (const pelk::exception& ex) {
            EXPECT_STREQ(ex.what(), "invalid_path") << bad;
        }
    }
    element empty = parsed("[]");
    // erase_index refuses -1 on an empty array and any index on an object.
    EXPECT_THROW(empty.erase_index(-1), pelk::exception);
    EXPECT_THROW(parsed("{}").erase_index(0), pelk::exception);
}

// Fixed byte vectors for the push format; raw JSON payloads push the same bytes as the tree their
// text parses to, not as text.
TEST(json, value_stack_vectors) {
    EXPECT_EQ(pushed(parsed(R"({"a":[1,"x"]})")),
              "78 01 01 01 01 01 01 04 01 02 01 02 01 61 01 01 01 01 03 01");
    EXPECT_EQ(pushed(element()), "00");
    EXPECT_EQ(pushed(parsed("0")), "00 04 01");
    EXPECT_EQ(pushed(parsed("[]")), "00 02 01");
    EXPECT_EQ(pushed(parsed("{}")), "00 03 01");
    element raw;
    raw.set_raw_json() = "[2,1]";
    EXPECT_EQ(pushed(raw), pushed(parsed("[2,1]")));
    element nbraw;
    nbraw.set_netbuf_raw_json() = netbuf(std::string("{\"a\":[1,\"x\"]}"));
    EXPECT_EQ(pushed(nbraw), pushed(parsed(R"({"a":[1,"x"]})")));
    element nbs;
    nbs.set_netbuf_string() = netbuf(std::string("x"));
    EXPECT_EQ(pushed(nbs), "78 01 01 01 01");
}

TEST(json, push_pop_round_trip) {
    const element e = parsed(R"({"b":[1,-300,"\u00e9",null,{}],"a":{"k":[[]]},"z":-9223372036854775808})");
    for (bool keep : {false, true}) {
        // Popping takes exactly the bytes push added and leaves the earlier "rest" in place.
        netbuf packet(std::string("rest"));
        e.push(packet);
        element back;
        back.pop(packet, keep);
        EXPECT_EQ(packet.to_string(), "rest");
        EXPECT_EQ(back.to_javascript_string(), e.to_javascript_string());
        const element* s = back.find("b[2]");
        ASSERT_NE(s, nullptr);
        // keep decides whether strings come back as netbuf strings or plain strings.
        EXPECT_EQ(s->kind(), keep ? element::netbuf_string_kind : element::string_kind);
    }
    // A member repeated by the writer: the entry read last wins.
    netbuf dup;
    pelk::netbuf_push_int32(dup, 0);
    pelk::netbuf_push_string(dup, "k");
    pelk::netbuf_push_int64(dup, 5);
    pelk::netbuf_push_int32(dup, 4);
    pelk::netbuf_push_string(dup, "k");
    pelk::netbuf_push_size(dup, 2);
    pelk::netbuf_push_int32(dup, 3);
    element d;
    d.pop(dup, false);
    // The later entry for "k" replaced the earlier one.
    EXPECT_EQ(d.to_javascript_string(), R"({"k":null})");
}

TEST(json, pop_failures) {
    auto pop_what = [](const std::string& bytes) {
        netbuf packet(bytes);
        element e;
        try {
            e.pop(packet, false);
        } catch (const pelk::exception& ex) {
            return std::string(ex.what());
        }
        return std::string("no failure");
    };
    // An empty packet fails with the parse error.
    EXPECT_EQ(pop_what(""), pelk::packet_parse_error);
    EXPECT_EQ(pop_what("\x05\x01"), ":Error in 'pop'");
    EXPECT_EQ(pop_what("\x01\x81"), ":Error in 'pop'");
    EXPECT_EQ(pop_what("\x02\x01\x01"), pelk::packet_parse_error);         // string longer than the packet
    EXPECT_EQ(pop_what("\x01\x01\x02\x01"), pelk::packet_parse_error);     // array of one, nothing before
    EXPECT_EQ(pop_what("\x80"), pelk::packet_number_error);
    // A count far above the bytes present fails without claiming memory for it.
    EXPECT_EQ(pop_what("\xff\xff\xff\xff\xff\xff\xff\x7f\x08\x02\x01"), pelk::packet_parse_error);
    EXPECT_EQ(pop_what("\xff\xff\xff\xff\xff\xff\xff\x7f\x08\x03\x01"), pelk::packet_parse_error);

    // Nesting: the limit itself reads back, one more level does not.
    for (size_t depth : {veskjson::max_depth, veskjson::max_depth + 1}) {
        netbuf packet;
        parsed(nested_arrays(veskjson::max_depth)).push(packet);
        if (depth > veskjson::max_depth) {
            pelk::netbuf_push_size(packet, 1);
            pelk::netbuf_push_int32(packet, 2);
        }
        element e;
        if (depth == veskjson::max_depth) {
            e.pop(packet, false);
            EXPECT_EQ(e.to_javascript_string(), nested_arrays(depth));
        } else {
            EXPECT_EQ(pop_what(packet.to_string()), pelk::packet_parse_error);
        }
    }
}

// Trees from parse and pop share their payloads' memory; nothing of that
// shows: parts taken out live on after the rest is dropped, and every part
// can still be changed.
TEST(json, parts_of_a_built_tree_outlive_it) {
    const int items = 3000;
    const std::string text = document_text(items);
    for (int source = 0; source < 3; ++source) {
        SCOPED_TRACE(source);
        // 0 parses the text, 1 pops it without keeping netbufs, 2 pops it keeping them.
        element tree = source == 0 ? parsed(text) : popped(parsed(text), source == 2);
        auto& a = *tree.array_ptr();
        ASSERT_EQ(a.size(), static_cast<size_t>(items));

        // Parts are taken out by move construction, swap, move assignment, copy, and moves of
        // nested members.
        element moved(std::move(a[7]));
        element swapped;
        swapped.swap(a[100]);
        element assigned;
        assigned = std::move(a[2999]);
        const element copied(a[200]);
        element name(std::move(a[300].get_or_create("name")));
        element number(std::move(a[400].get_or_create("list[0]")));

        // Changes after the parse: same kind, other kind, growth, erasure.
        a[500].get_or_create("name").string_ptr()->append(" and more");
        // Each change on items 500 to 504 is applied while the rest of the tree still shares the
        // same memory.
        a[501].get_or_create("name").set_int() = 5;
        a[502].get_or_create("list").set_array().emplace_back().set_string() = "added";
        a[503].erase("sub");
        a[504].get_or_create("sub.k").set_object();
        std::string changed;
        for (size_t i = 500; i <= 504; ++i) changed += a[i].to_javascript_string();
        EXPECT_EQ(changed,
                  R"({"id":500,"list":[500,"x",[]],"name":"item number 500 with a longer name and more","sub":{"k":"v500"}})"
                  R"({"id":501,"list":[501,"x",[]],"name":5,"sub":{"k":"v501"}})"
                  R"({"id":502,"list":[502,"x",[],"added"],"name":"item number 502 with a longer name","sub":{"k":"v502"}})"
                  R"({"id":503,"list":[503,"x",[]],"name":"item number 503 with a longer name"})"
                  R"({"id":504,"list":[504,"x",[]],"name":"item number 504 with a longer name","sub":{"k":{}}})");
        element kept_changed(std::move(a[502]));

        // The tree is dropped while the parts taken out live on.
        tree.clear();
        // Reuse what was freed, so that a part still pointing there shows it.
        std::vector<std::string> churn;
        // Reuses the freed memory, so a part still pointing into it would read other bytes.
        for (int i = 0; i < 20000; ++i) churn.emplace_back(40, static_cast<char>('a' + i % 26));
        const element other = parsed(document_text(500));

        EXPECT_EQ(moved.to_javascript_string(), item_text(7));
        EXPECT_EQ(swapped.to_javascript_string(), item_text(100));
        EXPECT_EQ(assigned.to_javascript_string(), item_text(2999));
        EXPECT_EQ(copied.to_javascript_string(), item_text(200));
        EXPECT_EQ(name.string_or_empty(), "item number 300 with a longer name");
        int64_t v = 0;
        EXPECT_TRUE(number.get_int(v));
        EXPECT_EQ(v, 400);
        EXPECT_EQ(kept_changed.get_string_at("list[3]"), "added");
        // A part taken out can still be changed after the tree is gone.
        moved.get_or_create("sub.k").set_string() = "changed";
        EXPECT_EQ(moved.get_string_at("sub.k"), "changed");
    }
}

// Parts of one tree are changed and dropped on different threads at once.
TEST(json, parts_of_one_tree_are_freed_on_different_threads) {
    const int items = 4000;
    const size_t threads = 8;
    element tree = parsed(document_text(items));
    auto& a = *tree.array_ptr();
    std::vector<std::vector<element>> shares(threads);
    // Every other item goes to a thread; the rest stays with the tree.
    for (size_t i = 1; i < a.size(); i += 2) shares[i / 2 % threads].push_back(std::move(a[i]));
    // Odd items go round-robin: item i lands in share (i / 2) % 8.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        // Each share moves into its thread, so the thread owns and frees those elements.
        workers.emplace_back([&wrong, share = std::move(shares[t]), t]() mutable {
            for (size_t k = 0; k < share.size(); ++k) {
                // Entry k of share t is item 2 * (t + 8k) + 1; e.g. t 3 and k 2 give item 39,
                // since 39 / 2 is 19 and 19 % 8 is 3.
                const auto i = static_cast<int>(2 * (t + k * threads) + 1);
                if (share[k].to_javascript_string() != item_text(i)) ++wrong;
                share[k].get_or_create("sub.k").set_int() = i;  // frees a payload of the tree
            }
            share.clear();
        });
    }
    // The main thread drops the rest of the tree while the workers free their parts.
    tree.clear();
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong, 0);
}

// Values replaced while the tree is built are freed; a failed parse keeps
// what it read.
TEST(json, values_dropped_or_left_open_while_building) {
    // A duplicate key drops the earlier value, nested containers and all.
    const std::vector<std::pair<std::string, std::string>> complete = {
        {R"({"a":{"b":[1,"two",{"c":3}]},"a":[4]})", R"({"a":[4]})"},
        {R"({"a":"x","b":[1],"a":{"b":"y"},"b":2})", R"({"a":{"b":"y"},"b":2})"},
    };
    for (const auto& [in, out] : complete) EXPECT_EQ(written(in), out) << in;
    const std::vector<std::pair<std::string, std::string>> partial = {
        {"[1,[2,[3,4", "[1,[2,[3,4]]]"},
        {"[1,x", "[1,null]"},
        {R"({"a":[1,2],"b":{"c":[3)", R"({"a":[1,2],"b":{"c":[3]}})"},
        {R"({"a":{"b":[1,2]},"a":[3,")", R"({"a":[3,""]})"},
        {R"([{"k":"long enough to leave the string"},[[],{}],"\u12")",
         R"([{"k":"long enough to leave the string"},[[],{}],""])"},
    };
    for (const auto& [in, out] : partial) {
        element e;
        EXPECT_THROW(e.parse(in), pelk::exception) << in;
        EXPECT_EQ(e.to_javascript_string(), out) << in;
    }
}

TEST(json, unknown_kinds_are_refused) {
    element bad;
    // Planted kind 9 with no payload, which no walk knows.
    veskjson::element_access::set_kind(bad, 9);
    auto what = [](auto&& f) {
        try {
            f();
        } catch (const pelk::exception& ex) {
            return std::string(ex.what());
        }
        return std::string("no failure");
    };
    // Each walk refuses the kind and names the function that did.
    EXPECT_EQ(what([&] { bad.to_javascript_string(); }), ":Error in 'to_javascript'");
    EXPECT_EQ(what([&] {
                  netbuf nb;
                  bad.push(nb);
              }),
              ":Error in 'push'");
    EXPECT_EQ(what([&] { element copy(bad); }), ":Error in 'copy_from_'");
    element holder = parsed("[1,2]");
    // A bad kind nested in an array is refused the same way when the array is copied.
    holder.set_array().push_back(std::move(bad));
    EXPECT_EQ(what([&] { element copy(holder); }), ":Error in 'copy_from_'");
}

} // namespace
