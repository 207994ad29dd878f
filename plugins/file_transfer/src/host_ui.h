#pragma once
// Usage events through the host's "state_uma_ifc" module, and dialog titles.

#include "pelk/abi/uma.h"
#include "plugins/common/state.h"
#include "plugins/common/translator.h"

#include <string>

namespace ft {

// The node's usage-metrics object; empty when the host is older than
// interface version 9, offers no module, or the module has none.
plugin::host_ref<plugin_abi::uma_ifc> get_uma(plugin_abi::state_node* node);
// True when the object took the JSON text; false for an empty object.
bool uma_send(const plugin::host_ref<plugin_abi::uma_ifc>& uma, const std::string& json);
// Sends {"user_click": name} to the node's usage-metrics object.
bool user_click(plugin_abi::state_node* node, const std::string& name);

// Translates "titles." + name from the source text in the context and also
// records the translation under "titlesForButtons." + name.
std::string dialog_title(plugin::tr_context& context, const std::string& name, const std::string& source);

} // namespace ft
