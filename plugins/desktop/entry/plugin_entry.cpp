// Exports of libremote_screen: the host's plug-in entry and the service
// daemon's process entry.

#include "KAVU_daemon/command_line.h"
#include "pelk/logger.h"
#include "plugins/common/runtime_start.h"
#include "plugins/desktop/src/register.h"

#define REMOTE_EXPORT extern "C" __attribute__((visibility("default")))

REMOTE_EXPORT int load_plugin_v4(plugin_abi::host* host) {
    if (!pelk::init_plugin_runtime(host, "desktop")) return 1;
    try {
        plugin::register_desktop();
    } catch (...) {
        // The binding stands; a failed registration is reported, not returned.
        PELK_LOG(pelk::logger("load_plugin_v4"), "desktop registration failed");
    }
    return 0;
}

REMOTE_EXPORT int KavuDaemon() { return daemon_tool::process_entry(); }
