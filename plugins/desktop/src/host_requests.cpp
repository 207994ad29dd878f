// The host's named requests on a desktop connection (view, share,
// administrative and restart switches, black screen, whiteboard time-out,
// resolutions, input settings) and the sharing side's answer to the user's
// streaming-request dialog.

#include "KAVU/resolution_pick_json.h"
#include "drivers/linux_resolution_manager.h"
#include "flag/item.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/host_requests.h"
#include "plugins/desktop/src/metrics.h"
#include "plugins/desktop/src/socket_services.h"
#include "plugins/desktop/src/streaming_start.h"
#include "plugins/desktop/src/view_runner.h"

namespace desktop {

namespace {

// When set, start_sharing answers the host with 1 or 0 for whether streaming started; when clear,
// it answers with an empty element.
flag::item answer_stream_request_flag("2024-09-12 VAVUVAZEV-6804 show msg on both sides when operator requests streaming",
                                      false);

const pelk::logger features_log("desktop plugin features");
const pelk::logger resolution_log("desktop");

using string_map = std::map<std::string, std::string>;

// The conversion's result is ignored, so an argument that isn't a flat object yields whatever
// entries were copied, possibly none.
string_map as_map(const veskjson::element& argument) {
    string_map out;
    (void)plugin::element_to_string_map(argument, out);
    return out;
}

// A missing key reads as an empty string, so every "== \"true\"" test below treats an absent
// option as false.
std::string value_of(const string_map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// A policy refused: the user is told why, translated, without waiting.
void tell_refused(socket_session& session, const char* text) {
    veskjson::element argument;
    argument.set_object()["text"].set_string() = plugin::translate_via_host(plugin::host(), "desktop", text);
    (void)session.root().call("message.async", argument, 1);
}

veskjson::element int_answer(int64_t v) {
    veskjson::element e;
    e.set_int() = v;
    return e;
}

void send_request_to_view(desktop_socket& socket, const veskjson::element& argument) {
    socket_session& session = socket.session();
    // Only the exact text "true" allows viewing; any other value, or an unset one, refuses and
    // sends nothing to the peer.
    if (session.root().get_text("desktop.view") != "true") {
        features_log.log("viewing is disabled");
        tell_refused(session, "[]You are not allowed to view remote desktop. Please contact your system administrator.");
        return;
    }
    session.show_host_message("has requested desktop viewing.");
    const string_map options = as_map(argument);
    const bool best = value_of(options, "best_quality") == "true";
    // Best quality wins when both options are "true"; with neither, the stored view quality
    // setting is left as it was.
    if (best || value_of(options, "high_speed") == "true") {
        veskjson::element quality;
        quality.set_string() = best ? "best_quality" : "high_speed";
        session.root().set_setting("desktop.view_quality", quality, 7);
    }
    const bool control = value_of(options, "control") == "true";
    // Asked once the connection has settled; a close before that fails the
    // future and nothing is sent.
    pelk::refc_obj<desktop_socket> self(&socket);
    (void)pelk::pcall(
        pelk::inline_scheduler(), [self, control](int) { self->send_show_desktop(control); }, socket.start_future());
}

veskjson::element start_sharing(desktop_socket& socket, const veskjson::element& argument) {
    socket_session& session = socket.session();
    bool started = false;
    if (session.root().get_text("desktop.stream") != "true") {
        features_log.log("streaming is disabled");
        tell_refused(session, "[]You are not allowed to share your desktop. Please contact your system administrator.");
    } else {
        // As in send_request_to_view, only "desktop.stream" equal to "true" lets streaming start;
        // a refusal leaves started false.
        started = start_streaming(socket, as_map(argument));
    }
    return answer_stream_request_flag.get() ? int_answer(started ? 1 : 0) : veskjson::element();
}

void send_admin_credentials(desktop_socket& socket, const veskjson::element& argument) {
    const string_map options = as_map(argument);
    const plugin_caps& caps = *socket.session().caps();
    // When the local side can handle the admin dialog itself, or the host asks for a remote
    // dialog, no credentials are sent: the three fields stay empty.
    const bool remote_dialog = (caps.handles_admin && caps.is_admin) || value_of(options, "remote_dialog") == "true";
    admin_credentials c;
    if (!remote_dialog)
        c = normalise_credentials(value_of(options, "username"), value_of(options, "password"),
                                  value_of(options, "domain"));
    netbuf packet;
    // Fields go out in reverse of reading order, so the command name "admin_pwd" is pushed again
    // last, where the peer looks for it.
    pelk::netbuf_push_string(packet, "admin_pwd");
    pelk::netbuf_push_string(packet, "");
    pelk::netbuf_push_bool(packet, remote_dialog);
    pelk::netbuf_push_string(packet, c.password);
    pelk::netbuf_push_string(packet, c.domain);
    pelk::netbuf_push_string(packet, c.user);
    pelk::netbuf_push_string(packet, "admin_pwd");
    socket.send_command(packet);
}

void send_named(desktop_socket& socket, const std::string& name) {
    netbuf packet;
    pelk::netbuf_push_string(packet, name);
    socket.send_command(packet);
}

void send_reboot_request(desktop_socket& socket, const veskjson::element& argument) {
    const string_map options = as_map(argument);
    std::string type = value_of(options, "type");
    // An absent or empty "type" becomes "normal"; "force" is true only for the exact text "true".
    if (type.empty()) type = "normal";
    netbuf packet;
    pelk::netbuf_push_bool(packet, value_of(options, "force") == "true");
    pelk::netbuf_push_string(packet, type);
    pelk::netbuf_push_string(packet, "req_reboot");
    socket.send_command(packet);
}

void send_black_screen_request(desktop_socket& socket, const veskjson::element& argument) {
    std::string text;
    // Only the string "enable" turns the black screen on; any other string or a non-string
    // argument turns it off.
    const bool enable = argument.get_string(text) && text == "enable";
    netbuf packet;
    pelk::netbuf_push_bool(packet, enable);
    pelk::netbuf_push_string(packet, "req_black_screen");
    socket.send_command(packet);
}

void send_whiteboard_timeout(desktop_socket& socket, const veskjson::element& argument) {
    int64_t timeout = 10;
    // A non-integer argument falls back to 10 seconds, e.g. 30 gives the command
    // "WhiteboardTimeout=30", anything else "WhiteboardTimeout=10".
    if (!argument.get_int(timeout)) timeout = 10;
    send_named(socket, "WhiteboardTimeout=" + std::to_string(timeout));
}

veskjson::element optimal_resolution(const veskjson::element& argument) {
    const veskjson::element copy = argument;
    std::string method;
    veskjson::element remote, local;
    if (const veskjson::element* m = copy.find("method")) (void)m->get_string(method);
    if (const veskjson::element* r = copy.find("remote_monitor")) remote = *r;
    if (const veskjson::element* l = copy.find("local_monitor")) local = *l;
    int32_t w = 0, h = 0;
    veskjson::element answer;
    // When no resolution fits, the answer is an empty string rather than an object, which callers
    // can tell apart from a result.
    if (!kavu::pick_fitting_resolution(local, remote, method == "optimal_dpi", w, h)) {
        answer.set_string();
        return answer;
    }
    kavu::size_to_json(answer, w, h);
    // The pair written as "w"/"h" is renamed to "width"/"height": e.g. 1920x1080 becomes
    // {"width":1920,"height":1080,"name":...}, and the name is empty if the remote monitor has
    // none.
    auto& members = *answer.object_ptr();
    members["width"] = members["w"];
    members["height"] = members["h"];
    members.erase("w");
    members.erase("h");
    std::string name;
    if (const veskjson::element* n = remote.find("name")) (void)n->get_string(name);
    members["name"].set_string() = name;
    count_metric("optimize.resolution", 2);
    return answer;
}

veskjson::element change_resolution(const plugin::state& node, const veskjson::element& argument) {
    try {
        auto* manager = kavu_linux::get_resolution_manager();
        veskjson::element saved;
        (void)node.get("local.resolutions", saved);
        const auto* earlier = saved.array_ptr();
        if (earlier && !earlier->empty()) return int_answer(manager->change(argument, *earlier, false) != 0 ? 1 : 0);
        veskjson::element local = manager->list_local();
        const auto* listed = local.array_ptr();
        const std::vector<veskjson::element> reference = listed ? *listed : std::vector<veskjson::element>{};
        // On the first change the freshly listed local resolutions are the reference; a failed
        // change returns an empty element and saves nothing.
        if (manager->change(argument, reference, true) == 0) return {};
        (void)node.set("local.resolutions", local, 0);
        return int_answer(1);
    } catch (const std::exception&) {
        resolution_log.log("cannot restore resolution on disconnect, change_resolution failed");
        return int_answer(0);
    }
}

} // namespace

admin_credentials normalise_credentials(std::string user, std::string password, std::string domain) {
    admin_credentials c{std::move(user), std::move(password), std::move(domain)};
    // Every leading backslash is removed; a name made only of backslashes becomes empty, since
    // find_first_not_of returns npos.
    const size_t lead = c.user.find_first_not_of('\\');
    c.user.erase(0, lead == std::string::npos ? c.user.size() : lead);
    // One pass: the two splits, then "." at the latest.
    if (c.domain.empty()) {
        const size_t at = c.user.find('@');
        const size_t slash = c.user.find('\\');
        // "bob@corp" gives user "bob" and domain "corp"; "bob@" has nothing after "@", so it is
        // left whole and gets ".".
        if (at != std::string::npos && slash == std::string::npos) {
            if (at + 1 < c.user.size()) {
                c.domain = c.user.substr(at + 1);
                c.user.erase(at);
            }
        } else if (slash != std::string::npos && slash + 1 < c.user.size()) {
            c.domain = c.user.substr(0, slash);
            c.user.erase(0, slash + 1);
        }
        if (c.domain.empty()) c.domain = ".";
    }
    return c;
}

// Names not listed here, and the branches that only send, answer the host with an empty element.
veskjson::element desktop_socket::options_state_callback::handle(const std::string& name,
                                                                  const veskjson::element& argument) {
    desktop_socket& socket = *socket_;
    if (name == "request") {
        send_request_to_view(socket, argument);
    } else if (name == "stream") {
        return start_sharing(socket, argument);
    } else if (name == "admin_enable") {
        send_admin_credentials(socket, argument);
    } else if (name == "restart_enable") {
        send_named(socket, "restart_init");
    } else if (name == "restart_stop") {
        send_named(socket, "restart_stop");
    } else if (name == "req_reboot") {
        send_reboot_request(socket, argument);
    } else if (name == "req_black_screen") {
        send_black_screen_request(socket, argument);
    } else if (name == "set_whiteboard_timeout") {
        send_whiteboard_timeout(socket, argument);
    } else if (name == "query_resolutions") {
        return kavu_linux::get_resolution_manager()->query_all();
    } else if (name == "query_resolutions.local") {
        return kavu_linux::get_resolution_manager()->list_local();
    } else if (name == "calculate_optimal_resolution") {
        return optimal_resolution(argument);
    } else if (name == "change_resolution") {
        return change_resolution(node(), argument);
    } else if (name == "reset_input_settings") {
        // Input settings are reset against the existing view runner; the false argument is passed
        // on as it stands.
        socket.reset_input_settings(socket.view_runner(false));
    }
    return {};
}

void handle_streaming_request_response(desktop_socket& socket, const veskjson::element& answer) {
    string_map options = as_map(answer);
    // An empty or non-object answer starts sharing with best quality and control on.
    if (options.empty()) {
        socket.start_streaming({{"best_quality", "true"}, {"control", "true"}});
        return;
    }
    const std::string action = value_of(options, "action");
    if (action == "continue") {
        options.erase("action");
        // "action" is removed so that only the streaming options reach start_streaming; any action
        // other than "continue" or "cancel" does nothing.
        socket.start_streaming(options);
    } else if (action == "cancel") {
        socket.session().show_host_message("request for desktop sharing has been denied");
    }
}

void install_session_services() {
    install_stream_service();
    auto& s = services();
    // Both hooks go into the shared services table, so sockets created after this call use the
    // real view runner and the dialog handling below.
    s.create_view_runner = [](desktop_socket& socket, const pelk::refc_obj<kavu_transport_rec_rev>& transport) {
        return view_runner::create(socket, transport);
    };
    s.streaming_request_answer = [](desktop_socket& socket, const pelk::fut<veskjson::element>& answer,
                                    const std::string&) {
        // Handled on the socket's executor once the user answered; a failed
        // dialog shares nothing.
        pelk::refc_obj<desktop_socket> self(&socket);
        (void)pelk::pcall(
            socket.executor().get_scheduler(),
            [self](const veskjson::element& value) { handle_streaming_request_response(*self, value); }, answer);
    };
}

} // namespace desktop
