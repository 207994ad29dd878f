#pragma once
// The plug-in's registration with the host: object counters, the session
// plug-in "file_transfer" with its manifest, and the default destination.

namespace plugin_abi {
class host_session;
class session_plugin_ifc;
} // namespace plugin_abi

namespace ft {

// Throws when the host gives no root state node.
void register_plugin();

// The session factory the host calls for each session.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::host_session* session);

} // namespace ft
