#pragma once
// One side of a file-transfer connection in the stand-in host: the host's
// session and socket with the plug-in's session and socket over them.

#include "pelk/abi/session_plugin.h"
#include "plugins/file_transfer/src/file_transfer_socket.h"
#include "plugins/file_transfer/src/session.h"
#include "tests/support/stand_in_session.h"

#include <gtest/gtest.h>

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

} // namespace ft_test
