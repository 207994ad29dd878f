/*
 * Implements the per-connection desktop channel. The constructor binds the session's "desktop" and
 * root state branches, reads the session name and derives the CMD, RFB and basic framing flags
 * from the peer's version. Each sender copies the host socket or session under the lock and then
 * acts without holding it, so detach can drop both references at any time and later sends do
 * nothing. Commands go straight to the host socket once CMD and init_sent are both set. Otherwise
 * they travel through the host session's forward route, and binary packets are wrapped as
 * "fwd_cmd".
 */
#include "plugins/desktop/src/socket_session.h"

#include "pelk/format.h"
#include "pelk/logger.h"
#include "drivers/x11_clipboard.h"
#include "flag/item.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"

#include <utility>

namespace desktop {

namespace {

// Throws on a null session before dereferencing it, so the constructor fails in its initializers
// rather than in its body. The empty name gives the session's own node.
plugin_abi::state_node* session_node(plugin_abi::host_session* session, const std::string& name) {
    if (!session) pelk::throw_null_object();
    return session->state(&plugin::string_reader_table, &name);
}

// Renders a framing flag as "1" or "0" for the channel log line.
const char* bit(bool b) { return b ? "1" : "0"; }

// When set, show_remote_message builds its texts through a translator context; otherwise each text
// is translated separately through the host.
flag::item translation_context_flag("2024-04-26 VAVUVAZEV-6632 disable streaming on wasm", false);

// Hands the key/value texts to the host's message dialog through the string-map reader table and
// returns the host's result.
int32_t show(plugin_abi::host_session& session, const std::map<std::string, std::string>& texts) {
    return session.show_message(&plugin::string_map_reader_table, &texts);
}

} // namespace

// The session is known to be non-null in the body, because session_node in the initializer list
// has already thrown for a null one.
socket_session::socket_session(plugin_abi::host_socket* socket, plugin_abi::host_session* session,
                               int32_t remote_version)
    : plugin::state(session_node(session, "desktop")),
      socket_(socket),
      session_(session),
      caps_(std::make_unique<plugin_caps>()),
      root_(session_node(session, "")) {
    session->session_name(&plugin::string_writer_table, &session_name_);
    root_.attach();
    // Example: a remote version of 10 turns on basic, CMD and RFB; versions 2 to 9 turn on basic
    // only; 1 or below leaves all three off.
    cmd = remote_version > 9;
    rfb = remote_version > 9;
    basic = remote_version > 1;
    pelk::runtime_format line("channel virtuals basic=%1% CMD=%2% RFB=%3%");
    line.add(bit(basic)).add(bit(cmd)).add(bit(rfb));
    pelk::logger("desktop").write(0, line.str());
}

// Returns a copy taken under the lock, so the caller holds its own reference even if detach runs
// right afterwards.
plugin::host_ref<plugin_abi::host_socket> socket_session::host_socket() {
    pelk::scoped_lock hold(lock);
    return socket_;
}

plugin::host_ref<plugin_abi::host_session> socket_session::host_session() {
    pelk::scoped_lock hold(lock);
    return session_;
}

// Swaps the references out into locals under the lock, so the host objects are released when the
// locals leave scope, after the lock is gone.
void socket_session::detach() {
    plugin::host_ref<plugin_abi::host_socket> socket;
    plugin::host_ref<plugin_abi::host_session> session;
    {
        pelk::scoped_lock hold(lock);
        std::swap(socket, socket_);
        std::swap(session, session_);
    }
}

// The direct path appends the "c" marker after the text, while the fallback forwards the raw text
// unchanged. Each path does nothing once its host object has been detached.
void socket_session::send_text_command(const std::string& text) {
    if (cmd && init_sent) {
        netbuf packet;
        pelk::netbuf_push_string(packet, text);
        pelk::netbuf_push_string(packet, "c");
        if (auto socket = host_socket()) socket->send(packet.handle());
        return;
    }
    netbuf raw(text);
    if (auto session = host_session()) session->forward(raw.handle());
}

// Works on a copy because a "c" or "desktop" marker is appended. The forwarded form is the
// "fwd_cmd " text followed by the packet moved in after it.
void socket_session::send_command(const netbuf& packet) {
    netbuf copy(packet);
    if (cmd && init_sent) {
        pelk::netbuf_push_string(copy, "c");
        if (auto socket = host_socket()) socket->send(copy.handle());
        return;
    }
    pelk::netbuf_push_string(copy, "desktop");
    netbuf routed(std::string("fwd_cmd "));
    routed.append_move(copy);
    if (auto session = host_session()) session->forward(routed.handle());
}

// Pushes the flag, then the text, then the name, the same layout the other senders use, with the
// command name pushed last.
void socket_session::send_flag_command(const std::string& name, const std::string& text, bool flag) {
    netbuf packet;
    pelk::netbuf_push_bool(packet, flag);
    pelk::netbuf_push_string(packet, text);
    pelk::netbuf_push_string(packet, name);
    send_command(packet);
}

// Example: -1 sends the text "remote_stream_play"; 0 sends "remote_stream_pause" as text; 3 sends
// a binary "remote_stream_pause" packet carrying the code 3.
void socket_session::send_stream_state(int32_t code) {
    if (code < 0) {
        send_text_command("remote_stream_play");
    } else if (code == 0) {
        send_text_command("remote_stream_pause");
    } else {
        netbuf packet;
        pelk::netbuf_push_int32(packet, code);
        pelk::netbuf_push_string(packet, "remote_stream_pause");
        send_command(packet);
    }
}

// Only announcing sends the "clipboard" packet and shows the translated notice.
void socket_session::set_clipboard(bool from_viewer, bool enabled, bool announce) {
    if (announce) {
        netbuf packet;
        pelk::netbuf_push_bool(packet, enabled);
        pelk::netbuf_push_bool(packet, from_viewer);
        pelk::netbuf_push_string(packet, "clipboard");
        send_command(packet);
        if (auto session = host_session())
            show(*session.get(), {{"text", enabled ? "enabled clipboard." : "disabled clipboard."}, {"translate", "true"}});
    }
    {
        // The used flags are only ever set here and never cleared.
        pelk::scoped_lock hold(lock);
        if (enabled && from_viewer) viewer_clipboard_used = true;
        if (enabled && !from_viewer) sharer_clipboard_used = true;
    }
    // Runs outside the lock and empties the local clipboard on every disable, whether or not it
    // was announced.
    if (!enabled) kavu_linux::empty_local_clipboard();
}

// Reports control as 1 or 0, with zeros in the other two arguments.
void socket_session::report_control(bool flag) {
    if (auto session = host_session()) session->report_control(0, flag ? 1 : 0, 0);
}

void socket_session::show_host_message(const std::string& text) {
    if (auto session = host_session()) show(*session.get(), {{"text", text}, {"header", "simple"}, {"translate", "true"}});
}

// The second branch translates title and text separately through the host. In both branches the
// call's result is discarded.
void socket_session::show_remote_message(const std::string& text) {
    auto session = host_session();
    if (!session) return;
    veskjson::element argument;
    if (translation_context_flag.get()) {
        plugin::tr_context context(plugin::get_translator(), "desktop");
        context.translate("text", text);
        context.translate("title", "[]Remote desktop");
        argument = std::move(context.arguments);
    } else {
        auto& members = argument.set_object();
        members["title"].set_string() = plugin::translate_via_host(plugin::host(), "desktop", "[]Remote desktop");
        members["text"].set_string() = plugin::translate_via_host(plugin::host(), "desktop", text);
    }
    (void)root_.call("message.remote", argument, 1);
}

} // namespace desktop
