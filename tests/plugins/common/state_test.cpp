// State handles, shared flags, request callbacks and translation contexts
// over the stand-in host's state tree.

#include "pelk/exception.h"
#include "plugins/common/host_values.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/common/translator.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using test_support::state_tree_node;
using veskjson::element;

// Parses text into a fresh element.
element json(const std::string& text) {
    element e;
    e.parse(text);
    return e;
}

TEST(plugin_state, typed_reads_and_writes) {
    state_tree_node root;
    root.child_node("desktop");
    // The handle refers to root. Writes create the dotted path as needed.
    const plugin::state s(&root);
    EXPECT_TRUE(s.set_text("settings.a.b", "x", 0));
    EXPECT_TRUE(s.set_bool("desktop.view", true, 0));
    EXPECT_TRUE(s.set("settings.map", json("{\"k\":\"v\",\"n\":1}"), 0));

    std::string text;
    EXPECT_TRUE(s.get_string("settings.a.b", text));
    EXPECT_EQ(text, "x");
    // Truth values are the integers 1 and 0, stored on the child's value.
    EXPECT_EQ(root.child_node("desktop").text("view"), "");
    element view;
    ASSERT_TRUE(root.read("desktop.view", view));
    EXPECT_EQ(view.to_javascript_string(), "1");
    EXPECT_EQ(s.get_text("desktop.view"), "1");
    EXPECT_EQ(s.get_text("missing"), "");
    // get_string fails on a non-string value. get_text gives "" for a missing path.
    EXPECT_FALSE(s.get_string("desktop.view", text));

    std::map<std::string, std::string> members;
    EXPECT_TRUE(s.get_map("settings.map", members));
    // Only string members are copied into the map, so "n":1 is left out.
    EXPECT_EQ(members, (std::map<std::string, std::string>{{"k", "v"}}));

    EXPECT_TRUE(s.remove("settings.a.b"));
    element gone;
    EXPECT_FALSE(s.get("settings.a.b", gone));
    EXPECT_EQ(root.refs.load(), 1);  // the handle's own: every call let its reference go
}

TEST(plugin_state, empty_handle_and_null_observer_fail_with_the_null_object) {
    const plugin::state empty;
    element out;
    // Both failures throw an int: an empty handle, and a null observer. In the second case the
    // host never sees a watch call.
    EXPECT_THROW(empty.get("k", out), int);
    state_tree_node root;
    EXPECT_THROW(plugin::state(&root).watch("k", nullptr, 1, 1), int);
    EXPECT_TRUE(root.watch_calls().empty());
}

// A proxy whose answers the test decides.
class scripted_proxy final : public plugin::state_callback_proxy {
public:
    std::function<element(const std::string&, const element&)> answer;
    element handle(const std::string& name, const element& argument) override { return answer(name, argument); }
};

TEST(plugin_state, requests_answer_values_and_failure_texts) {
    state_tree_node root;
    pelk::refc_obj<scripted_proxy> proxy(new scripted_proxy);
    proxy->set_node(&root);
    // Answers each named request: echo returns the argument, two names throw, and any other name
    // gets null.
    proxy->answer = [](const std::string& name, const element& argument) -> element {
        if (name == "echo") return argument;
        if (name == "throws") throw pelk::exception("refused here");
        if (name == "throws_int") throw 5;
        return element();
    };
    for (const char* name : {"echo", "throws", "throws_int", "other"}) proxy->register_callback(name);

    EXPECT_EQ(root.request("echo", json("{\"a\":[1,\"b\"]}")).get().to_javascript_string(), "{\"a\":[1,\"b\"]}");
    // A name the handler does not know is answered with its null.
    EXPECT_TRUE(root.request("other", json("1")).get().is_null());
    auto failed = root.request("throws", element()).failed_exception();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "refused here");
    failed = root.request("throws_int", element()).failed_exception();
    ASSERT_TRUE(failed);
    // A throw that is not a pelk::exception fails the request with an empty message.
    EXPECT_EQ(failed->message(), "");

    // The plug-in's call reaches the same callback through the host.
    const plugin::state s(&root);
    EXPECT_EQ(s.call("echo", json("[3]"), 1).get().to_javascript_string(), "[3]");
    failed = s.call("nobody", element(), 0).failed_exception();
    ASSERT_TRUE(failed);
    // A name with no registered callback fails with "no callback". The host records both calls,
    // the first with flag 1.
    EXPECT_EQ(failed->message(), "no callback");
    ASSERT_EQ(root.calls().size(), 2u);
    EXPECT_EQ(root.calls()[0].flag, 1);

    proxy->unregister_all();
    EXPECT_TRUE(root.callback_names().empty());
    // After unregister_all, no names remain and only this test's reference is held.
    EXPECT_EQ(proxy->ref_count(), 1);  // only ours: no request or task kept one
}

TEST(plugin_state, host_answering_later_completes_the_call) {
    state_tree_node root;
    const pelk_abi::value_receiver* kept_table = nullptr;
    void* kept = nullptr;
    // The host keeps a clone of the receiver and answers after call has returned.
    root.on_call = [&](const state_tree_node::named_call&, const pelk_abi::value_receiver* t, void* r) {
        kept_table = t;
        kept = t->clone(r);
    };
    auto answer = plugin::state(&root).call("later", element(), 0);
    EXPECT_TRUE(answer.is_pending());
    element v;
    v.set_string() = "done";
    kept_table->deliver(kept, &plugin::element_reader_table, &v);
    // Only the first answer counts: the later fail is ignored and the value stands.
    kept_table->fail(kept, "ignored");
    kept_table->release(kept);
    EXPECT_EQ(answer.get().to_javascript_string(), "\"done\"");
}

TEST(plugin_state, registrations_are_remembered_as_the_host_accepts_them) {
    state_tree_node root;
    root.refused.insert("refused");
    pelk::refc_obj<scripted_proxy> proxy(new scripted_proxy);
    proxy->set_node(&root);
    proxy->register_callback("twice");
    proxy->register_callback("twice");
    proxy->register_callback("refused");
    // A name registered twice is kept twice. A name the host refuses is not kept.
    EXPECT_EQ(proxy->registered_names(), (std::vector<std::string>{"twice", "twice"}));
    EXPECT_EQ(root.callback_count("twice"), 2u);

    proxy->broadcast("twice", "payload");
    EXPECT_EQ(root.broadcasts().size(), 1u);
    // A broadcast throws for a refused name, and after unregister_all for any name, carrying
    // error_in("state_callback_broadcast")'s message.
    EXPECT_THROW(proxy->broadcast("refused", "x"), pelk::exception);

    proxy->unregister_all();
    EXPECT_EQ(root.callback_count("twice"), 0u);
    EXPECT_TRUE(proxy->registered_names().empty());
    try {
        proxy->broadcast("twice", "x");
        ADD_FAILURE();
    } catch (const pelk::exception& e) {
        EXPECT_EQ(e.message(), pelk::error_in("state_callback_broadcast").message());
    }
}

TEST(plugin_state, shared_flag_stays_set_while_a_holder_is_attached) {
    state_tree_node root;
    plugin::shared_flag_count count;
    auto value = [&root] {
        element v;
        root.child_node("streaming").read("", v);
        return v.to_javascript_string();
    };
    {
        plugin::shared_state_flag a(&count), b(&count);
        // An empty path fails to attach, and so does a second attach by a holder already attached.
        EXPECT_FALSE(a.attach(&root, ""));
        EXPECT_TRUE(a.attach(&root, "streaming"));
        EXPECT_FALSE(a.attach(&root, "streaming"));
        EXPECT_EQ(value(), "1");
        EXPECT_TRUE(b.attach(&root, "streaming"));
        a.detach();
        EXPECT_EQ(value(), "1");
        b.detach();
        // The value stays 1 while any holder is attached and turns 0 only when the last one
        // detaches.
        EXPECT_EQ(value(), "0");
        EXPECT_TRUE(a.attach(&root, "streaming"));
        EXPECT_EQ(value(), "1");
    }
    // Destroying the only holder leaves 0 and lets the node go.
    EXPECT_EQ(value(), "0");
    EXPECT_EQ(count.count, 0);
    // The holder's destructor detaches it, so the count and the node's references both drop to 0.
    EXPECT_EQ(root.child_node("streaming").refs.load(), 0);
}

// Translates by a fixed table.
class table_translator final : public pelk::tr_callback {
public:
    // Records the context and maps "greet" to a template. Any other text comes back as it is.
    void translate(std::string& out, const std::string& context, const std::string& text) override {
        seen = context;
        out = text == "greet" ? "Hello %name%, %name%! %%" : text;
    }
    std::string text() const override { return {}; }
    std::string seen;
};

TEST(plugin_state, translation_context_fills_placeholders_and_records) {
    table_translator tr;
    plugin::tr_context c(&tr, "desktop");
    c.arguments.get_or_create("%name%").set_string() = "%name%x";
    c.arguments.get_or_create("%%").set_string() = "never";
    // Replaced left to right; the inserted text is not scanned again.
    EXPECT_EQ(c.translate("title", "greet"), "Hello %name%x, %name%x! %%");
    EXPECT_EQ(tr.seen, "desktop");
    EXPECT_EQ(c.translate("plain", "no placeholder"), "no placeholder");
    EXPECT_EQ(c.translate("unknown", "50%off%"), "50%off%");
    const std::string& args = c.arguments.to_javascript_string();
    // The context and each source text are recorded under keys built from the names. No "title_tr"
    // key is made.
    EXPECT_EQ(c.arguments.get_string_at("ctx"), "desktop");
    EXPECT_EQ(c.arguments.get_string_at("title_tr1"), "greet");
    EXPECT_EQ(c.arguments.get_string_at("plain_tr"), "no placeholder");
    EXPECT_EQ(c.arguments.get_string_at("unknown_tr"), "50%off%");
    EXPECT_EQ(c.arguments.find("title_tr"), nullptr) << args;
}

} // namespace

namespace {

// A named callback that records its payloads and the thread they came on.
class recording_callback final : public plugin_abi::callback_ifc {
public:
    void add_ref() override { ++refs; }
    void release() override { --refs; }
    // Records name:payload under the lock and notes the calling thread.
    int32_t call(const pelk_abi::string_reader* name_table, const void* name, void* payload) override {
        std::lock_guard lock(mutex);
        seen.push_back(plugin::string_from_host(name_table, name) + ":" + netbuf(payload, true).to_string());
        thread = std::this_thread::get_id();
        return 0;
    }
    std::atomic<int> refs{0};
    std::mutex mutex;
    std::vector<std::string> seen;
    std::thread::id thread;
};

TEST(stand_in_host_events, events_reach_the_named_callback_on_the_host_event_thread) {
    recording_callback cb;
    {
        test_support::stand_in_host host(9, nullptr, nullptr);
        const std::string name = "s1.desktop.stream", other = "other";
        // Registering returns 0. Of the two events sent, only the one for the registered name
        // reaches cb.
        EXPECT_EQ(host.register_callback(&plugin::string_reader_table, &name, &cb, 1), 0);
        netbuf payload(std::string("stream"));
        host.send_event(&plugin::string_reader_table, &name, payload.handle());
        host.send_event(&plugin::string_reader_table, &other, payload.handle());
        host.drain_events();
        std::lock_guard lock(cb.mutex);
        EXPECT_EQ(cb.seen, std::vector<std::string>{"s1.desktop.stream:stream"});
        // The callback runs on a thread other than the test's own.
        EXPECT_NE(cb.thread, std::this_thread::get_id());
        EXPECT_EQ(host.register_callback(&plugin::string_reader_table, &name, &cb, 0), 0);
    }
    // Once the host is destroyed, each reference it took on cb has been released.
    EXPECT_EQ(cb.refs.load(), 0);
}

} // namespace
