// The host bridge over one channel and the stand-in host's state tree.

#include "pelk/abi/state_node.h"
#include "plugins/common/host_values.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "tests/plugins/file_transfer/channel_fixture.h"

#include <atomic>
#include <optional>
#include <thread>

namespace {

using veskjson::element;

// SetUp opens the channel before it creates the bridge over ts, and TearDown releases the bridge
// before the channel is torn down, so the bridge never outlives it.
class bridge_test : public ft_test::channel_test {
protected:
    void SetUp() override {
        channel_test::SetUp();
        open();
        bridge = ft_common::create_v4(ts);
    }
    void TearDown() override {
        bridge.reset();
        channel_test::TearDown();
    }
    pelk::refc_obj<ft_common::v4_ifc> bridge;
};

element text(const std::string& t) {
    element e;
    e.set_string() = t;
    return e;
}

element number(int64_t v) {
    element e;
    e.set_int() = v;
    return e;
}

using ft_test::change_counter;

// Only the number 1 and the exact text "true" read as granted. A missing value, "True", 2 and 0 do
// not, and an unknown name such as "other" is refused even when it holds "true".
TEST_F(bridge_test, permissions_read_as_truth_values) {
    struct row {
        const char* name;
        std::optional<element> stored;  // under "permissions." + name
        bool want;
    };
    for (const row& r : {row{"send", std::nullopt, false}, row{"send", number(1), true}, row{"send", text("true"), true},
                         row{"send", text("True"), false}, row{"send", number(2), false},
                         row{"recv", text("true"), true}, row{"recv", number(0), false},
                         row{"other", text("true"), false}}) {
        // A row without a stored value writes an empty element, which replaces whatever the
        // previous row left under the same key.
        ft_node().write(std::string("permissions.") + r.name, r.stored.value_or(element()));
        EXPECT_EQ(bridge->has_permission(r.name), r.want)
            << r.name << " " << (r.stored ? r.stored->to_javascript_string() : "<missing>");
    }
    // "list" is a text on the node's child "".
    EXPECT_FALSE(bridge->has_permission("list"));
    // "list" is read from key "file_transfer.list" on the child node "", not from
    // "permissions.list". There the text "1" does not count as granted.
    ft_node().child_node("").write_text("file_transfer.list", "true");
    EXPECT_TRUE(bridge->has_permission("list"));
    ft_node().child_node("").write_text("file_transfer.list", "1");
    EXPECT_FALSE(bridge->has_permission("list"));

    EXPECT_FALSE(bridge->skip_permission_check());
    ft_node().write("permissions.skip_permission_check", number(1));
    EXPECT_TRUE(bridge->skip_permission_check());
}

TEST_F(bridge_test, remote_management_values) {
    // Managed by me: written only when it changes.
    change_counter by_me;
    std::string key = "permissions.remote_files_managed_by_me";
    // by_me counts writes to the key. The repeated true at 551 leaves the count at 1, which shows
    // that an unchanged value is not written again.
    ft_node().watch(&plugin::string_reader_table, &key, &by_me, 1, 1);
    bridge->set_remote_files_managed_by_me(true);
    bridge->set_remote_files_managed_by_me(true);
    EXPECT_EQ(by_me.changes.load(), 1);
    EXPECT_EQ(ft_node().text(key), "true");
    bridge->set_remote_files_managed_by_me(false);
    EXPECT_EQ(by_me.changes.load(), 2);
    EXPECT_EQ(ft_node().text(key), "false");
    ft_node().watch(&plugin::string_reader_table, &key, &by_me, 0, 0);

    // Managed remotely: unknown until written; every write tells the host.
    bool known = true;
    // Before any write the answer is false and known is set to false; a null pointer for known is
    // accepted.
    EXPECT_FALSE(bridge->files_managed_remotely(&known));
    EXPECT_FALSE(known);
    EXPECT_FALSE(bridge->files_managed_remotely(nullptr));
    // From here on the host fails every call with "not now".
    ft_node().on_call = [](const auto&, const pelk_abi::value_receiver* table, void* receiver) {
        table->fail(receiver, "not now");
    };
    // The return value follows the value written even though the host call fails, and the value is
    // kept: later reads report it as known.
    EXPECT_TRUE(bridge->set_files_managed_remotely(true));
    EXPECT_TRUE(bridge->files_managed_remotely(&known));
    EXPECT_TRUE(known);
    EXPECT_FALSE(bridge->set_files_managed_remotely(false));
    EXPECT_FALSE(bridge->files_managed_remotely(&known));
    EXPECT_TRUE(known);
    // Each write made exactly one "permission.remote" call with flag 0, and its argument gives the
    // new value as text.
    const auto calls = ft_node().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "permission.remote");
    EXPECT_EQ(calls[0].flag, 0);
    EXPECT_EQ(calls[0].argument.to_javascript_string(), R"({"action":"notify_changed","permission":"true"})");
    EXPECT_EQ(calls[1].argument.to_javascript_string(), R"({"action":"notify_changed","permission":"false"})");
}

TEST_F(bridge_test, messages_pick_their_callback_on_the_session_node) {
    struct row {
        bool remote, generic;
        const char* callback;
    };
    // The session root answers each call with that call's own name, so each answer shows which
    // callback the message chose.
    session.root.on_call = [](const test_support::state_tree_node::named_call& c, const pelk_abi::value_receiver* table,
                              void* receiver) {
        element answer;
        answer.set_string() = c.name;
        table->deliver(receiver, &plugin::element_reader_table, &answer);
    };
    // Remote wins over generic. Generic alone gives "message.async", and neither gives
    // "file_transfer.message.async".
    for (const row& r : {row{true, false, "file_transfer.message.remote"}, row{true, true, "file_transfer.message.remote"},
                         row{false, true, "message.async"}, row{false, false, "file_transfer.message.async"}}) {
        auto answer = bridge->message(text("hello"), r.remote, r.generic);
        EXPECT_EQ(answer.get().to_javascript_string(), std::string("\"") + r.callback + "\"");
    }
    const auto calls = session.root.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].flag, 1);
    EXPECT_EQ(calls[0].argument.to_javascript_string(), "\"hello\"");
}

// The calls below are numbered 0, 1 and 2 in the order they are made. Call 0 gets a text answer,
// call 1 a number and call 2 a failure, each sent 20 ms later from a separate thread.
TEST_F(bridge_test, topic_links_arrive_when_the_host_answers) {
    // The host answers later, from its own thread.
    std::vector<std::thread> answering;
    std::atomic<int> variant{0};
    ft_node().on_call = [&](const test_support::state_tree_node::named_call& c, const pelk_abi::value_receiver* table,
                            void* receiver) {
        // The receiver is cloned so it stays valid after on_call returns, and it is released only
        // after the late answer is given.
        void* kept = table->clone(receiver);
        const int v = variant.fetch_add(1);
        const std::string topic = c.argument.to_javascript_string();
        answering.emplace_back([table, kept, v, topic] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (v == 2) {
                table->fail(kept, "no link");
            } else {
                element answer;
                if (v == 0)
                    answer.set_string() = "https://help.example/" + topic;
                else
                    answer.set_int() = 5;
                table->deliver(kept, &plugin::element_reader_table, &answer);
            }
            table->release(kept);
        });
    };
    auto link = bridge->get_topic_link("ft");
    auto not_text = bridge->get_topic_link("x");
    auto failed = bridge->get_topic_link("y");
    // The topic arrives as JSON text, so the quoted "ft" ends up inside the link.
    EXPECT_EQ(link.wait(5000, false), "https://help.example/\"ft\"");
    // A number answer gives an empty link instead of an error, while the failed call makes wait
    // throw.
    EXPECT_EQ(not_text.wait(5000, false), "");
    EXPECT_THROW(failed.wait(5000, false), pelk::exception);
    // The answering threads are joined before the test ends, so none of them outlives the
    // fixture's node or the receiver table.
    for (auto& t : answering) t.join();
    ASSERT_EQ(ft_node().calls().size(), 3u);
    EXPECT_EQ(ft_node().calls()[0].name, "get_topic_link");
    EXPECT_EQ(ft_node().calls()[0].flag, 1);
}

TEST_F(bridge_test, session_values_and_host_calls) {
    // A file-manager transfer with nothing to send gives "": an empty path
    // never stands for the working directory.
    EXPECT_EQ(bridge->start_manager_transfer({""}, "", false, "", ""), "");

    struct status_row {
        std::optional<std::string> status;
        bool inactive;
    };
    // A missing status, an empty one and "active" all read as active; only "locked" reads as
    // inactive.
    for (const status_row& r : {status_row{std::nullopt, false}, status_row{"", false},
                                status_row{"active", false}, status_row{"locked", true}}) {
        host.root.write(ft_common::keys::session_status, r.status ? text(*r.status) : element());
        EXPECT_EQ(bridge->user_session_inactive(), r.inactive) << r.status.value_or("<missing>");
    }

    // The audit count is written to the child node "" as the number 12.
    bridge->set_audit_count(12);
    element count;
    ASSERT_TRUE(ft_node().child_node("").read("audit.count", count));
    EXPECT_EQ(count.to_javascript_string(), "12");
    // open_eventlog stores the element 1 under "eventlog_open", which reads back as an empty text
    // but as 1 when read as an element.
    bridge->open_eventlog();
    EXPECT_EQ(ft_node().text("eventlog_open"), "");
    element opened;
    ASSERT_TRUE(ft_node().read("eventlog_open", opened));
    EXPECT_EQ(opened.to_javascript_string(), "1");

    EXPECT_FALSE(bridge->eventlog_opened());
    bridge->set_eventlog_opened();
    EXPECT_TRUE(bridge->eventlog_opened());
    // A second value under the same key replaces the first instead of adding another entry.
    bridge->set_pending_value("rpc_4", "/srv/in");
    bridge->set_pending_value("rpc_4", "/srv/other");
    EXPECT_EQ(ts->pending_values, (std::map<std::string, std::string>{{"rpc_4", "/srv/other"}}));

    // has_rpc follows the flag on ts, while has_rpc_v2 stays false.
    ts->has_rpc = true;
    EXPECT_TRUE(bridge->has_rpc());
    EXPECT_FALSE(bridge->has_rpc_v2());
    EXPECT_EQ(bridge->empty_text(), "");

    // The translation is looked up under the key "file_transfer|" followed by the text.
    host.translations["file_transfer|Cancel"] = "Abbrechen";
    EXPECT_EQ(bridge->translate("Cancel"), "Abbrechen");
    EXPECT_EQ(bridge->translator(), plugin::get_translator());

    EXPECT_EQ(bridge->session_key(), "session-key-1");
    // After detach, session_key throws an int, while has_permission simply answers false.
    ts->detach();
    // Only the session key needs the attached host session.
    EXPECT_THROW(bridge->session_key(), int);
    EXPECT_FALSE(bridge->has_permission("send"));
}

} // namespace
