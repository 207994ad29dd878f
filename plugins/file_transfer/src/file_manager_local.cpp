// The host's file-manager requests: plain names act on this computer, names
// ending in ".remote" go to the peer's file manager.

#include "pelk/ptask.h"
#include "plugins/file_transfer/src/callback_handler.h"
#include "plugins/file_transfer/src/dir_listing.h"
#include "plugins/file_transfer/src/file_commands.h"
#include "plugins/file_transfer/src/host_bridge.h"

namespace ft_file {

namespace {

// The command's outcome through the audit request's finish: the answer
// always holds a value.
pelk::fut<veskjson::element> finish_chain(const pelk::refc_obj<ft_audit::audit_request>& request,
                                          const pelk::fut<veskjson::element>& result) {
    // answer is a separate future that settles only after request->finish has seen the outcome. So
    // no caller sees a result before its audit record is finished.
    pelk::fut<veskjson::element> answer;
    pelk::when_settled<veskjson::element>(
        result, [request, answer](const pelk::fut_arg<veskjson::element>& settled) mutable {
            // Defaults to a plain pelk::exception, so a non-pelk exception from settled.get()
            // still finishes the request as a failure.
            ft_audit::outcome outcome = pelk::exception();
            try {
                outcome = settled.get();
            } catch (const pelk::exception& e) {
                outcome = e;
            } catch (...) {
            }
            // If finish itself throws, that exception is set on the answer instead of being lost,
            // so answer always settles.
            try {
                answer.set_value(request->finish(outcome));
            } catch (const pelk::exception& e) {
                (void)answer.set_exception(e);
            } catch (...) {
                (void)answer.set_exception(pelk::exception());
            }
        });
    return answer;
}

// Only these six exact names have their ".remote" suffix simply stripped. "send_dest.remote",
// "message.remote" and "permission.remote" need other arguments or another remote name and are
// handled separately below.
bool is_remote_command(const std::string& name) {
    for (const char* remote : {"mv.remote", "mkdir.remote", "rm.remote", "list.remote", "drop_location.remote",
                               "desktop_directory.remote"})
        if (name == remote) return true;
    return false;
}

} // namespace

template <typename Body>
pelk::fut<veskjson::element> callback_handler::run_local(const std::string& name, const veskjson::element& args,
                                                         Body body) {
    // The captured self keeps the handler alive until the scheduled body has run.
    pelk::refc_obj<callback_handler> self(this);
    auto request = audit_->create_request(name, args, false);
    // A copy of args, so the event group id can be added for send_dest without touching the
    // caller's value.
    veskjson::element a = args;
    if (name == "send_dest") {
        request->set_quiet();
        a.get_or_create("event_group_id").set_string() = request->event_group_id();
    }
    // The body runs on the executor's scheduler once the permission future resolves, and receives
    // the granted flag. The body alone decides what a refusal answers.
    const pelk::fut<bool> granted = local_permission(*bridge_, name);
    const auto result = pelk::pcall(
        executor_.get_scheduler(), [self, a, body](bool allowed) { return body(*self->bridge_, a, allowed); },
        granted);
    return finish_chain(request, result);
}

pelk::fut<veskjson::element> callback_handler::handle_state_request(const std::string& name,
                                                                    const veskjson::element& args) {
    // Called only inside the remote branches. Without RPC the request throws before any audit
    // request is created.
    const auto need_rpc = [this] {
        if (!bridge_->has_rpc()) throw pelk::error_in("handle_callback_ex");
    };
    if (name == "send_dest" || name == "mv" || name == "mkdir" || name == "rm") {
        return run_local(name, args, [name](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
            return file_command(bridge, name, a, granted, false);
        });
    }
    if (name == "list") {
        return run_local(name, args, [](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
            return list_request(bridge, a, granted);
        });
    }
    if (name == "desktop_directory" || name == "drop_location") {
        return run_local(name, args, [name](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
            return directory_info(bridge, name, a, granted);
        });
    }
    if (is_remote_command(name)) {
        need_rpc();
        auto request = audit_->create_request(name, args, false);
        // Strips the suffix: "list.remote" calls the peer's "list" with the same args.
        return finish_chain(request, remote_call(name.substr(0, name.find(".remote")), args));
    }
    if (name == "send_dest.remote") {
        need_rpc();
        auto request = audit_->create_request(name, args, false);
        request->set_quiet();
        // The transfer the peer starts for this request carries the blob back
        // and so joins the request's audit group.
        const std::string blob = new_blob_name();
        // The blob name is mapped to the group id before the call goes out, so it is already in
        // place when the peer's transfer carries the blob back.
        bridge_->set_pending_value(blob, request->event_group_id());
        veskjson::element a = args;
        a.get_or_create("remote_rpc_blob").set_string() = blob;
        return finish_chain(request, remote_call("send_dest", a));
    }
    // These two forward without an audit request; "message.remote" becomes the peer's
    // "message.async".
    if (name == "message.remote") {
        need_rpc();
        return remote_call("message.async", args);
    }
    if (name == "permission.remote") {
        need_rpc();
        return remote_call("permission", args);
    }
    // action must be "grant" or "revoke". A missing, non-string or other action throws before any
    // audit request exists.
    if (name == "permission") {
        std::string action;
        if (const veskjson::element* member = args.find("action")) (void)member->get_string(action);
        if (action != "grant" && action != "revoke") throw pelk::exception("unknown cmd");
        auto request = audit_->create_request(name, args, false);
        // Applied at once, before the audit chain. The answer that follows is always status_ok.
        set_managed_remotely(*bridge_, action == "grant");
        return finish_chain(request, pelk::pcall(executor_.get_scheduler(), [] { return status_ok(); }));
    }
    // Answered with an already-set future and not itself audited.
    if (name == "audit.history") {
        pelk::fut<veskjson::element> page;
        page.set_value(audit_->query_history(args));
        return page;
    }
    throw pelk::exception("unknown cmd");
}

} // namespace ft_file
