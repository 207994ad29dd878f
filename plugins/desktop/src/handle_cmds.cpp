/*
 * Decodes and dispatches peer commands. handle_cmds pops a command name and then either handles
 * the command here, updating capabilities, session state values and the current view or stream
 * runner, or passes it to a socket_services hook. Several commands reach their runner through
 * needed, which throws when the runner is missing; data swallows such exceptions and forwarded
 * logs them. Optional trailing fields fall back to defaults when the packet runs short.
 */
#include "plugins/desktop/src/handle_cmds.h"

#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/file.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/metrics.h"
#include "plugins/desktop/src/packet_readers.h"
#include "plugins/desktop/src/recording.h"
#include "plugins/desktop/src/socket_services.h"

#include <cstdlib>

namespace desktop {

namespace {

// Both default off. The first lets desktop.allow_black_screen refuse black-screen requests. The
// second switches handle_monitors to its tolerant reading path.
flag::item black_screen_disabled_flag("2024-12-11 VAVUVAZEV-6969 disable black screen", false);
flag::item monitor_read_fix_flag("2025-04-25 LIB-1552 fix monitor read", false);

const pelk::logger cmd_log("handle_cmds");
const pelk::logger desktop_log("desktop");

using caps_field = bool plugin_caps::*;

// Capabilities that only set their flag and its state value.
struct plain_capability {
    const char* name;
    caps_field field;
    const char* key;
};
// Searched by name in handle_capability after the three special capabilities. For example,
// ("clipboard", true) sets handles_clipboard and writes "true" to remote.can_handle_clipboard.
constexpr plain_capability plain_capabilities[] = {
    {"creds_always", &plugin_caps::creds_always, "remote.creds_always"},
    {"unicode_keyboard", &plugin_caps::handles_unicode, "remote.can_handle_unicode"},
    {"req_control_f12", &plugin_caps::handles_f12, "remote.can_handle_F12"},
    {"elevated", &plugin_caps::admin_active, "remote.admin_active"},
    {"can_handle_restart", &plugin_caps::handles_restart, "remote.can_handle_restart"},
    {"can_handle_black", &plugin_caps::handles_black, "remote.can_handle_black"},
    {"is_elevated", &plugin_caps::is_elevated, "remote.is_elevated"},
    {"restart_active", &plugin_caps::restart_active, "remote.restart_active"},
    {"req_show_control", &plugin_caps::req_show_control, "remote.can_req_show_control"},
    {"req_show_hi_color", &plugin_caps::req_show_hi_color, "remote.can_req_show_hi_color"},
    {"clipboard", &plugin_caps::handles_clipboard, "remote.can_handle_clipboard"},
    {"pointer_image", &plugin_caps::handles_pointer_image, "remote.can_handle_pointer_image"},
    {"reboot_norm", &plugin_caps::reboot_norm, "remote.can_handle_reboot_norm"},
    {"reboot_safe", &plugin_caps::reboot_safe, "remote.can_handle_reboot_safe"},
};

// Commands passed to the view runner as they are.
constexpr const char* view_notices[] = {"remote_control_enable", "remote_control_disable", "remote_stream_pause",
                                        "remote_stream_play",    "local_user_active",      "local_user_pasive"};

// Ends the command by throwing when the runner is missing, so the rest of that command's handling
// is skipped.
pelk::refc_obj<sink> needed(pelk::refc_obj<sink> runner) {
    if (!runner) throw pelk::error_in("get");
    return runner;
}

const char* truth(bool b) { return b ? "true" : "false"; }

std::string translated(const std::string& text) {
    return plugin::translate_via_host(plugin::host(), "desktop", text);
}

// rfind with position 0 can match only at index 0, which makes this a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The size check keeps s.size() - suffix.size() from wrapping around.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The optional fields: a failed pop keeps the default.
template <typename T, typename Pop>
T pop_or(netbuf& packet, T fallback, Pop pop) {
    // Any exception from pop, such as a packet that ends early, returns the fallback instead.
    try {
        T v{};
        pop(packet, v);
        return v;
    } catch (...) {
        return fallback;
    }
}

int32_t pop_int32_or(netbuf& packet, int32_t fallback) {
    return pop_or<int32_t>(packet, fallback, [](netbuf& p, int32_t& v) { pelk::netbuf_pop_int32(p, v); });
}

// Null runners are skipped and close failures ignored, so replacing runners does not abort the
// command.
void close_quietly(const pelk::refc_obj<sink>& runner) {
    if (!runner) return;
    try {
        runner->close();
    } catch (...) {
    }
}

// Layout: a string name and a bool flag, then extra fields for some names. rfb_virtual ignores the
// flag and switches the session to the tagged packet layout used by data. admin_mode also pops
// is_admin and is_vista; it always stores them in caps but writes their state values only when the
// flag is set. desktop_driver publishes the popped driver list keyed by the decimal text of each
// id, e.g. id 3 becomes key "3". Names found nowhere are logged.
void handle_capability(desktop_socket& socket, netbuf& packet) {
    socket_session& session = socket.session();
    plugin_caps& caps = *session.caps();
    std::string name;
    bool flag = false;
    pelk::netbuf_pop_string(packet, name);
    pelk::netbuf_pop_bool(packet, flag);
    pelk::runtime_format line(" %1%=%2%");
    line.add(name).add(flag ? "1" : "0");
    cmd_log.write(0, line.str());

    if (name == "rfb_virtual") {
        session.rfb = true;
        return;
    }
    if (name == "admin_mode") {
        caps.handles_admin = flag;
        session.set_text("remote.can_handle_admin", truth(flag), 0);
        bool is_admin = false, is_vista = false;
        pelk::netbuf_pop_bool(packet, is_admin);
        pelk::netbuf_pop_bool(packet, is_vista);
        caps.is_admin = is_admin;
        caps.is_vista = is_vista;
        if (flag) {
            session.set_text("remote.is_admin", truth(is_admin), 0);
            session.set_text("remote.is_vista", truth(is_vista), 0);
        }
        return;
    }
    if (name == "desktop_driver") {
        caps.handles_desktop_driver = flag;
        session.set_text("remote.can_desktop_driver", truth(flag), 0);
        std::map<int32_t, std::string> drivers;
        pop_driver_list(packet, drivers);
        std::map<std::string, std::string> by_text_id;
        for (const auto& [id, text] : drivers) by_text_id[std::to_string(id)] = text;
        session.set_map("remote.desktop_driver.values", by_text_id, 0);
        return;
    }
    for (const auto& c : plain_capabilities) {
        if (name != c.name) continue;
        caps.*c.field = flag;
        session.set_text(c.key, truth(flag), 0);
        return;
    }
    cmd_log.log_str("unknown status %1%", name);
}

// Acts only on a client side with the pointer_image flag on. Names not ending in .png are dropped
// before the image is popped. The image is always saved as pointer.png in the host session's data
// folder, whatever name was sent, and the path is then handed to both runners through
// set_whiteboard_file.
void handle_pointer_image(desktop_socket& socket, netbuf& packet) {
    auto host_session = socket.session().host_session();
    if (!flags::pointer_image.get() || !host_session || host_session->is_client() == 0) return;
    std::string file_name;
    pelk::netbuf_pop_string(packet, file_name);
    if (!ends_with(file_name, ".png")) return;
    netbuf image;
    pelk::netbuf_pop_netbuf(packet, image);
    std::string folder;
    host_session->data_folder(&plugin::string_writer_table, &folder);
    const std::string path = folder + "/pointer.png";
    pelk::write_file_from_netbuf(path, image);
    socket.set_whiteboard_file(path);
}

// A missing bool means disable, and without a stream runner nothing happens. Enabling is refused
// when the flag is on and desktop.allow_black_screen is not "true". Otherwise the runner receives
// the translated notice, or an empty string to end the black screen.
void handle_black_screen_request(desktop_socket& socket, netbuf& packet) {
    const bool enable = pop_or<bool>(packet, false, [](netbuf& p, bool& v) { pelk::netbuf_pop_bool(p, v); });
    auto runner = socket.stream_runner(false);
    if (!runner) return;
    socket_session& session = socket.session();
    if (enable && black_screen_disabled_flag.get() &&
        session.root().get_text("desktop.allow_black_screen") != "true") {
        session.show_remote_message(
            "[]You are not allowed to start black screen (curtain mode). Please contact your system administrator.");
        return;
    }
    const std::string text = translated(
        "[]Remote user is working on this computer ...<br/>Press ESC to stop screen blackout (few seconds delay).");
    (void)runner->ioctl("black_screen", enable ? text : std::string());
}

// Ignored while a stream runner exists. Asks the local user through the session's
// streaming_request call. The answer future and the command go to the streaming_request_answer
// service on the socket's executor, so this returns before the user answers. The task owns a
// socket reference and is deleted by the second callback.
void handle_sharing_request(desktop_socket& socket, const std::string& command) {
    if (socket.stream_runner(false)) return;
    socket_session& session = socket.session();
    veskjson::element request;
    auto& members = request.set_object();
    members["text"].set_string() = translated(command == "show_desktop_control"
                                                  ? "[]Operator would like to view and control your desktop."
                                                  : "[]Operator would like to view your desktop.");
    members["checkbox"].set_string() = translated("[]Allow remote control");
    members["request_string"].set_string() = command;
    plugin::state node(session.child(""));
    pelk::fut<veskjson::element> answer = node.call("streaming_request", request, 1);
    pelk::refc_obj<desktop_socket> self(&socket);
    struct task {
        pelk::refc_obj<desktop_socket> socket;
        pelk::fut<veskjson::element> answer;
        std::string command;
    };
    socket.executor().post(pelk::task_callback{
        [](void* argument) {
            auto* t = static_cast<task*>(argument);
            if (auto& handle = services().streaming_request_answer) handle(*t->socket, t->answer, t->command);
        },
        [](void* argument) { delete static_cast<task*>(argument); },
        new task{self, answer, command}});
}

// Layout: an optional int32 color, then an optional int32 stream id. A short packet keeps color 0,
// and id 1 on the client side or 0 otherwise. An existing stream runner, or desktop.view not being
// "true", gets a closed notice for that id. Otherwise both current runners are removed and closed,
// and a recording transport and a new view runner are built.
void handle_view_start(desktop_socket& socket, netbuf& packet) {
    int32_t color = 0;
    int32_t id = socket.side_flag() ? 1 : 0;
    try {
        pelk::netbuf_pop_int32(packet, color);
        cmd_log.log_int("receiving color: %1%", color);
        pelk::netbuf_pop_int32(packet, id);
        cmd_log.log_int("receiving stream: %1%", id);
    } catch (...) {
    }
    if (socket.stream_runner(false)) {
        socket.send_connection_closed(id);
        return;
    }
    socket_session& session = socket.session();
    if (session.root().get_text("desktop.view") != "true") {
        cmd_log.write(0, "view disabled");
        socket.send_connection_closed(id);
        return;
    }
    close_quietly(socket.view_runner(true));
    close_quietly(socket.stream_runner(true));

    pelk::refc_obj<kavu_transport_rec_rev> transport(new kavu_transport_rec_rev(&socket, id));
    auto host_session = session.host_session();
    // get() passes a null pointer when there is no host session.
    transport->rec().init(host_session.get());
    auto& create = services().create_view_runner;
    if (!create) throw pelk::exception("no view runner");
    pelk::refc_obj<sink> view = create(socket, transport);
    if (!view) throw pelk::error_in("get");

    socket.reset_input_settings(view);
    const plugin::state& root = session.root();
    (void)view->ioctl("direct_keys", root.get_text("desktop.direct_keys"));
    (void)view->ioctl("quality", root.get_text("desktop.view_quality"));
    // The color overrides the configured quality only for the values 1 and 2, and with
    // best_quality_default on, only on the client side. 1 selects best_quality and 2 selects
    // high_speed.
    if ((color == 1 || color == 2) && (!flags::best_quality_default.get() || socket.side_flag()))
        (void)view->ioctl("quality", color == 1 ? "best_quality" : "high_speed");

    // The table stores this wrapper around view, so route and later runner lookups reach the
    // wrapper rather than view itself.
    pelk::refc_obj<sink> recorded(new kavu_sink_rec(transport->rec(), view));
    {
        // session.lock is the same recursive mutex as the socket's lock_, so find_runner never
        // sees the runner without its view id.
        pelk::scoped_lock hold(session.lock);
        socket.add_runner(id, recorded);
        socket.set_view_runner_id(id);
    }
    (void)view->alive();
    if (socket.side_flag()) session.show_host_message("started desktop viewing.");
}

// A missing id falls back to the one in the command name: 1 for _1 and 0 for _0. The runner is
// removed and closed. If it was the control stream marked by restart_signal, streaming restarts
// with the settings saved at its removal.
void handle_stream_closed(desktop_socket& socket, netbuf& packet, int32_t fallback_id) {
    const int32_t id = pop_int32_or(packet, fallback_id);
    close_quietly(socket.find_runner(id, true));
    std::map<std::string, std::string> settings;
    if (socket.take_control_stream(id, settings)) {
        desktop_log.write(0, "restarting stream");
        socket.start_streaming(settings);
    }
}

// monitor_read_fix_flag picks one of two reading paths. The first pops straight into caps,
// tolerates missing rects, and takes names only when their count matches the ids. The second reads
// into locals, skips fields once the packet is empty, pads names to the id count and names blanks
// after their index, then copies the result into caps. Both paths copy the result out under
// caps.lock and publish it after releasing the lock.
void handle_monitors(desktop_socket& socket, netbuf& packet) {
    socket_session& session = socket.session();
    plugin_caps& caps = *session.caps();
    const bool with_names = flags::resolution_v4.get();
    std::vector<uint32_t> ids;
    std::map<int32_t, monitor_rect> rects;
    {
        pelk::scoped_lock hold(caps.lock);
        caps.monitor_ids.clear();
        caps.monitor_rects.clear();
        if (!monitor_read_fix_flag.get()) {
            pop_id_list(packet, caps.monitor_ids);
            try {
                pop_monitor_rects(packet, caps.monitor_rects);
            } catch (...) {
            }
            if (with_names) {
                try {
                    std::vector<std::string> names;
                    netbuf::pop_string_vector(packet, names);
                    if (names.size() == caps.monitor_ids.size())
                        for (size_t k = 0; k < names.size(); ++k)
                            caps.monitor_rects[static_cast<int32_t>(k)].name = names[k];
                } catch (...) {
                }
            }
        } else {
            pop_id_list(packet, ids);
            std::vector<std::string> names;
            try {
                if (!packet.empty()) pop_monitor_rects(packet, rects);
                if (!packet.empty()) netbuf::pop_string_vector(packet, names);
            } catch (...) {
            }
            names.resize(ids.size());
            for (size_t k = 0; k < names.size(); ++k) {
                // Example: ids {5, 9} with names {"A"} give the names A and monitor_1. Each name
                // is set on the rect at its index only if that rect was read.
                if (names[k].empty()) names[k] = "monitor_" + std::to_string(k);
                auto it = rects.find(static_cast<int32_t>(k));
                if (it != rects.end()) it->second.name = names[k];
            }
            caps.monitor_ids = ids;
            caps.monitor_rects = rects;
        }
        ids = caps.monitor_ids;
        rects = caps.monitor_rects;
    }
    veskjson::element monitors;
    auto& list = monitors.set_array();
    // Rects are keyed by position, not by monitor id: entry k pairs ids[k] with rects[k]. A
    // monitor without a rect publishes only its id. Width is right minus left, e.g. left 0 and
    // right 1920 give 1920.
    for (size_t k = 0; k < ids.size(); ++k) {
        auto& item = list.emplace_back().set_object();
        item["id"].set_string() = std::to_string(ids[k]);
        if (flags::exploded_windows.get()) item["id_"].set_int() = ids[k];
        auto it = rects.find(static_cast<int32_t>(k));
        if (it == rects.end()) continue;
        const monitor_rect& r = it->second;
        item["left"].set_int() = r.left;
        item["top"].set_int() = r.top;
        item["width"].set_int() = r.right - r.left;
        item["height"].set_int() = r.bottom - r.top;
        if (with_names) item["name"].set_string() = r.name;
    }
    session.set("monitors", monitors, 0);
}

void handle_whiteboard_timeout(desktop_socket& socket, const std::string& name) {
    // Drops the 18-character "WhiteboardTimeout=" prefix. Text that is not wholly numeric stores
    // 0, e.g. "30" stores 30 but "30s" stores 0, while the runner still receives the raw text. A
    // missing stream runner throws after the value is stored.
    const std::string text = name.substr(18);
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size()) value = 0;
    socket.session().set_int("whiteboard_timeout", value, 0);
    (void)needed(socket.stream_runner(false))->ioctl("whiteboard_timeout", text);
}

} // namespace

// Each branch reads its own fields from the rest of the packet. Names matching no branch are
// checked against view_notices and are otherwise ignored.
void handle_cmds(desktop_socket& socket, netbuf& packet) {
    std::string name;
    pelk::netbuf_pop_string(packet, name);
    cmd_log.log_str("cmd %1%", name);
    socket_session& session = socket.session();

    if (name == "handles") {
        handle_capability(socket, packet);
    } else if (name == "pointer_image") {
        handle_pointer_image(socket, packet);
    } else if (name == "clipboard") {
        bool from_viewer = false, enabled = false;
        pelk::netbuf_pop_bool(packet, from_viewer);
        pelk::netbuf_pop_bool(packet, enabled);
        // from_viewer selects the stream runner; otherwise the view runner is used.
        auto runner = needed(from_viewer ? socket.stream_runner(false) : socket.view_runner(false));
        (void)runner->ioctl("clipboard", truth(enabled));
    } else if (name == "desktop_driver_up") {
        std::string driver;
        pelk::netbuf_pop_string(packet, driver);
        (void)needed(socket.view_runner(false))->ioctl("desktop_driver_up", driver);
    } else if (name == "desktop_driver") {
        long long id = 0;
        pelk::netbuf_pop_int64(packet, id);
        (void)needed(socket.stream_runner(false))->ioctl("desktop_driver", std::to_string(id));
    } else if (name == "req_reboot") {
        // Posted to the pool rather than run here; the remaining packet bytes become the ioctl's
        // input.
        socket.post_stream_runner_ioctl("req_reboot", packet.to_string());
    } else if (name == "admin_pwd") {
        if (auto& admin = services().admin_mode) admin(socket, packet);
    } else if (name == "restart_init") {
        // A refusal is counted as desktop.events 2 and shown to the peer. Otherwise the
        // enable_restart service runs if it is set.
        if (!socket.restart_allowed()) {
            count_metric("desktop.events", 2);
            session.show_remote_message("[output=html]Restart and Resume cannot be used during this session.");
        } else if (auto& enable = services().enable_restart) {
            enable(socket);
        }
    } else if (name == "restart_stop") {
        if (auto& disable = services().disable_restart) disable(socket);
    } else if (name == "res_black_screen") {
        (void)needed(socket.view_runner(false))->ioctl("res_black_screen", packet.to_string());
    } else if (name == "req_control" || name == "req_control_f12") {
        (void)needed(socket.stream_runner(false))->ioctl(name, packet.to_string());
    } else if (name == "select_monitor") {
        // A missing monitor index is sent as -1.
        const int32_t monitor = pop_int32_or(packet, -1);
        (void)needed(socket.stream_runner(false))->ioctl("select_monitor", std::to_string(monitor));
    } else if (name == "req_black_screen") {
        handle_black_screen_request(socket, packet);
    } else if (name == "show_desktop" || name == "show_desktop_control") {
        handle_sharing_request(socket, name);
    } else if (name == "restart_streaming") {
        socket.restart_signal();
    } else if (name == "display_desktop") {
        handle_view_start(socket, packet);
    } else if (name == "desk_connection_closed_1" || name == "desk_connection_closed_0") {
        handle_stream_closed(socket, packet, name == "desk_connection_closed_1" ? 1 : 0);
    } else if (starts_with(name, "WhiteboardTimeout=")) {
        handle_whiteboard_timeout(socket, name);
    } else if (name == "module_whiteboard_new") {
        socket.set_whiteboard_module_version(1);
    } else if (name == "module_whiteboard_new_2") {
        socket.set_whiteboard_module_version(2);
    } else if (name == "my_resolutions") {
        veskjson::element resolutions;
        resolutions.pop(packet, false);
        session.set("remote.resolutions", resolutions, 0);
    } else if (name == "my_monitors") {
        handle_monitors(socket, packet);
    } else if (name == "ready") {
        // The peer's ready runs start_connection at once through post_start_connection.
        socket.post_start_connection();
    } else {
        // Listed notices go to the view runner with empty input and throw when there is no view
        // runner.
        for (const char* notice : view_notices)
            if (name == notice) (void)needed(socket.view_runner(false))->ioctl(name, std::string());
    }
}

} // namespace desktop
