#pragma once
// The plug-in's start-up as load_plugin_v4 runs it: keeps the host object,
// binds the flag registry (the host's registry scoped to this plug-in when
// the host's "pelk_flag_api" has one, else the host's own), the runtime table
// and the metrics manager.

namespace plugin_abi {
class host;
}

namespace pelk {

// False when the runtime binding failed (also on a second call). With no
// table every service uses its local fallback, unless the library requires
// the host's services (pelk::detail::require_host_services): then no table
// fails and a host without "metrics_ifc" leaves metrics off.
bool init_plugin_runtime(plugin_abi::host* host, const char* flag_scope);

} // namespace pelk
