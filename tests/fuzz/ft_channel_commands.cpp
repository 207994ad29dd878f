// What the peer sends over a file-transfer channel: every packet goes to a
// desk and a client socket over the stand-in host, and through the command
// reader on its own, which may fail only with the codec's two errors.
//
// Input: byte 0 gives the piece size (1 to 16) in which the packet arrives,
// so that reads cross piece boundaries; the rest is the packet.

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/session.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

// One side of a channel, made once and kept for every input.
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
};

struct environment {
    test_support::stand_in_host host{9, nullptr, nullptr};
    environment() {
        pelk::set_log_filter(&drop_log_line);
        plugin::set_host(&host);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static environment env;
    static channel_side desk(false), client(true);
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 16;
    const char* packet = reinterpret_cast<const char*>(data + 1);
    const size_t packet_size = size - 1;

    netbuf command = in_pieces(packet, packet_size, piece);
    try {
        (void)ft::parse_command(command);
        check(command.size() <= static_cast<int32_t>(packet_size));
    } catch (const pelk::exception& e) {
        const std::string what = e.what();
        check(what == pelk::packet_parse_error || what == pelk::packet_number_error);
    }

    netbuf received = in_pieces(packet, packet_size, piece);
    check(desk.channel->data(received.handle()) == 0);
    check(client.channel->data(received.handle()) == 0);
    // The sockets read copies: the host's buffer is left as it was.
    check(received.size() == static_cast<int32_t>(packet_size));
    return 0;
}
