// File-transfer channels created the way the host creates them: two sides
// wired together through the stand-in host's sessions and sockets, the
// start-up exchange, received commands and the host's requests.

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/file_transfer_socket.h"
#include "plugins/file_transfer/src/session.h"
#include "tests/plugins/file_transfer/channel_pair.h"
#include "tests/support/log_capture.h"

#include <optional>

namespace {

using ft_test::manual_pool;
using ft_test::side;

// A value-stack string as the wire carries it: the bytes, the length's
// magnitude bytes (least significant first) and their count.
std::string wire_string(const std::string& s) {
    // For "zip_on" this yields the six bytes, then a length byte of 6 and a count byte of 1. An
    // empty string carries only a zero count.
    std::string out = s;
    if (!s.empty()) {
        out += static_cast<char>(s.size());
        out += '\x01';
    } else {
        out += '\x00';
    }
    return out;
}

// The tag "ioctl" goes last; popping from the end reads it first.
std::string command_bytes(const std::string& payload, const std::string& name) {
    return payload + wire_string(name) + wire_string("ioctl");
}

using ft_test::side;
using socket_test = ft_test::channel_pair_test;

TEST_F(socket_test, start_up_sends_eight_commands_with_their_bytes) {
    // With file_transfer.recv present in the session root, the permissions payload becomes "TF":
    // receiving is disabled and sending is not.
    desk.sink.level = 2;
    desk.session.root.write("file_transfer.recv", veskjson::element());
    desk.open();
    desk.channel->connected();
    const std::vector<std::string> want{
        command_bytes("", "zip_on"),
        command_bytes("", "use_options"),
        command_bytes("", "can_show_send_dialog"),
        command_bytes("", "pre_shutdown"),
        command_bytes("", "has_rpc"),
        // recv_disabled first, then send_disabled.
        command_bytes("TF", "permissions"),
        // The level 2: one magnitude byte and its count.
        command_bytes(std::string("\x02\x01", 2), "audit_level"),
        command_bytes("", "has_rpc_v2"),
    };
    // The exact packets and their order; each is pushed by the desk before anything arrives.
    EXPECT_EQ(desk.socket.sent(), want);
    // 6 name bytes + 2 + 5 tag bytes + 2 = 15.
    EXPECT_EQ(want[0], std::string("\x7A\x69\x70\x5F\x6F\x6E\x06\x01\x69\x6F\x63\x74\x6C\x05\x01", 15));
    EXPECT_EQ(desk.value("permissions.send"), "1");
    EXPECT_EQ(desk.value("permissions.recv"), "0");
    // Nothing arrived: every capability of the peer stays off.
    EXPECT_EQ(desk.capabilities(), "000000");
}

TEST_F(socket_test, two_sides_learn_each_others_capabilities) {
    desk.sink.level = 2;
    client.sink.level = 1;
    // After connect each side has seen the other's start-up commands, so every capability flag is
    // set on both.
    connect();
    for (side* s : {&desk, &client}) {
        EXPECT_EQ(s->capabilities(), "111111");
        EXPECT_EQ(s->value("has_rpc"), "1");
        EXPECT_EQ(s->value("permissions.send"), "1");
        EXPECT_EQ(s->value("permissions.recv"), "1");
    }
    // Only the client takes the peer's audit level.
    EXPECT_EQ(client.session.audit_levels(), std::vector<int64_t>{2});
    EXPECT_TRUE(desk.session.audit_levels().empty());
    // "zip_off" takes compression back.
    netbuf off;
    ft::push_command(off, "zip_off");
    client.receive(off.to_string());
    EXPECT_FALSE(client.ts().zip_on);
}

// Worked row: a desk limit of "send" turns off the desk's own send ("01"). The client mirrors this
// as "10", so a desk limit reaches both sides, while a client limit changes only the client.
TEST_F(socket_test, limits_combine_with_the_peers_permissions_on_the_client) {
    struct row {
        const char* desk_limit;
        const char* client_limit;
        const char* desk_send_recv;
        const char* client_send_recv;
    };
    for (const row r : {row{nullptr, nullptr, "11", "11"}, row{"both", nullptr, "00", "00"},
                        row{"send", nullptr, "01", "10"}, row{nullptr, "both", "11", "00"},
                        row{nullptr, "send", "11", "01"}}) {
        for (auto [s, limit] : {std::pair{&desk, r.desk_limit}, std::pair{&client, r.client_limit}}) {
            veskjson::element parameters;
            parameters.set_object();
            if (limit) parameters.get_or_create("limit").set_string() = limit;
            s->session.root.write("app_on", veskjson::element());
            s->session.root.write("app_on.connect.file_transfer", parameters);
            // delivered is reset so each row's connect starts from no delivered packets.
            s->delivered = 0;
        }
        connect();
        for (auto [s, want] : {std::pair{&desk, r.desk_send_recv}, std::pair{&client, r.client_send_recv}})
            EXPECT_EQ(s->value("permissions.send") + s->value("permissions.recv"), want)
                << (s == &desk ? "desk" : "client") << " limits " << (r.desk_limit ? r.desk_limit : "-") << "/"
                << (r.client_limit ? r.client_limit : "-");
        // Both sides are closed so the next row reopens them with its own parameters.
        desk.close();
        client.close();
    }
}

// The sides are opened but not connected, so no start-up commands are sent and any packet in
// sent() would have come from a handled command.
TEST_F(socket_test, malformed_and_unknown_commands_change_nothing) {
    desk.open();
    client.open();
    std::string permissions = command_bytes("TT", "permissions");
    std::string tagged_wrong = wire_string("zip_on") + wire_string("ioct1");
    for (const std::string& bytes :
         {std::string(), std::string("\x05", 1), command_bytes("", "zip_onn"), command_bytes("", ""), tagged_wrong,
          command_bytes("", "permissions"), command_bytes("T", "permissions"), command_bytes("", "audit_level"),
          command_bytes(std::string("\x01\x09", 2), "audit_level"), wire_string("ioctl"),
          // A length beyond the packet.
          std::string("ab\x7f\x01", 4), command_bytes("", "rpc")}) {
        // Every malformed input goes to both sides; none may set a capability, send a reply,
        // record an audit level or set permissions.
        client.receive(bytes);
        desk.receive(bytes);
    }
    // "permissions" and "audit_level" to the side that is not the client.
    desk.receive(permissions);
    desk.receive(command_bytes(std::string("\x02\x01", 2), "audit_level"));
    for (side* s : {&desk, &client}) {
        EXPECT_EQ(s->capabilities(), "000000");
        EXPECT_TRUE(s->socket.sent().empty());
        EXPECT_TRUE(s->session.audit_levels().empty());
        EXPECT_EQ(s->value("permissions.send"), "");
    }
}

// The transfer reader sees every packet first; a command parses as type 5
// and then fails on its wire id, so it goes on to the command handler.
TEST(channel_commands, a_command_is_not_a_transfer_packet) {
    // The trailing "\x05\x01" of the tag reads as the integer 5, leaving 15 - 2 = 13 bytes. The
    // next pop then fails, and this is how the transfer reader hands the packet on.
    netbuf packet(command_bytes("", "zip_on"));
    long long type = 0;
    pelk::netbuf_pop_int64(packet, type);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(packet.size(), 13);
    std::string wire_id;
    try {
        pelk::netbuf_pop_string(packet, wire_id);
        ADD_FAILURE() << "popped " << wire_id;
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), "error parsing packet");
    }
}

// The "request" callback fails until the peer has sent can_show_send_dialog; afterwards it sends
// show_send_dialog and succeeds.
TEST_F(socket_test, request_needs_the_peers_send_dialog) {
    desk.open();
    auto& node = desk.ft_node().child_node("");
    EXPECT_EQ(node.callback_names(), (std::vector<std::string>{"request", "select", "send", "sync"}));
    auto refused = node.request("request", veskjson::element());
    ASSERT_TRUE(refused.has_failed());
    EXPECT_EQ(refused.failed_exception()->message(), ":Error in 'handle_callback'");
    EXPECT_TRUE(desk.socket.sent().empty());

    desk.receive(command_bytes("", "can_show_send_dialog"));
    auto asked = node.request("request", veskjson::element());
    EXPECT_TRUE(asked.has_value());
    EXPECT_EQ(desk.socket.sent(), std::vector<std::string>{command_bytes("", "show_send_dialog")});
}

TEST(channel_commands, command_line_paths_keep_their_fields) {
    struct row {
        std::map<std::string, std::string> parameters;
        bool send_disabled;
        std::optional<std::vector<std::string>> paths;
        int32_t type;
    };
    using paths = std::vector<std::string>;
    // Worked row: "a;;b" splits on ';' into "a", "" and "b", keeping empty fields. sync "true"
    // gives type 1. An empty or absent transfer, or send_disabled, gives no request.
    for (const row& r : {row{{{"transfer", "a;;b"}}, false, paths{"a", "", "b"}, 0},
                         row{{{"transfer", "a;"}, {"sync", "false"}}, false, paths{"a", ""}, 0},
                         row{{{"transfer", "/x"}, {"sync", "true"}}, false, paths{"/x"}, 1},
                         row{{{"transfer", ""}, {"sync", "true"}}, false, std::nullopt, 0},
                         row{{{"sync", "true"}}, false, std::nullopt, 0},
                         row{{{"transfer", "a"}}, true, std::nullopt, 0},
                         row{{{"limit", "send"}}, false, std::nullopt, 0}}) {
        const auto request = ft::command_line_send(r.parameters, r.send_disabled);
        ASSERT_EQ(request.has_value(), r.paths.has_value()) << testing::PrintToString(r.parameters);
        if (!request) continue;
        EXPECT_EQ(request->paths, *r.paths);
        EXPECT_EQ(request->type, r.type);
        EXPECT_FALSE(request->select);
    }

    veskjson::element list;
    list.parse(R"(["/a", 3, "", {"b": 1}, "/c"])");
    // Only string elements are kept, including "", while 3 and the object are dropped. "sync"
    // gives type 1, and a null list yields no paths.
    const auto sync = ft::host_send_request("sync", list);
    EXPECT_EQ(sync.paths, (paths{"/a", "", "/c"}));
    EXPECT_EQ(sync.type, 1);
    EXPECT_TRUE(ft::host_send_request("send", veskjson::element()).paths.empty());
}

TEST_F(socket_test, a_command_line_transfer_is_started_after_the_commands) {
    veskjson::element parameters;
    parameters.parse(R"({"transfer": "/tmp/a;/tmp/b", "sync": "true"})");
    desk.session.root.write("app_on.connect.file_transfer", parameters);
    test_support::log_capture log;
    desk.open();
    desk.channel->connected();
    EXPECT_EQ(log.count("ft_start: transfering files (cmd line)"), 1u);
    // The eight commands go out first; the transfer's start packet and the
    // probe of the link's round trip follow from the thread that starts it.
    EXPECT_EQ(desk.socket.sent()[7], command_bytes("", "has_rpc_v2"));
    // Ten packets in all: the eight commands plus the transfer's start packet and the round-trip
    // probe, sent from another thread, hence the polling.
    EXPECT_TRUE(test_support::eventually([&] { return desk.socket.sent().size() == 10u; }));
}

// Everything a socket made is let go, whether the host closes it or only
// releases it.
TEST_F(socket_test, closing_or_dropping_a_socket_releases_everything) {
    // Both endings must leave every counter and reference at zero; they differ only in the sink's
    // detach count, 1 when the host closes and 2 when it only releases.
    for (const bool host_closes : {true, false}) {
        desk.open();
        desk.channel->connected();
        EXPECT_EQ(ft::count_of(ft::counter::socket), 1);
        EXPECT_EQ(ft::count_of(ft::counter::options), 1);
        if (host_closes) desk.channel->closed();
        std::exchange(desk.channel, nullptr)->release();
        desk.close();
        // Draining the pool runs deferred work, so releases queued there happen before the counts
        // are read.
        manual_pool::get().drain();
        EXPECT_EQ(ft::count_of(ft::counter::socket), 0);
        EXPECT_EQ(ft::count_of(ft::counter::options), 0);
        EXPECT_EQ(ft::count_of(ft::counter::session), 0);
        EXPECT_TRUE(desk.ft_node().child_node("").callback_names().empty());
        EXPECT_EQ(desk.session.refs.load(), 0);
        EXPECT_EQ(desk.socket.refs.load(), 0);
        EXPECT_EQ(desk.sink.refs.load(), 0);
        EXPECT_EQ(desk.sink.detaches.load(), host_closes ? 1 : 2);
    }
}

TEST_F(socket_test, a_closed_session_makes_no_socket) {
    // The session is closed before any socket is asked for; new_socket must throw and leave the
    // socket count at zero.
    desk.plugin = ft::create_file_transfer_session(&desk.session);
    desk.plugin->add_ref();
    desk.plugin->close();
    EXPECT_ANY_THROW(desk.plugin->new_socket(&desk.socket));
    EXPECT_EQ(ft::count_of(ft::counter::socket), 0);
}

} // namespace
