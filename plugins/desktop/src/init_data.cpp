// What this side announces as soon as the host made the socket: module
// levels, capabilities, the capture methods the operator may pick, and
// "ready". Everything goes by the host route, as init_sent is still false.

#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/packet_readers.h"

namespace desktop {

namespace {


const pelk::logger desktop_log("desktop");

// The host's schema of the driver setting, filtered: ids 0 and 5 are not
// offered to the peer.
std::map<int32_t, std::string> driver_choices() {
    // Any missing host, state, schema node or "values" array yields an empty map rather than an
    // error.
    std::map<int32_t, std::string> drivers;
    plugin_abi::host* host = plugin::host();
    if (!host) return drivers;
    plugin::state root(host->root_state());
    if (!root) return drivers;
    plugin_abi::state_node* schema_node = root.child("settings.schema.desktop.desktop_driver");
    if (!schema_node) return drivers;
    veskjson::element values;
    if (!plugin::state(schema_node).get("values", values)) return drivers;
    const auto* items = values.array_ptr();
    if (!items) return drivers;
    for (const auto& item : *items) {
        const veskjson::element* id_value = item.find("id");
        const veskjson::element* text_value = item.find("text");
        int64_t id = 0;
        std::string text;
        const bool has_id = id_value && id_value->get_int(id);
        const bool has_text = text_value && text_value->get_string(text) && !text.empty();
        // Ids 0 and 5 are dropped before validation, so they are never logged even when their text
        // is missing.
        if (has_id && (id == 0 || id == 5)) continue;
        // An item without an integer id or a non-empty text is logged and skipped; a repeated id
        // keeps the later text.
        if (!has_id || !has_text) {
            desktop_log.log_str("invalid driver scheme: %1%", item.to_javascript_string());
            continue;
        }
        drivers[static_cast<int32_t>(id)] = text;
    }
    return drivers;
}

} // namespace

void send_init_data(desktop_socket& socket) {
    socket_session& session = socket.session();
    desktop_log.write(0, "send_init_data");
    for (const char* module : {"module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2"})
        session.send_text_command(module);
    for (const char* capability : {"rfb_virtual", "req_control_f12", "unicode_keyboard", "can_handle_restart",
                                   "req_show_control", "req_show_hi_color", "clipboard"})
        session.send_flag_command("handles", capability, true);
    if (flags::pointer_image.get()) session.send_flag_command("handles", "pointer_image", true);

    const std::map<int32_t, std::string> drivers = driver_choices();
    // Ids become decimal string keys for the local setting, e.g. 3 becomes "3".
    if (flags::driver_names.get()) {
        std::map<std::string, std::string> by_text_id;
        for (const auto& [id, text] : drivers) by_text_id[std::to_string(id)] = text;
        session.set_map("local.desktop_driver.values", by_text_id, 0);
    }
    // The driver list comes first, then true, the setting name and finally "handles", which the
    // peer reads as the command name.
    netbuf packet;
    push_driver_list(packet, drivers);
    pelk::netbuf_push_bool(packet, true);
    pelk::netbuf_push_string(packet, "desktop_driver");
    pelk::netbuf_push_string(packet, "handles");
    session.send_command(packet);

    // init_sent is only set after "ready", so every announcement above has gone out before the
    // session counts as initialised.
    session.send_stream_state(-1);
    netbuf ready;
    pelk::netbuf_push_string(ready, "ready");
    session.send_command(ready);
    session.init_sent = true;
}

} // namespace desktop
