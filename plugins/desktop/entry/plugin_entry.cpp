// Exports of libremote_screen: the host's plug-in entry and the service
// daemon's process entry.

#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/init.h"
#include "pelk/logger.h"
#include "metric/manager.h"
#include "metric/manager_ifc.h"
#include "plugins/desktop/src/register.h"

#define REMOTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace pelk {

// Binds the table, makes the flag registry ready and chooses the metrics
// manager: the host's "metrics_ifc" when it offers one, else a local store.
bool init_plugin_runtime(const rpt_api* table) {
    if (!init_runtime(table)) return false;
    if (void* host_metrics = query_host_interface(plugin::host(), "metrics_ifc")) {
        metric::set_manager(static_cast<metric::stats_ifc_manager_2*>(
            static_cast<metric::stats_ifc_manager*>(host_metrics)));
        (void)flag::get_api();
        return true;
    }
    (void)flag::get_api();
    metric::set_manager(metric::create_local_manager());
    return true;
}

} // namespace pelk

REMOTE_EXPORT int load_plugin_v4(plugin_abi::host* host) {
    plugin::set_host(host);
    flag::init_item_api* flags = host ? host->flag_api() : nullptr;
    if (auto* module = static_cast<pelk_flag_api::module*>(pelk::query_host_interface(host, "pelk_flag_api"))) {
        if (flag::init_item_api* scoped = module->scoped_api("desktop")) flags = scoped;
    }
    if (flags) flag::install_registry(flags);
    if (!pelk::init_plugin_runtime(host ? host->runtime_table() : nullptr)) return 1;
    try {
        plugin::register_desktop();
    } catch (...) {
        // The binding stands; a failed registration is reported, not returned.
        PELK_LOG(pelk::logger("load_plugin_v4"), "desktop registration failed");
    }
    return 0;
}

REMOTE_EXPORT int KavuDaemon() {
    PELK_LOG(pelk::logger("kavu_daemon"), "daemon entry unavailable");
    return 1;
}
