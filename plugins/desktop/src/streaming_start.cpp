/*
 * Starts sharing the local desktop on a desktop socket when the session's root state allows it.
 * start_streaming checks the "desktop.stream" policy and refuses when the socket already has a
 * stream runner. Otherwise it closes what the socket returns for view_runner(true) and
 * stream_runner(true), and sends the peer the local monitor layout and, with the resolution flag
 * on, the resolution list. It then announces the stream and builds a stream runner over a
 * forwarding transport registered under a fresh id. Settings from the root state and the request
 * options reach the runner through ioctls before it is marked alive and the host's event is
 * raised. install_stream_service routes the socket services' start_streaming into this function.
 */
#include "plugins/desktop/src/streaming_start.h"

#include "drivers/linux_driver_base.h"
#include "drivers/linux_resolution_manager.h"
#include "drivers/mock_desktop_driver.h"
#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/escape.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/socket_services.h"
#include "plugins/desktop/src/stream_runner.h"

#include <atomic>

namespace desktop {

namespace {

flag::item mock_driver_flag("2024-12-05 LIB-1506 implement mock kavu desktop driver", false);

const pelk::logger desktop_log("desktop");
const pelk::logger resolution_log("optimize_resolution");

// Shared by every socket of the process.
std::atomic<int32_t> stream_counter{0};

// Builds a value-stack packet: items are pushed in reverse, so a reader popping from the top gets
// "my_monitors", then the index count, then the indexes in order.
void send_monitors(desktop_socket& socket) {
    std::vector<kavu::monitor_description> monitors;
    // The mock list is used only when the flag is on and filling it succeeds; otherwise any
    // partial mock fill is cleared and the real monitors are queried.
    if (!mock_driver_flag.get() || !kavu::get_mock_monitors(monitors)) {
        monitors.clear();
        kavu_linux::get_monitors(monitors);
    }
    const bool names_on = flags::resolution_v4.get();
    std::vector<int32_t> indexes;
    std::map<int32_t, std::array<int64_t, 4>> entries;
    std::vector<std::string> names;
    // A single monitor sends no index or rectangle entries (count 0), only its name when names are
    // on; no monitors sends only empty counts.
    if (monitors.size() >= 2) {
        for (size_t i = 0; i < monitors.size(); ++i) {
            const auto& r = monitors[i].rect;
            indexes.push_back(static_cast<int32_t>(i));
            // {left, top, right, bottom}
            entries[static_cast<int32_t>(i)] = {r.x, r.y, int64_t{r.x} + r.w, int64_t{r.y} + r.h};
            if (names_on) names.push_back(monitors[i].name);
        }
    } else if (monitors.size() == 1 && names_on) {
        names.push_back(monitors[0].name);
    }
    desktop_log.log_int("sending %1% monitors", static_cast<int32_t>(indexes.size()));
    netbuf packet;
    if (names_on) {
        for (auto it = names.rbegin(); it != names.rend(); ++it) pelk::netbuf_push_string(packet, *it);
        pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(names.size()));
    }
    write_monitor_table(packet, entries);
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) pelk::netbuf_push_int32(packet, *it);
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(indexes.size()));
    pelk::netbuf_push_string(packet, "my_monitors");
    socket.send_command(packet);
}

// Only a pelk::exception from the query is logged and swallowed, so a failed query does not stop
// the stream; other exceptions propagate.
void send_resolutions(desktop_socket& socket) {
    if (!flags::resolution_v4.get()) return;
    try {
        const veskjson::element all = kavu_linux::get_resolution_manager()->query_all();
        netbuf packet;
        pelk::netbuf_push_string(packet, all.to_javascript_string());
        pelk::netbuf_push_string(packet, "my_resolutions");
        socket.send_command(packet);
    } catch (const pelk::exception& e) {
        resolution_log.log_str("query_all_monitor_resoltuions failed - %1%", e.what());
    }
}

// The packet carries each option as a key/value pair, then their count, then "stream". A missing
// host or a non-zero send_event result throws.
void send_host_event(desktop_socket& socket, const std::map<std::string, std::string>& options) {
    if (socket.stream_event_name().empty()) return;
    netbuf packet;
    for (const auto& [key, value] : options) {
        pelk::netbuf_push_string(packet, key);
        pelk::netbuf_push_string(packet, value);
    }
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(options.size()));
    pelk::netbuf_push_string(packet, "stream");
    plugin_abi::host* h = plugin::host();
    if (!h) pelk::throw_null_object();
    if (h->send_event(&plugin::string_reader_table, &socket.stream_event_name(), packet.handle()) != 0)
        throw pelk::error_in("send_event");
}

} // namespace

bool start_streaming(desktop_socket& socket, const std::map<std::string, std::string>& options) {
    socket_session& session = socket.session();
    const plugin::state& root = session.root();
    // Only the exact text "true" enables streaming.
    if (root.get_text("desktop.stream") != "true") {
        desktop_log.log("streaming is disabled");
        return false;
    }
    desktop_log.log_str("streaming_start %1%", pelk::build_query(options, 0));
    // Checked before anything is closed, so a repeated request leaves the running stream
    // untouched.
    if (socket.stream_runner(false)) {
        desktop_log.log("already streaming");
        return false;
    }
    // Starting to share ends viewing on the same socket.
    for (bool view : {true, false}) {
        // Each close runs in its own try, so a failure on one runner neither skips the other nor
        // stops the start.
        try {
            if (auto runner = view ? socket.view_runner(true) : socket.stream_runner(true)) runner->close();
        } catch (...) {
        }
    }
    // Monitor send failures are ignored; send_resolutions catches its own.
    try {
        send_monitors(socket);
    } catch (...) {
    }
    send_resolutions(socket);

    // The parity comes from side_flag and survives the shared counter, which grows by 2. With
    // side_flag false and rfb, the first stream gets 1 + 0 + 2 = 3 and the next gets 1 + 2 + 2 =
    // 5.
    int32_t id = socket.side_flag() ? 0 : 1;
    if (session.rfb) id += stream_counter.fetch_add(2) + 2;

    if (session.basic) {
        netbuf black;
        pelk::netbuf_push_int32(black, 0);
        pelk::netbuf_push_string(black, "res_black_screen");
        socket.send_command(black);
        netbuf display;
        if (session.rfb) pelk::netbuf_push_int32(display, id);
        const auto best = options.find("best_quality");
        // 0 whenever side_flag is set; otherwise 1 for best_quality "true" and 2 for anything else
        // or no option.
        const int32_t quality = socket.side_flag() ? 0 : (best != options.end() && best->second == "true") ? 1 : 2;
        pelk::netbuf_push_int32(display, quality);
        pelk::netbuf_push_string(display, "display_desktop");
        socket.send_command(display);
    } else {
        session.send_text_command("display_desktop");
    }

    pelk::refc_obj<kavu_transport> transport(new kavu_transport_rec_fwd(&socket, id));
    pelk::refc_obj<sink> runner = create_stream_runner(session, transport);
    runner->settings = options;
    socket.add_runner(id, runner);
    socket.set_stream_runner_id(id);

    (void)runner->ioctl("desktop_driver", root.get_text("desktop.desktop_driver"));
    // One clipboard value drives both notify and accept. The leave_* settings are inverted: only
    // "true" keeps the background or effects, and any other text disables them.
    const std::string clipboard = root.get_text("desktop.clipboard");
    (void)runner->ioctl("clipboard_notify", clipboard);
    (void)runner->ioctl("clipboard_accept", clipboard);
    (void)runner->ioctl("disable_background",
                        root.get_text("desktop.leave_background") == "true" ? "false" : "true");
    (void)runner->ioctl("disable_effects", root.get_text("desktop.leave_effects") == "true" ? "false" : "true");
    // The flag chooses whether the whiteboard keys are read with the "desktop." prefix; only keys
    // present in the state are passed on.
    const bool desktop_keys = flags::pointer_image.get();
    for (const char* name : {"whiteboard_timeout", "whiteboard_file"}) {
        std::string value;
        if (root.get_string(desktop_keys ? std::string("desktop.") + name : std::string(name), value))
            (void)runner->ioctl(name, value);
    }
    // Every option except best_quality, which only shaped the announcement, reaches the runner
    // under its own name; ioctl results are ignored.
    for (const auto& [key, value] : options)
        if (key != "best_quality") (void)runner->ioctl(key, value);
    runner->alive();
    desktop_log.log_int("rfb stream:%1%", id);
    // Raised after the runner is alive, so a throw here leaves the stream running.
    send_host_event(socket, options);
    return true;
}

void install_stream_service() {
    services().start_streaming = [](desktop_socket& socket, const std::map<std::string, std::string>& options) {
        (void)start_streaming(socket, options);
    };
}

} // namespace desktop
