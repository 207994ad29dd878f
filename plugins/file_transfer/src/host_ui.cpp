/*
 * Usage events go from a state node to the host's usage-metrics object. get_uma finds that object
 * through the host's module, uma_send hands it JSON text, and user_click builds the text from a
 * click name. dialog_title translates a title and also stores the result in the context's
 * arguments.
 */
#include "plugins/file_transfer/src/host_ui.h"

#include "pelk/abi/host.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"

namespace ft {

plugin::host_ref<plugin_abi::uma_ifc> get_uma(plugin_abi::state_node* node) {
    auto* module = static_cast<plugin_abi::state_uma_module*>(pelk::query_host_interface(plugin::host(), "state_uma_ifc"));
    if (!module) return {};
    return plugin::host_ref<plugin_abi::uma_ifc>(module->uma_for(node));
}

bool uma_send(const plugin::host_ref<plugin_abi::uma_ifc>& uma, const std::string& json) {
    if (!uma) return false;
    // The JSON text is read through plugin::string_reader_table, and only a zero result counts as
    // taken.
    return uma->send(&plugin::string_reader_table, &json) == 0;
}

bool user_click(plugin_abi::state_node* node, const std::string& name) {
    veskjson::element event;
    event.get_or_create("user_click").set_string() = name;
    return uma_send(get_uma(node), event.to_javascript_string());
}

std::string dialog_title(plugin::tr_context& context, const std::string& name, const std::string& source) {
    std::string title = context.translate("titles." + name, source);
    context.arguments.get_or_create("titlesForButtons." + name).set_string() = title;
    return title;
}

} // namespace ft
