#pragma once
// The desktop plug-in's registration with the host, run by load_plugin_v4
// once the runtime binding succeeded.

namespace plugin {

// Installs the platform's drivers for the codec, answers "monitors" on the
// root state's "desktop" child, registers the object counters and the session
// plug-in "desktop" with its manifest, and adjusts the settings schema.
// Throws when the host gives no root node or no "desktop" child.
void register_desktop();
int register_desktop_calls();

} // namespace plugin
