#pragma once
// The host object load_plugin_v4 received, kept for the whole process.

namespace plugin_abi {
class host;
}

namespace plugin {

void set_host(plugin_abi::host* host);
// Null before load_plugin_v4.
plugin_abi::host* host();

} // namespace plugin
