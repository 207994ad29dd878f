// What reaches a file-transfer channel's commands: the packets the peer
// sends, which go to a desk and a client socket over the stand-in host and
// through the command reader on its own (which may fail only with the
// codec's two errors); and the host's texts that start a send, the
// connection parameters and the argument of a "send" or "sync" request.
//
// Input: bits 4 and 5 of byte 0 say what the rest is:
//   0: a packet, arriving in pieces of 1 + (byte 0 & 15) bytes, so that reads
//      cross piece boundaries;
//   1: the connection parameters as JSON text, with sending disabled when
//      bit 0 is set;
//   2, 3: the JSON argument of the host's "send" or "sync" request.

#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/state.h"
#include "plugins/file_transfer/src/audit_history.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/session.h"
#include "tests/support/eventually.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

// One side of a channel, opened once and kept for every input.
struct channel_side {
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    plugin_abi::session_plugin_ifc* plugin = nullptr;
    plugin_abi::socket_sink* channel = nullptr;

    explicit channel_side(bool client) {
        session.client = client ? 1 : 0;
        session.audit = &sink;
        (void)session.root.child_node("file_transfer");
        plugin = ft::create_file_transfer_session(&session);
        plugin->add_ref();
        channel = plugin->new_socket(&socket);
        channel->add_ref();
        channel->connected();
    }
    channel_side(const channel_side&) = delete;
    channel_side& operator=(const channel_side&) = delete;

    // As the host ends a session: the channel closes, then both go.
    void close() {
        channel->closed();
        std::exchange(channel, nullptr)->release();
        plugin->close();
        std::exchange(plugin, nullptr)->release();
    }
    // The plug-in's pool tasks may hold this side's objects a while after
    // the close; these must not go before.
    bool let_go() {
        auto& node = session.root.child_node("file_transfer");
        return session.refs == 0 && socket.refs == 0 && sink.refs == 0 && session.root.refs == 0 && node.refs == 0 &&
               node.child_node("").refs == 0;
    }
    // What the host recorded; a long run keeps no more than an input's worth.
    void clear_records() {
        sink.clear_records();
        session.clear_records();
        socket.clear_records();
        session.root.clear_records();
        auto& node = session.root.child_node("file_transfer");
        node.clear_records();
        node.child_node("").clear_records();
        // Each transfer's node, once the transfer let go of it.
        node.drop_released_children();
    }
};

struct environment {
    test_support::stand_in_host host{9, nullptr, nullptr};
    environment() {
        pelk::set_log_filter(&drop_log_line);
        plugin::set_host(&host);
    }
    ~environment() { plugin::set_host(nullptr); }
};

// The host and both sides, in the order they are made; they end in the
// reverse order, once every task of the plug-in let go of them.
struct harness {
    environment env;
    channel_side desk{false}, client{true};

    ~harness() {
        desk.close();
        client.close();
        const bool ended = test_support::eventually([this] {
            return desk.let_go() && client.let_go() && ft::count_of(ft::counter::transfer_impl) == 0 &&
                   ft::count_of(ft::counter::session) == 0 && ft::count_of(ft::counter::socket) == 0 &&
                   ft::count_of(ft::counter::options) == 0;
        });
        if (!ended) std::fputs("ft_channel_commands: the plug-in still holds the host's objects\n", stderr);
        check(ended);
    }
    void clear_records() {
        env.host.clear_records();
        desk.clear_records();
        client.clear_records();
        // The product's own record of the sides' audit reports.
        ft_audit::clear_histories();
    }
};

netbuf in_pieces(const char* data, size_t size, size_t piece) {
    netbuf nb;
    for (size_t at = 0; at < size; at += piece) {
        netbuf part(std::string(data + at, std::min(piece, size - at)));
        nb.append(part);
    }
    return nb;
}

void feed_packet(harness& h, const char* packet, size_t packet_size, size_t piece) {
    netbuf command = in_pieces(packet, packet_size, piece);
    try {
        (void)ft::parse_command(command);
        check(command.size() <= static_cast<int32_t>(packet_size));
    } catch (const pelk::exception& e) {
        const std::string what = e.what();
        check(what == pelk::packet_parse_error || what == pelk::packet_number_error);
    }

    netbuf received = in_pieces(packet, packet_size, piece);
    check(h.desk.channel->data(received.handle()) == 0);
    check(h.client.channel->data(received.handle()) == 0);
    // The sockets read copies: the host's buffer is left as it was.
    check(received.size() == static_cast<int32_t>(packet_size));
}

bool parse_json(const std::string& text, veskjson::element& out) {
    try {
        out.parse(text);
        return true;
    } catch (const pelk::exception&) {
        return false;
    }
}

// The fields of text between ";" separators, empty ones kept.
std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ';')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// A send starts from the parameters' "transfer" text when "transfer" or
// "sync" is there, the text is not empty and sending is allowed.
void feed_parameters(const std::string& text, bool send_disabled) {
    veskjson::element value;
    std::map<std::string, std::string> parameters;
    if (!parse_json(text, value) || !plugin::element_to_string_map(value, parameters)) return;
    const auto request = ft::command_line_send(parameters, send_disabled);
    const auto transfer = parameters.find("transfer");
    const std::string paths = transfer == parameters.end() ? std::string() : transfer->second;
    const bool named = transfer != parameters.end() || parameters.count("sync");
    check(request.has_value() == (named && !paths.empty() && !send_disabled));
    if (!request) return;
    const auto sync = parameters.find("sync");
    check(request->type == (sync != parameters.end() && sync->second == "true" ? ft::transfer_sync
                                                                                 : ft::transfer_simple));
    check(!request->select);
    check(request->paths == fields_of(paths));
}

// The request's paths are the array's texts in order; anything else adds none.
void feed_request(const std::string& name, const std::string& text) {
    veskjson::element argument;
    if (!parse_json(text, argument)) return;
    const ft::send_request request = ft::host_send_request(name, argument);
    check(request.type == (name == "sync" ? ft::transfer_sync : ft::transfer_simple));
    check(!request.select);
    std::vector<std::string> texts;
    if (const auto* items = argument.array_ptr())
        for (const auto& item : *items)
            if (const auto* t = item.text_payload()) texts.push_back(*t);
    check(request.paths == texts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness h;
    if (size < 1) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t rest_size = size - 1;
    switch ((data[0] >> 4) & 3) {
    case 0: feed_packet(h, rest, rest_size, 1 + data[0] % 16); break;
    case 1: feed_parameters(std::string(rest, rest_size), (data[0] & 1) != 0); break;
    case 2: feed_request("send", std::string(rest, rest_size)); break;
    case 3: feed_request("sync", std::string(rest, rest_size)); break;
    }
    h.clear_records();
    return 0;
}
