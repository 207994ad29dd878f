/*
 * Binds a plug-in to its host in a fixed order: it records the host, installs a flag registry,
 * binds the runtime table, and then picks a metrics manager. A failed runtime binding returns
 * false before any metrics manager is set.
 */
#include "plugins/common/runtime_start.h"

#include "flag/item.h"
#include "metric/manager.h"
#include "metric/manager_ifc.h"
#include "pelk/abi/host.h"
#include "pelk/init.h"
#include "plugins/common/plugin_host.h"

namespace pelk {

bool init_plugin_runtime(plugin_abi::host* host, const char* flag_scope) {
    plugin::set_host(host);
    flag::init_item_api* flags = host ? host->flag_api() : nullptr;
    // A scoped registry from the host's flag module replaces the host's default one; if the module
    // gives none, the default stays.
    if (auto* module = static_cast<pelk_flag_api::module*>(query_host_interface(host, "pelk_flag_api"))) {
        if (flag::init_item_api* scoped = module->scoped_api(flag_scope)) flags = scoped;
    }
    if (flags) flag::install_registry(flags);
    // A null host passes a null table here, so every service falls back to its local version
    // unless host services are required.
    if (!init_runtime(host ? host->runtime_table() : nullptr)) return false;
    (void)flag::get_api();
    if (void* host_metrics = query_host_interface(host, "metrics_ifc"))
        metric::set_manager(static_cast<metric::stats_ifc_manager_2*>(static_cast<metric::stats_ifc_manager*>(host_metrics)));
    else if (!detail::host_services_required())
        metric::set_manager(metric::create_local_manager());
    // A copy that requires the host keeps the inert manager: metrics are off.
    return true;
}

} // namespace pelk
