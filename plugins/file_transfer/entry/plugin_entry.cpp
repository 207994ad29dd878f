// Export of libremote_files: the host's plug-in entry.

#include "pelk/init.h"
#include "pelk/logger.h"
#include "plugins/common/runtime_start.h"
#include "plugins/file_transfer/src/register.h"

#include <exception>

#define REMOTE_EXPORT extern "C" __attribute__((visibility("default")))

REMOTE_EXPORT int load_plugin_v4(plugin_abi::host* host) {
    // Time, scheduling, locks and logging all come from the host here.
    pelk::detail::require_host_services(true);
    if (!pelk::init_plugin_runtime(host, "file_transfer")) return 1;
    try {
        ft::register_plugin();
    } catch (const std::exception& e) {
        // Without its registration the plug-in is of no use to the host.
        PELK_LOG_ARG(pelk::logger("load_plugin_v4"), cstr, "file transfer registration failed: %1%", e.what());
        return 1;
    }
    return 0;
}
