/*
 * Runs one file-transfer channel. The constructor applies permissions, allocates the file manager
 * and registers four host requests on a child of the file_transfer node. connected announces
 * capabilities, permissions and the audit level to the peer, and may start a command-line send.
 * Incoming data is tried first as a transfer packet; otherwise it is parsed as a named command
 * that sets session flags or hands "rpc" to the file manager. close_channel does its work once,
 * whether reached from closed, the destructor or a failed constructor.
 */
#include "plugins/file_transfer/src/file_transfer_socket.h"

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "plugins/file_transfer/src/host_ui.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_reader.h"

#include <map>
#include <string>

namespace ft {

namespace {

const pelk::logger start_log("ft_start");

const char* const request_names[] = {"request", "send", "sync", "select"};

// Sends a packet holding only the command name.
void send_command(transfer_session& session, const char* name) {
    netbuf packet;
    push_command(packet, name);
    session.send(packet);
}

} // namespace

veskjson::element file_transfer_socket::options_state_callback::handle(const std::string& name,
                                                                      const veskjson::element& argument) {
    // "send" and "sync" both build their request through host_send_request with the name, and
    // record a user click before starting.
    if (name == "send" || name == "sync") {
        const send_request request = host_send_request(name, argument);
        (void)user_click(node().node(), "File Transfer Drop");
        start_send(session_, request);
    } else if (name == "select") {
        send_request request;
        request.select = true;
        (void)user_click(node().node(), "File Transfer Select");
        start_send(session_, request);
    } else if (name == "request") {
        // Allowed only after the peer announced can_show_send_dialog, else throws error_in. On
        // receipt, the peer starts a select send of its own (see handle_command).
        if (!session_->can_show_send_dialog) throw pelk::error_in("handle_callback");
        send_command(*session_, "show_send_dialog");
    }
    // Unmatched names fall through to an empty answer.
    return {};
}

file_transfer_socket::file_transfer_socket(plugin_abi::host_session* session, plugin_abi::host_socket* socket)
    : session_(new transfer_session(session, socket)) {
    is_client_ = session_->is_client;
    try {
        session_->apply_permissions();
        file_ops_ = ft_file::alloc_file_ops(session_, ft_common::create_v4(session_));
        options_ = pelk::refc_obj<options_state_callback>(new options_state_callback(session_));
        plugin_abi::state_node* node = session_->file_transfer_node().child("");
        if (!node) pelk::throw_null_object();
        options_->set_node(node);
        for (const char* name : request_names) options_->register_callback(name);
    } catch (...) {
        // The audit object and its bridge hold the session: let go of the host.
        close_channel();
        throw;
    }
}

file_transfer_socket::~file_transfer_socket() { close_channel(); }

void file_transfer_socket::closed() { close_channel(); }

void file_transfer_socket::close_channel() noexcept {
    // The first caller sets the flag and does the work; every later call returns at once.
    if (closed_.exchange(true)) return;
    try {
        if (options_) options_->unregister_all();
    } catch (...) {
    }
    try {
        if (file_ops_) file_ops_->close();
    } catch (...) {
    }
    // Runs even when unregistering or closing threw, since both throws are swallowed above.
    session_->detach();
}

void file_transfer_socket::connected() {
    // Errors are swallowed. A failure partway through start_up leaves the announcements after it
    // unsent.
    try {
        start_up();
    } catch (...) {
    }
}

void file_transfer_socket::start_up() {
    transfer_session& s = *session_;
    std::map<std::string, std::string> parameters;
    // A failed read leaves the map empty, which means no limit and no command-line send.
    if (!s.root_node().get_map("app_on.connect.file_transfer", parameters)) parameters.clear();

    auto limit = parameters.find("limit");
    // "send" disables sending; "both" disables sending and receiving; any other value changes
    // nothing. Flags are only set here, never cleared.
    if (limit != parameters.end() && (limit->second == "send" || limit->second == "both")) {
        s.send_disabled = true;
        if (limit->second == "both") s.recv_disabled = true;
    }
    const bool send_disabled = s.send_disabled, recv_disabled = s.recv_disabled;
    (void)s.file_transfer_node().set_bool(ft_common::keys::permission_send, !send_disabled, 0);
    (void)s.file_transfer_node().set_bool(ft_common::keys::permission_recv, !recv_disabled, 0);

    netbuf packet;
    // Each capability goes out as its own packet. The buffer is cleared between sends so it can be
    // reused.
    for (const char* name : {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown", "has_rpc"}) {
        push_command(packet, name);
        s.send(packet);
        packet.clear();
    }
    // The payload is pushed before the name, as for audit_level below.
    pelk::netbuf_push_bool(packet, recv_disabled);
    pelk::netbuf_push_bool(packet, send_disabled);
    push_command(packet, "permissions");
    s.send(packet);
    packet.clear();

    auto audit = s.audit();
    // Without audit this throws error_in("get"). connected swallows it, after the packets above
    // have already gone.
    if (!audit) throw pelk::error_in("get");
    pelk::netbuf_push_int64(packet, audit->owner_query());
    push_command(packet, "audit_level");
    s.send(packet);
    packet.clear();
    push_command(packet, "has_rpc_v2");
    s.send(packet);

    // Uses the send_disabled flag as just updated by "limit".
    if (auto request = command_line_send(parameters, s.send_disabled)) {
        PELK_LOG(start_log, "transfering files (cmd line)");
        start_send(session_, *request);
    }
}

// Each attempt wraps the handle afresh. If read_transfer_packet throws, the same handle is read
// again as a command. Every error is swallowed and the result is always 0.
int32_t file_transfer_socket::data(void* netbuf_handle) {
    try {
        netbuf packet(netbuf_handle, true);
        read_transfer_packet(session_, packet);
        return 0;
    } catch (...) {
    }
    try {
        netbuf packet(netbuf_handle, true);
        handle_command(packet);
    } catch (...) {
    }
    return 0;
}

void file_transfer_socket::handle_command(netbuf& packet) {
    const channel_command command = parse_command(packet);
    transfer_session& s = *session_;
    const std::string& name = command.name;
    if (name == "zip_on") {
        s.zip_on = true;
    } else if (name == "zip_off") {
        s.zip_on = false;
    } else if (name == "use_options") {
        s.use_options = true;
    } else if (name == "can_show_send_dialog") {
        s.can_show_send_dialog = true;
    } else if (name == "pre_shutdown") {
        s.pre_shutdown = true;
    } else if (name == "has_rpc") {
        s.has_rpc = true;
        (void)s.file_transfer_node().set_bool("has_rpc", true, 0);
    } else if (name == "has_rpc_v2") {
        s.has_rpc_v2 = true;
    } else if (name == "permissions") {
        // Only the client merges the peer's flags; the server keeps what start_up set. If the peer
        // has receiving disabled, this side shows send off even when its own sending is allowed.
        if (!is_client_) return;
        // This side sends only when the peer may receive, and receives only when the peer may send.
        (void)s.file_transfer_node().set_bool(ft_common::keys::permission_send,
                                              !(command.peer_recv_disabled || s.send_disabled), 0);
        (void)s.file_transfer_node().set_bool(ft_common::keys::permission_recv,
                                              !(command.peer_send_disabled || s.recv_disabled), 0);
    } else if (name == "audit_level") {
        // Applied only on the client, and only when the host's interface version is above 9.
        if (!is_client_) return;
        auto host_session = s.host_session();
        if (!host_session) pelk::throw_null_object();
        if (host_session->interface_version() > 9) host_session->set_audit_level(command.audit_level);
    } else if (name == "show_send_dialog") {
        send_request request;
        request.select = true;
        start_send(session_, request);
    } else if (name == "rpc") {
        // rpc packets are dropped when there is no file manager.
        if (file_ops_) file_ops_->on_rpc(packet);
    }
}

} // namespace ft
