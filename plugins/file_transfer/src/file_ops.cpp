/*
 * Builds one channel's file manager from two parts: a callback_handler that does the work, and a
 * state-callback proxy. The proxy registers the host's request names on the session's
 * "file_transfer" node and passes each call to handle_state_request. file_ops_impl forwards the
 * peer's rpc packets to the handler. On close, it unregisters the names before ending pending
 * calls. Allocation throws when the session has no audit object.
 */
#include "plugins/file_transfer/src/file_ops.h"

#include "pelk/exception.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/file_transfer/src/callback_handler.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "plugins/file_transfer/src/transfer_session.h"

namespace ft_file {

namespace {

// Every name here should be one that handle_state_request answers; any other name makes a call
// throw "unknown cmd".
const char* const request_names[] = {
    "list",         "mv",          "mkdir",
    "rm",           "mv.remote",   "mkdir.remote",
    "rm.remote",    "list.remote", "send_dest",
    "send_dest.remote", "desktop_directory", "desktop_directory.remote",
    "drop_location.remote", "drop_location", "message.remote",
    "permission",   "permission.remote", "audit.history"};

class options_state_callback final : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(pelk::refc_obj<callback_handler> handler)
        : state_callback_proxy(pelk::scheduler_pool()), handler_(std::move(handler)) {}

    // The synchronous path answers an empty element; the work is done in call_async.
    veskjson::element handle(const std::string&, const veskjson::element&) override { return {}; }

    pelk::fut<veskjson::element> call_async(const std::string& name, const veskjson::element& argument) override {
        // A local reference, so the settle callback below can capture it.
        pelk::refc_obj<callback_handler> handler = handler_;
        if (!handler) throw pelk::error_in("get");
        auto answer = handler->handle_state_request(name, argument);
        // The handler stays until the answer is there.
        pelk::when_settled<veskjson::element>(answer, [handler](const pelk::fut_arg<veskjson::element>&) {});
        return answer;
    }

private:
    pelk::refc_obj<callback_handler> handler_;
};

class file_ops_impl final : public file_ops {
public:
    file_ops_impl(pelk::refc_obj<callback_handler> handler, pelk::refc_obj<options_state_callback> proxy)
        : handler_(std::move(handler)), proxy_(std::move(proxy)) {}

    void on_rpc(netbuf& packet) override { handler_->handle_rpc(packet); }
    void handle_callback_ex() override { throw pelk::error_in("handle_callback_ex"); }
    // Unregistering comes first, so no new host request reaches the handler while its calls are
    // cleared. A throw here is swallowed, so clear_calls still runs.
    void close() override {
        try {
            proxy_->unregister_all();
        } catch (...) {
        }
        handler_->clear_calls("clearing");
    }

private:
    pelk::refc_obj<callback_handler> handler_;
    pelk::refc_obj<options_state_callback> proxy_;
};

} // namespace

pelk::refc_obj<file_ops> alloc_file_ops(const pelk::refc_obj<ft::transfer_session>& session,
                                        const pelk::refc_obj<ft_common::v4_ifc>& bridge) {
    auto audit = session->audit();
    // Checked before anything is created or registered.
    if (!audit) throw pelk::error_in("get");
    pelk::refc_obj<callback_handler> handler(new callback_handler(bridge, audit, pelk::scheduler_pool()));
    pelk::refc_obj<options_state_callback> proxy(new options_state_callback(handler));
    // The node is set before any name is registered on it.
    proxy->set_node(session->file_transfer_node().node());
    for (const char* name : request_names) proxy->register_callback(name);
    return pelk::refc_obj<file_ops>(new file_ops_impl(handler, proxy));
}

} // namespace ft_file
