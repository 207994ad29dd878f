#pragma once
// The desktop session the host creates per remote session; it makes one
// desktop socket per connection.

#include "pelk/abi/host_session.h"
#include "pelk/abi/session_plugin.h"

namespace plugin {

// The host's session factory: a new session holding its own reference to the
// host session (none when it is null); the host takes the first reference.
plugin_abi::session_plugin_ifc* desktop_session_factory(plugin_abi::host_session* session);

} // namespace plugin
