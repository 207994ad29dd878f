// The channel's shared state over the stand-in host: permissions, the map of
// running transfers with "active_net", sending and detaching.

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/counters.h"
#include "tests/plugins/file_transfer/channel_fixture.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/eventually.h"

#include <optional>
#include <thread>

namespace {

using ft_test::channel_test;

// Transfer whose id is the key passed in and whose accepts_data returns a fixed flag, which the
// tests use to choose which entries count toward "active_net". cancels counts each cancel call;
// with cancel_throws set, the call then throws a pelk::exception, so detach can be checked against
// a failing transfer.
class fake_transfer final : public ft::transfer_ifc {
public:
    fake_transfer(std::string key, bool accepts, bool cancel_throws = false)
        : key_(std::move(key)), accepts_(accepts), cancel_throws_(cancel_throws) {}
    std::string id() override { return key_; }
    void cancel() override {
        // The count goes up before the throw, so a throwing cancel still counts as one call.
        ++cancels;
        if (cancel_throws_) throw pelk::exception("cancel failed");
    }
    void on_packet(int64_t, netbuf&) override {}
    void on_saved_notice(netbuf&) override {}
    bool accepts_data() override { return accepts_; }
    int cancels = 0;

private:
    std::string key_;
    bool accepts_, cancel_throws_;
};

// The handle is typed as the interface because add_transfer and find_transfer take and return that
// type; its ref_count shows whether the session still holds the object.
pelk::refc_obj<ft::transfer_ifc> transfer(const std::string& key, bool accepts, bool cancel_throws = false) {
    return pelk::refc_obj<ft::transfer_ifc>(new fake_transfer(key, accepts, cancel_throws));
}

// "active_net" as stored on the session's node: nullopt when never written.
std::optional<std::string> active_net(test_support::state_tree_node& node) {
    veskjson::element value;
    // A key that was never written gives nullopt. Otherwise the element is rendered with
    // to_javascript_string, and the tests compare that text with "0" and "1".
    if (!node.read("active_net", value)) return std::nullopt;
    return value.to_javascript_string();
}

// session.client selects the side: 1 gives is_client and "client", 0 gives "desk". Opening
// attaches the session root once and binds the channel to the fixture's ft_node.
TEST_F(channel_test, construction_reads_the_side_and_attaches_the_session_node) {
    session.client = 1;
    open();
    EXPECT_TRUE(ts->is_client);
    EXPECT_STREQ(ts->side_name(), "client");
    EXPECT_EQ(session.root.attaches.load(), 1);
    EXPECT_EQ(ts->file_transfer_node().node(), &ft_node());
    EXPECT_FALSE(ts->has_rpc || ts->zip_on || ts->use_options || ts->can_show_send_dialog || ts->eventlog_opened);
    // The audit object holds the host's sink until detached.
    EXPECT_EQ(sink.refs.load(), 1);
    // Detach must release everything the channel took: afterwards the sink, session and socket
    // reference counts are all 0, and the sink was detached exactly once.
    ts->detach();
    EXPECT_EQ(sink.refs.load(), 0);
    EXPECT_EQ(sink.detaches.load(), 1);
    EXPECT_EQ(session.refs.load(), 0);
    EXPECT_EQ(socket.refs.load(), 0);

    session.client = 0;
    open();
    EXPECT_STREQ(ts->side_name(), "desk");
}

// Only the stored text "true" enables a direction. A missing key, "True", "1", "false" and an
// empty text all leave both sending and receiving disabled.
TEST_F(channel_test, only_the_exact_text_true_permits) {
    struct row {
        std::optional<std::string> stored;
        bool disabled;
    };
    for (const row& r : {row{std::nullopt, true}, row{"true", false}, row{"True", true}, row{"1", true},
                         row{"false", true}, row{"", true}}) {
        // Both keys are reset to an empty element first, so a value from the previous row cannot
        // reach the row that stores nothing.
        session.root.write("file_transfer.send", veskjson::element());
        session.root.write("file_transfer.recv", veskjson::element());
        if (r.stored) {
            session.root.write_text("file_transfer.send", *r.stored);
            session.root.write_text("file_transfer.recv", *r.stored);
        }
        open();
        EXPECT_EQ(ts->send_disabled, r.disabled) << r.stored.value_or("<missing>");
        EXPECT_EQ(ts->recv_disabled, r.disabled) << r.stored.value_or("<missing>");
        ts->detach();
    }
    // Each independently.
    session.root.write_text("file_transfer.send", "true");
    session.root.write_text("file_transfer.recv", "no");
    open();
    EXPECT_FALSE(ts->send_disabled);
    EXPECT_TRUE(ts->recv_disabled);
}

// Transfers are kept by id, and a second add with the same id replaces the first. "active_net"
// reads "1" while a held transfer accepts data and "0" otherwise.
TEST_F(channel_test, transfers_by_key_and_active_net) {
    open();
    drain();
    EXPECT_EQ(active_net(ft_node()), "0");

    auto first = transfer("recv_7", true);
    auto second = transfer("recv_7", true);
    auto ignored = transfer("send_3", false);
    ts->add_transfer(first);
    ts->add_transfer(second);  // replaces the first under the same key
    // The comparison is by handle identity, so this shows the entry holds second and not first.
    EXPECT_TRUE(ts->find_transfer("recv_7") == second);
    EXPECT_FALSE(ts->find_transfer("recv_8"));
    EXPECT_EQ(first->ref_count(), 1);  // the map let it go
    drain();
    EXPECT_EQ(active_net(ft_node()), "1");

    // Removal goes by id, so passing first still deletes the entry that holds second.
    ts->remove_transfer(first);  // same key: the entry goes, whichever object it holds
    EXPECT_FALSE(ts->find_transfer("recv_7"));
    ts->add_transfer(ignored);
    drain();
    // Only a stand-in for an aborted transfer is left.
    EXPECT_EQ(active_net(ft_node()), "0");
    ts->add_transfer(second);
    drain();
    EXPECT_EQ(active_net(ft_node()), "1");
    ts->remove_transfer(second);
    ts->remove_transfer(ignored);
    drain();
    EXPECT_EQ(active_net(ft_node()), "0");

    first.reset();
    second.reset();
    ignored.reset();
    // Once every test handle is released, the transfer_impl counter is back at 0, so neither the
    // map nor the session kept a reference.
    EXPECT_EQ(ft::count_of(ft::counter::transfer_impl), 0);
}

TEST_F(channel_test, send_reaches_the_socket_until_detach) {
    open();
    netbuf packet;
    pelk::netbuf_push_string(packet, "zip_on");
    const std::string bytes = packet.to_string();
    ts->send(packet);
    EXPECT_EQ(packet.to_string(), bytes);  // still the caller's
    socket.result = 1;            // the host's answer changes nothing
    ts->send(packet);
    ts->detach();
    // After detach, send neither throws nor reaches the socket, so only the two earlier packets
    // are recorded, and the first has the original bytes.
    EXPECT_NO_THROW(ts->send(packet));
    ASSERT_EQ(socket.sent().size(), 2u);
    EXPECT_EQ(socket.sent()[0], bytes);
}

// a's cancel throws, yet detach still cancels b once, detaches the sink once and clears both
// host_session and audit.
TEST_F(channel_test, detach_cancels_every_transfer_even_when_one_throws) {
    open();
    auto a = transfer("recv_1", true, true);
    auto b = transfer("send_2", true);
    ts->add_transfer(a);
    ts->add_transfer(b);
    EXPECT_NO_THROW(ts->detach());
    EXPECT_EQ(static_cast<fake_transfer*>(a.get())->cancels, 1);
    EXPECT_EQ(static_cast<fake_transfer*>(b.get())->cancels, 1);
    EXPECT_EQ(sink.detaches.load(), 1);
    EXPECT_FALSE(ts->host_session());
    EXPECT_FALSE(ts->audit());
}

// Nobody may ever answer a question of a closed channel: detach ends the
// waits still open, and a closed channel asks nothing more.
TEST_F(channel_test, detach_ends_the_waits_for_answers) {
    test_support::dialog_responder user;  // answers nothing
    user.attach(ft_node());
    open();
    std::string outcome;
    // ask blocks until it is answered or the channel closes, so it runs on its own thread and
    // records either "answered" or the exception text.
    std::thread asker([&] {
        try {
            veskjson::element object;
            object.get_or_create("text").set_string() = "Cannot create file";
            (void)ts->ask("message.async", object);
            outcome = "answered";
        } catch (const pelk::exception& e) {
            outcome = e.what();
        }
    });
    // Detach comes only after the dialog is seen open, so it is detach that ends the wait. asked
    // is asserted after join, because a failing ASSERT returns early, and destroying a joinable
    // std::thread calls std::terminate.
    const bool asked = test_support::eventually([&] { return user.open_dialogs() == 1; });
    ts->detach();
    asker.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(outcome, "session closed");
    // A closed channel throws at once and opens no further dialog, so the count stays at 1.
    EXPECT_THROW((void)ts->ask("message.async", veskjson::element()), pelk::exception);
    EXPECT_EQ(user.dialogs(), 1u);
}

// show_message forwards the text to the host session with header "simple" and translate "true"; a
// message sent after detach is dropped.
TEST_F(channel_test, messages_go_to_the_host_session_while_attached) {
    open();
    ts->show_message("disk full");
    ts->detach();
    ts->show_message("after");
    const auto shown = session.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::map<std::string, std::string>{{"text", "disk full"}, {"header", "simple"},
                                                            {"translate", "true"}}));
}

TEST_F(channel_test, no_audit_sink_is_fine) {
    session.audit = nullptr;
    open();
    // Without an audit sink, the channel still returns an audit object, whose owner_query answers
    // 0, and detach still succeeds.
    EXPECT_EQ(ts->audit()->owner_query(), 0u);
    EXPECT_NO_THROW(ts->detach());
}

} // namespace
