/*
 * Bridges the host's named requests on a state node to the virtual handle. on_request converts the
 * host's name and argument, and call_async posts handle on the scheduler. The future's outcome is
 * then forwarded to a clone of the host's receiver. The proxy holds a reference to itself in each
 * entry point and inside the posted task, so it outlives pending requests. Registered names live
 * in a mutex-guarded list: register_callback adds to it, unregister_all empties it and broadcast
 * checks it.
 */
#include "plugins/common/state_callback_proxy.h"

#include "pelk/exception.h"
#include "pelk/ptask.h"
#include "plugins/common/host_values.h"

namespace plugin {

state_callback_proxy::state_callback_proxy(pelk::scheduler scheduler)
    : scheduler_(scheduler ? scheduler : pelk::inline_scheduler()) {}

state_callback_proxy::~state_callback_proxy() = default;

pelk::fut<veskjson::element> state_callback_proxy::call_async(const std::string& name,
                                                              const veskjson::element& argument) {
    pelk::refc_obj<state_callback_proxy> self(this);
    return pelk::pcall(scheduler_, [self, name, argument]() -> veskjson::element {
        try {
            return self->handle(name, argument);
        } catch (const pelk::exception&) {
            throw;
        } catch (...) {
            throw pelk::exception("");
        }
    });
}

int32_t state_callback_proxy::on_request(const pelk_abi::string_reader* name_table, const void* name,
                                         const pelk_abi::element_reader* argument_table, const void* argument,
                                         const pelk_abi::value_receiver* receiver_table, void* receiver) {
    try {
        pelk::refc_obj<state_callback_proxy> keep(this);
        veskjson::element value;
        element_from_host(argument_table, argument, value);
        const std::string request = string_from_host(name_table, name);
        pelk::fut<veskjson::element> answer = call_async(request, value);
        // The host's receiver is only lent for this call, so the answer goes through a clone; if
        // cloning fails, the request is left unanswered and 0 is returned.
        void* clone = receiver_table->clone(receiver);
        if (!clone) return 0;
        when_answered(answer, [receiver_table, clone](const pelk::fut_arg<veskjson::element>& outcome) {
            forward_outcome(outcome, receiver_table, clone);
            receiver_table->release(clone);
        });
    } catch (const pelk::exception& e) {
        receiver_table->fail(receiver, e.message().c_str());
    } catch (...) {
        receiver_table->fail(receiver, "unhandled");
    }
    return 0;
}

void state_callback_proxy::register_callback(const std::string& name) {
    pelk::refc_obj<state_callback_proxy> keep(this);
    const node_ref node = node_.node_handle();
    // A non-zero status means the host refused, and the name is not recorded; 1 registers here and
    // 0 unregisters in unregister_all.
    if (node->register_callback(&string_reader_table, &name, this, 1, 0) != 0) return;
    std::lock_guard lock(names_mutex_);
    names_.push_back(name);
}

void state_callback_proxy::unregister_all() {
    pelk::refc_obj<state_callback_proxy> keep(this);
    std::vector<std::string> taken;
    {
        std::lock_guard lock(names_mutex_);
        taken.swap(names_);
    }
    const node_ref node = node_.node_handle();
    for (const std::string& name : taken) node->register_callback(&string_reader_table, &name, this, 0, 0);
}

void state_callback_proxy::broadcast(const std::string& name, const std::string& payload) {
    bool known = false;
    {
        std::lock_guard lock(names_mutex_);
        for (const auto& n : names_) known = known || n == name;
    }
    const node_ref node = node_.node_handle();
    if (!known || node->broadcast(&string_reader_table, &name, &string_reader_table, &payload) != 0)
        throw pelk::error_in("state_callback_broadcast");
}

std::vector<std::string> state_callback_proxy::registered_names() const {
    std::lock_guard lock(names_mutex_);
    return names_;
}

} // namespace plugin
