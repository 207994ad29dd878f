#pragma once
// Base of every object that answers the host's named requests on a state
// node. The host calls on_request; the request runs as handle on the proxy's
// scheduler (at once on the host's thread by default) and its answer, or its
// failure text, goes back through the host's receiver.

#include "pelk/abi/state_node.h"
#include "pelk/executor.h"
#include "pelk/fut.h"
#include "pelk/json.h"
#include "pelk/refc.h"
#include "plugins/common/state.h"

#include <mutex>
#include <string>
#include <vector>

namespace plugin {

// The counted base comes first; the host sees the interface part.
class state_callback_proxy : public pelk::refc_obj_class, public plugin_abi::state_callback_ifc {
public:
    explicit state_callback_proxy(pelk::scheduler scheduler = pelk::inline_scheduler());
    ~state_callback_proxy() override;

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }

    int32_t on_request(const pelk_abi::string_reader* name_table, const void* name,
                       const pelk_abi::element_reader* argument_table, const void* argument,
                       const pelk_abi::value_receiver* receiver_table, void* receiver) override;
    // The answer to one request; runs on the proxy's scheduler.
    virtual veskjson::element handle(const std::string& name, const veskjson::element& argument) = 0;
    // By default posts handle; a failure that is no pelk::exception fails the
    // future with an empty text.
    virtual pelk::fut<veskjson::element> call_async(const std::string& name, const veskjson::element& argument);

    // Set once, by the owner, before registering names.
    void set_node(plugin_abi::state_node* node) { node_ = state(node); }
    const state& node() const { return node_; }

    // Registers the name on the node; a name the host refuses is not kept.
    void register_callback(const std::string& name);
    void unregister_all();
    // Throws error_in("state_callback_broadcast") when the host refuses or the
    // name was never registered.
    void broadcast(const std::string& name, const std::string& payload);
    std::vector<std::string> registered_names() const;

private:
    state node_;
    pelk::scheduler scheduler_;
    mutable std::mutex names_mutex_;
    std::vector<std::string> names_;  // guarded by names_mutex_
};

} // namespace plugin
