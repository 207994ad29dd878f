#pragma once
// Two file-transfer channels created the way the host creates them, a desk
// and a client, wired together through the stand-in host's sessions and
// sockets; the test hands the packets across with pump.

#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/file_transfer_socket.h"
#include "plugins/file_transfer/src/session.h"
#include "tests/plugins/file_transfer/channel_fixture.h"
#include "tests/support/eventually.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ft_test {

// One side of a connection: the host's session and socket with the
// plug-in's session and socket over them.
struct side {
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    plugin_abi::session_plugin_ifc* plugin = nullptr;
    plugin_abi::socket_sink* channel = nullptr;
    size_t delivered = 0;  // packets of socket.sent() handed to the peer

    side(bool client, const std::string& key) {
        session.client = client ? 1 : 0;
        session.audit = &sink;
        session.session_key_text = key;
        // The host's "file_transfer" node exists before values are written under it.
        (void)session.root.child_node("file_transfer");
        session.root.write_text("file_transfer.send", "true");
        session.root.write_text("file_transfer.recv", "true");
    }
    void open() {
        plugin = ft::create_file_transfer_session(&session);
        plugin->add_ref();
        channel = plugin->new_socket(&socket);
        channel->add_ref();
    }
    void close() {
        if (channel) {
            channel->closed();
            std::exchange(channel, nullptr)->release();
        }
        if (plugin) {
            plugin->close();
            std::exchange(plugin, nullptr)->release();
        }
    }
    ft::transfer_session& ts() {
        auto* p = channel ? static_cast<ft::file_transfer_socket*>(channel)->session().get_raw() : nullptr;
        if (!p) throw std::logic_error("no channel");
        return *p;
    }
    test_support::state_tree_node& ft_node() { return session.root.child_node("file_transfer"); }
    // A stored value as JSON text; "" when missing.
    std::string value(const std::string& key) {
        veskjson::element v;
        return ft_node().read(key, v) ? v.to_javascript_string() : std::string();
    }
    void receive(const std::string& bytes) {
        netbuf packet(bytes);
        EXPECT_EQ(channel->data(packet.handle()), 0);
    }
    // The capabilities as text, in the order of the start-up commands.
    std::string capabilities() {
        auto& s = ts();
        std::string out;
        for (bool on : {s.zip_on.load(), s.use_options.load(), s.can_show_send_dialog.load(), s.pre_shutdown.load(),
                        s.has_rpc.load(), s.has_rpc_v2.load()})
            out += on ? '1' : '0';
        return out;
    }
};

class channel_pair_test : public ::testing::Test {
protected:
    void SetUp() override {
        manual_pool::install();
        plugin::set_host(&host);
    }
    void TearDown() override {
        desk.close();
        client.close();
        // Transfers end on their own pool after the close; the host's nodes
        // they write must outlive them.
        test_support::eventually([] {
            manual_pool::get().drain();
            return ft::count_of(ft::counter::transfer_impl) == 0;
        });
        manual_pool::get().drain();
        plugin::set_host(nullptr);
        manual_pool::uninstall();
    }
    // Hands what each side sent to the other until both are quiet.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            for (auto [from, to] : {std::pair{&desk, &client}, std::pair{&client, &desk}}) {
                const auto sent = from->socket.sent();
                for (; from->delivered < sent.size(); ++from->delivered) {
                    if (to->channel) to->receive(sent[from->delivered]);
                    moved = true;
                }
            }
        }
    }
    void connect() {
        desk.open();
        client.open();
        desk.channel->connected();
        client.channel->connected();
        pump();
    }

    test_support::stand_in_host host{9, nullptr, nullptr};
    side desk{false, "socket-desk"};
    side client{true, "socket-client"};
};

} // namespace ft_test
