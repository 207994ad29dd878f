/*
 * Registers the desktop plug-in with the host at load time. It installs the codec's drivers and
 * the session and restart services, then answers the host's "monitors" request on the "desktop"
 * state branch. It also registers the object counters and the session factory with its manifest,
 * and finally adjusts the settings schema under the root state. A missing host, root node or
 * "desktop" child throws before the session plug-in is registered.
 */
#include "plugins/desktop/src/register.h"
#include "plugins/desktop/src/flags.h"

#include "KAVU/desktop_driver.h"
#include "KAVU/global_callback.h"
#include "KAVU/log_mask.h"
#include "KAVU/quality_preset.h"
#include "drivers/install_drivers.h"
#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/logger.h"
#include "pelk/refc.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/state.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/host_requests.h"
#include "plugins/desktop/src/manifest.h"
#include "plugins/desktop/src/restart_resume.h"
#include "plugins/desktop/src/session.h"

#include <atomic>

namespace plugin {

namespace {

// Counts every entry into register_desktop, including calls that later throw, because the
// increment comes first.
std::atomic<int> registrations{0};

flag::item direct_keys_text_flag("2022-10-10 VAVUVAZEV-6131 update direct keys setting text", false);

const char* const direct_keys_schema_key = "settings.schema.desktop.direct_keys.text";
const char* const direct_keys_text =
    "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE characters. Keys must "
    "be preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key combination is defined, the keyboard "
    "shortcut CTRL+ALT+W will not result in | character on the remote computer";

// Answers the host's requests on the root "desktop" branch.
class basic_gui_actions final : public state_callback_proxy {
public:
    basic_gui_actions() : state_callback_proxy(pelk::inline_scheduler()) {}

    // Only "monitors" gets an answer, an array holding the codec's monitor names as strings; any
    // other name returns a default-constructed element.
    veskjson::element handle(const std::string& name, const veskjson::element&) override {
        veskjson::element answer;
        if (name == "monitors") {
            auto& names = answer.set_array();
            for (auto& monitor : kavu::monitor_names()) names.emplace_back().set_string() = std::move(monitor);
        }
        return answer;
    }

private:
    counted<counter::desktop_actions> counted_;
};

void no_global_callback() {}

void adjust_settings_schema(const state& root) {
    // With the flag off, the direct keys schema text is written only when it is absent or differs,
    // so a matching value is left alone.
    if (!direct_keys_text_flag.get()) {
        std::string current;
        if (!root.get_string(direct_keys_schema_key, current) || current != direct_keys_text)
            root.set_text(direct_keys_schema_key, direct_keys_text, 0);
    }
    if (desktop::flags::best_quality_default.get()) {
        const std::string key = "settings.schema.desktop.view_quality.values";
        veskjson::element values;
        root.get(key, values);
        // A stored value that is not an array is discarded; an existing array is kept and the
        // presets are appended after its entries.
        if (values.kind() != veskjson::element::array_kind) values.clear();
        auto& entries = values.set_array();
        std::vector<std::map<std::string, std::string>> presets;
        kavu::list_quality_presets(presets);
        for (auto& preset : presets) {
            // std::map::operator[] inserts an empty string for a missing "id" or "text", so such a
            // preset is still added with empty fields.
            if (preset["id"] == "high_speed" || preset["id"] == "best_quality") continue;
            auto& entry = entries.emplace_back().set_object();
            entry["id"].set_string() = preset["id"];
            entry["text"].set_string() = preset["text"];
        }
        root.set(key, values, 0);
    } else {
        // Without the quality flag, "high_speed" is written both as the schema's default and as
        // the stored default for view_quality, whereas the manifest lists "64k".
        root.set_text("settings.schema.desktop.view_quality.default", "high_speed", 0);
        root.set_text("settings.defaults.desktop.view_quality", "high_speed", 0);
    }
}

} // namespace

void register_desktop() {
    ++registrations;
    // Before any encoder or decoder exists.
    kavu_linux::install_drivers();
    desktop::install_session_services();
    desktop::install_restart_services();
    plugin_abi::host* h = host();
    // The drivers and services above are already installed when this throws.
    if (!h) pelk::throw_null_object();

    // Held for the life of the process: the host keeps the name registered.
    auto* actions = new basic_gui_actions;
    actions->add_ref();
    plugin_abi::state_node* root_node = h->root_state();
    if (!root_node) pelk::throw_null_object();
    plugin_abi::state_node* desktop = state(root_node).child("desktop");
    if (!desktop) pelk::throw_null_object();
    actions->set_node(desktop);
    actions->register_callback("monitors");

    kavu::init_log_mask();
    kavu::set_global_callback(&no_global_callback);

    // Taken and let go: nothing is kept under "config".
    (void)node_ref(state(root_node).child("config"));

    for (const counter_entry& c : object_counters()) h->register_counter(c.name, c.value);
    h->register_session_plugin("desktop", &desktop_session_factory, &desktop_manifest);

    const state root(root_node);
    // adjust_settings_schema runs last, after the session plug-in is registered, so an exception
    // from it leaves that registration in place.
    root.attach();
    adjust_settings_schema(root);
    PELK_LOG(pelk::logger("desktop"), "plug-in registered");
}

// Counts failed calls as well as successful ones.
int register_desktop_calls() { return registrations.load(); }

} // namespace plugin
