// The value tables as the host reads them: byte offsets, element conversion
// and the receiver's future rules.

#include "pelk/exception.h"
#include "plugins/common/host_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using veskjson::element;

// The function pointer stored at a byte offset of a table.
template <typename Fn>
Fn at(const void* table, size_t offset) {
    // Read with memcpy from the byte buffer, so no alignment or type of the buffer is assumed.
    Fn fn;
    std::memcpy(&fn, static_cast<const unsigned char*>(table) + offset, sizeof fn);
    return fn;
}

// A host value table written by hand from the byte offsets: the handle is a
// host_value, the kind its own field. Members are a struct of their own: a
// pair of an incomplete type may not be named inside its own definition.
struct host_member;
// kind picks the field that is read. In the tests: 0 null, 1 text, 2 items, 3 members, 4 number, 5
// raw JSON text.
struct host_value {
    int32_t kind;
    std::string text;
    std::vector<host_value> items;
    std::vector<host_member> members;
    int64_t number;
};
struct host_member {
    std::string key;
    host_value value;
};

// Returned pairs keep the header's type: a call through a pointer of another
// function type is undefined, even when the layout is the same.
template <typename Table>
pelk_abi::ref<Table> host_ref(const unsigned char* table, const void* handle) {
    // Pairs a table's bytes, viewed as the header's reader type, with the handle those entries are
    // called on.
    return {reinterpret_cast<const Table*>(table), handle};
}

const host_value* hv(const void* h) { return static_cast<const host_value*>(h); }

// Raw byte tables, filled only at the offsets that build_host_tables writes. Every other byte
// stays zero.
unsigned char host_string_table[20];
unsigned char host_element_table[72];
unsigned char host_array_table[24];
unsigned char host_object_table[40];

// A string handle here is a std::string.
const char* hs_data(const void* h) { return static_cast<const std::string*>(h)->data(); }
size_t hs_size(const void* h) { return static_cast<const std::string*>(h)->size(); }
int32_t he_kind(const void* h) { return hv(h)->kind; }
// Gives the text field as a string handle, whatever kind the value has.
pelk_abi::ref<pelk_abi::string_reader> he_string(const void* h) { return host_ref<pelk_abi::string_reader>(host_string_table, &hv(h)->text); }
pelk_abi::ref<pelk_abi::array_reader> he_array(const void* h) { return host_ref<pelk_abi::array_reader>(host_array_table, h); }
pelk_abi::ref<pelk_abi::object_reader> he_object(const void* h) { return host_ref<pelk_abi::object_reader>(host_object_table, h); }
const int64_t* he_integer(const void* h) { return &hv(h)->number; }
// The element handle is the i-th item of the value.
pelk_abi::ref<pelk_abi::element_reader> ha_at(const void* h, size_t i) { return host_ref<pelk_abi::element_reader>(host_element_table, &hv(h)->items[i]); }
size_t ha_count(const void* h) { return hv(h)->items.size(); }
using member_cb = void (*)(void*, const pelk_abi::string_reader*, const void*, const pelk_abi::element_reader*, const void*);
// Calls cb once per member, in stored order. Each call passes the host string table with the key
// and the host element table with the value.
void ho_for_each(const void* h, member_cb cb, void* context) {
    for (const auto& [key, value] : hv(h)->members)
        cb(context, reinterpret_cast<const pelk_abi::string_reader*>(host_string_table), &key,
           reinterpret_cast<const pelk_abi::element_reader*>(host_element_table), &value);
}

template <typename Fn>
void put(unsigned char* table, size_t offset, Fn fn) {
    std::memcpy(table + offset, &fn, sizeof fn);
}

void build_host_tables() {
    put(host_string_table, 4, &hs_data);
    put(host_string_table, 12, &hs_size);
    put(host_element_table, 8, &he_kind);
    put(host_element_table, 32, &he_string);
    put(host_element_table, 40, &he_string);  // raw JSON reads like a string
    put(host_element_table, 48, &he_array);
    put(host_element_table, 56, &he_object);
    put(host_element_table, 64, &he_integer);
    put(host_array_table, 8, &ha_at);
    put(host_array_table, 16, &ha_count);
    put(host_object_table, 32, &ho_for_each);
}

element convert(const host_value& v, element into = {}) {
    // Rewrites the same bytes on every call, so each test finds the tables filled.
    build_host_tables();
    // into is converted in place and then returned. By default it starts empty.
    plugin::element_from_host(reinterpret_cast<const pelk_abi::element_reader*>(host_element_table), &v, into);
    return into;
}

host_value str(std::string s) { return {1, std::move(s), {}, {}, 0}; }
host_value num(int64_t n) { return {4, {}, {}, {}, n}; }

TEST(host_values, host_values_convert_through_a_table_laid_out_by_offsets) {
    EXPECT_EQ(convert(str("")).to_javascript_string(), "\"\"");
    EXPECT_EQ(convert(num(-7)).to_javascript_string(), "-7");
    EXPECT_TRUE(convert(host_value{0, {}, {}, {}, 0}).is_null());
    EXPECT_EQ(convert(host_value{5, "[1,2]", {}, {}, 0}).kind(), element::raw_json_kind);

    // Three items replace whatever the target held.
    element five;
    // The target holds five items, and the three converted items replace them rather than merging.
    five.parse("[1,2,3,4,5]");
    const host_value three{2, {}, {str("a"), num(2), host_value{0, {}, {}, {}, 0}}, {}, 0};
    EXPECT_EQ(convert(three, five).to_javascript_string(), "[\"a\",2,null]");

    element old;
    old.parse("{\"gone\":1}");
    const host_value object{3, {}, {}, {{"b", num(1)}, {"a", three}}, 0};
    // The old "gone" member is dropped. Only the host's two members remain.
    EXPECT_EQ(convert(object, old).to_javascript_string(), "{\"a\":[\"a\",2,null],\"b\":1}");

    // Kinds outside the known codes throw a pelk::exception carrying error_in("make")'s message.
    for (int32_t bad : {8, -1, 100}) {
        try {
            convert(host_value{bad, {}, {}, {}, 0});
            ADD_FAILURE() << "kind " << bad;
        } catch (const pelk::exception& e) {
            EXPECT_EQ(std::string(e.what()), pelk::error_in("make").message());
        }
    }
    // A bad kind deep inside an object fails the whole conversion.
    EXPECT_THROW(convert(host_value{3, {}, {}, {{"x", host_value{9, {}, {}, {}, 0}}}, 0}), pelk::exception);
}

TEST(host_values, plugin_tables_answer_at_their_offsets) {
    const std::string text = "héllo";
    // The plug-in's own tables answer at the same offsets as the hand-made host tables above: 12
    // for size and 4 for data.
    EXPECT_EQ(at<size_t (*)(const void*)>(&plugin::string_reader_table, 12)(&text), text.size());
    EXPECT_EQ(at<const char* (*)(const void*)>(&plugin::string_reader_table, 4)(&text), text.data());

    std::string target = "old";
    // Offsets 4 and 12 both write "ab" then "cd" into the target, and "old" is not kept. Offset 20
    // then leaves it empty.
    at<void (*)(void*, const char*, size_t)>(&plugin::string_writer_table, 4)(&target, "ab", 2);
    at<void (*)(void*, const char*, size_t)>(&plugin::string_writer_table, 12)(&target, "cd", 2);
    EXPECT_EQ(target, "abcd");
    at<char* (*)(void*)>(&plugin::string_writer_table, 20)(&target);
    EXPECT_EQ(target, "");

    element number;
    number.set_int() = 42;
    // An integer element reads as kind 4, and offset 64 points at its value. A null handle reads
    // as kind -1.
    EXPECT_EQ(at<int32_t (*)(const void*)>(&plugin::element_reader_table, 8)(&number), 4);
    EXPECT_EQ(*at<const int64_t* (*)(const void*)>(&plugin::element_reader_table, 64)(&number), 42);
    // Asked for another kind: a null handle.
    EXPECT_EQ(at<pelk_abi::ref<pelk_abi::string_reader> (*)(const void*)>(&plugin::element_reader_table, 32)(&number).handle, nullptr);
    EXPECT_EQ(at<int32_t (*)(const void*)>(&plugin::element_reader_table, 8)(nullptr), -1);

    int32_t cell = -1;
    at<void (*)(int32_t*, int32_t)>(&plugin::int_writer_table, 8)(&cell, 7);
    EXPECT_EQ(at<int32_t (*)(const int32_t*)>(&plugin::int_reader_table, 8)(&cell), 7);

    int32_t header[2];
    // The first two int32 values of the receiver table are 2 and -1, the same header that
    // recorder_table uses.
    std::memcpy(header, &plugin::value_receiver_table, sizeof header);
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], -1);

    // The plug-in's element reader read back through its own conversion.
    element nested;
    nested.parse("{\"a\":[1,\"x\",{\"b\":null}],\"c\":\"\"}");
    element copy;
    // The plug-in's reader fed to the plug-in's conversion must give back the same JSON, nesting
    // and null included.
    plugin::element_from_host(&plugin::element_reader_table, &nested, copy);
    EXPECT_EQ(copy.to_javascript_string(), nested.to_javascript_string());
}

// A host receiver that records what reaches it.
struct recorded {
    std::vector<std::string> events;
};
// Returns the same handle, so a clone and its original record into one list.
void* rec_clone(void* h) { return h; }
void rec_release(void* h) { static_cast<recorded*>(h)->events.push_back("release"); }
void rec_deliver(void* h, const pelk_abi::element_reader* t, const void* v) {
    element e;
    plugin::element_from_host(t, v, e);
    static_cast<recorded*>(h)->events.push_back("value " + e.to_javascript_string());
}
void rec_fail(void* h, const char* text) { static_cast<recorded*>(h)->events.push_back(std::string("fail ") + text); }
// Only the two header values and the first four entries are set. Everything after them is null.
const pelk_abi::value_receiver recorder_table{2, -1, &rec_clone, &rec_release, &rec_deliver, &rec_fail,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(host_values, receiver_answers_once_and_forwards_the_outcome) {
    const auto& t = plugin::value_receiver_table;
    struct outcome_case {
        const char* name;
        std::function<void(void*)> answer;
        std::string forwarded;
        const char* error;
    };
    const std::vector<outcome_case> cases{
        {"pending", [](void*) {}, "fail fut not set", nullptr},
        {"failed", [](void* h) { t.fail(h, "gone"); }, "fail gone", "gone"},
        {"deliver after fail",
         [](void* h) {
             t.fail(h, "first");
             element v;
             v.set_int() = 1;
             t.deliver(h, &plugin::element_reader_table, &v);
         },
         "fail first", "first"},
        {"value then fail",
         [](void* h) {
             element v;
             v.set_string() = "x";
             t.deliver(h, &plugin::element_reader_table, &v);
             t.fail(h, "late");
         },
         "value \"x\"", nullptr},
    };
    // The answer goes through the clone, and forward and error_text read through h, so both
    // handles share one outcome. forward gives exactly one event.
    for (const auto& c : cases) {
        // Each case gets a fresh future, so no outcome carries over.
        pelk::fut<element> f;
        void* h = plugin::new_receiver(f);
        void* clone = t.clone(h);
        c.answer(clone);
        recorded r;
        t.forward(h, &recorder_table, &r);
        ASSERT_EQ(r.events.size(), 1u) << c.name;
        EXPECT_EQ(r.events[0], c.forwarded) << c.name;
        const char* error = t.error_text(h);
        EXPECT_EQ(error ? std::string(error) : "null", c.error ? c.error : "null") << c.name;
        t.release(clone);
        t.release(h);
    }
}

TEST(host_values, receiver_waiters_run_once_answered) {
    const auto& t = plugin::value_receiver_table;
    pelk::fut<element> f;
    void* h = plugin::new_receiver(f);
    int runs = 0, removed_runs = 0;
    int waiter_a = 0, waiter_b = 0;
    t.add_waiter(h, &waiter_a, [](void* a) { ++*static_cast<int*>(a); }, &runs);
    t.add_waiter(h, &waiter_b, [](void* a) { ++*static_cast<int*>(a); }, &removed_runs);
    // Removing a waiter returns 1 the first time and 0 once it is gone, and a removed waiter never
    // runs.
    EXPECT_EQ(t.remove_waiter(h, &waiter_b), 1);
    EXPECT_EQ(t.remove_waiter(h, &waiter_b), 0);
    element built;
    // Before an answer, get returns "". After it, get returns null.
    EXPECT_STREQ(t.get(h, &plugin::element_writer_table, &built), "");
    f.set_value(element());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(removed_runs, 0);
    EXPECT_EQ(t.get(h, &plugin::element_writer_table, &built), nullptr);

    // Registered after the answer: the notify table is told.
    struct notified {
        int32_t value = 0;
    } n;
    const pelk_abi::waiter_notify notify{0, [](void* handle, int32_t v) { static_cast<notified*>(handle)->value = v; }};
    // A waiter added after the answer is not kept. The notify entry is called at once with 1.
    t.add_waiter_notify(h, &waiter_a, [](void*) {}, nullptr, &notify, &n);
    EXPECT_EQ(n.value, 1);
    t.release(h);
}

} // namespace
