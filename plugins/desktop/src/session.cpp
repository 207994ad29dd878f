#include "plugins/desktop/src/session.h"

namespace plugin {

plugin_abi::session_plugin_ifc* desktop_session_factory(plugin_abi::host_session*) { return nullptr; }

} // namespace plugin
