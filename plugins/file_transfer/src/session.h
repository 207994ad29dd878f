#pragma once
// The host's session object of the plug-in and the socket it makes for each
// connection to the peer.

#include "pelk/abi/host_session.h"
#include "pelk/abi/session_plugin.h"

namespace ft {

// The session factory the plug-in registers: a new session holding its own
// reference to the host session (none when null); the host takes the first
// reference.
plugin_abi::session_plugin_ifc* create_file_transfer_session(plugin_abi::host_session* session);

} // namespace ft
