#pragma once
// The desktop plug-in's registration with the host, run by load_plugin_v4
// once the runtime binding succeeded.

namespace plugin_abi {
class host;
}

namespace plugin {

// The host object load_plugin_v4 received; kept for the whole process.
void set_host(plugin_abi::host* host);
plugin_abi::host* host();

// Registers the desktop plug-in with the recorded host: installs the
// platform's drivers for the codec. The session layer is not built yet:
// otherwise only the call itself is recorded.
void register_desktop();
int register_desktop_calls();

} // namespace plugin
