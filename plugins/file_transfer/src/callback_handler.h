#pragma once
// The file manager's endpoint on one channel, both client and server: it
// sends requests for this side's user interface and answers the peer's.
// Both travel as the "rpc" command: a request is [args][command][id]["req"],
// a response [result][error][id]["res"] ("ioctl" and "rpc" last).

#include "pelk/fut.h"
#include "pelk/json.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "pelk/rpc_call.h"
#include "pelk/serial_executor.h"
#include "plugins/file_transfer/src/audit.h"

#include <cstdint>
#include <string>

namespace ft_common {
class v4_ifc;
}

namespace ft_file {

// The result of a completed call, or "remote error: " + the peer's error.
veskjson::element decode_rpc_result(const std::variant<netbuf, pelk::exception>& call);

// {"status": 200, "granted": 1 or 0} and {"status": 200}.
veskjson::element permission_result(bool granted);
veskjson::element status_ok();
// A ready future: for "send_dest" false without the send permission,
// otherwise the host's "file_transfer.list" setting.
pelk::fut<bool> local_permission(ft_common::v4_ifc& bridge, const std::string& command);
void set_managed_remotely(ft_common::v4_ifc& bridge, bool granted);
// "blob_" and the next value of the process-wide blob counter.
std::string new_blob_name();

class callback_handler final : public pelk::refc_obj_class {
public:
    // Command bodies run one at a time on a serial executor over pool.
    callback_handler(pelk::refc_obj<ft_common::v4_ifc> bridge, pelk::refc_obj<ft_audit::audit_ifc> audit,
                     pelk::scheduler pool);
    ~callback_handler() override;

    // Sends the request; the future holds the peer's result. No time-out:
    // it waits for the response or for the handler to end ("clearing").
    pelk::fut<veskjson::element> remote_call(const std::string& command, const veskjson::element& args);
    // An "rpc" command with "ioctl" and "rpc" already taken. Throws the
    // codec's failure when the marker or a request's id cannot be read.
    void handle_rpc(netbuf& packet);
    void rpc_resp_send(uint64_t id, const ft_audit::outcome& result);
    void send_audited_response(const pelk::refc_obj<ft_audit::audit_request>& request, uint64_t id,
                               const ft_audit::outcome& result);
    // Appends "rpc" and "ioctl" and sends.
    void send_rpc(netbuf& packet);

    // The peer's request; the id is already read.
    void handle_request(uint64_t id, netbuf& packet);
    // May the peer run the command here; force asks again once the last
    // dialog is decided.
    pelk::fut<bool> request_permission(const std::string& command, bool force);

    // The host's file-manager request by name. Unknown names and a ".remote"
    // name before the peer announced "has_rpc" throw at once.
    pelk::fut<veskjson::element> handle_state_request(const std::string& name, const veskjson::element& args);

    // The channel is gone: no response can arrive any more.
    void clear_calls(const std::string& message) { calls_.clear(message); }
    size_t pending_calls() { return calls_.pending_count(); }

private:
    // Runs body on the executor once granted is settled, and answers the
    // peer through the audit request.
    template <typename Body>
    void serve_audited(uint64_t id, const std::string& command, const veskjson::element& args,
                       const pelk::refc_obj<ft_audit::audit_request>& request, Body body, bool manager_open);
    template <typename Body>
    pelk::fut<veskjson::element> run_local(const std::string& name, const veskjson::element& args, Body body);
    void run_consent_dialog(const std::string& link, pelk::fut<bool> consent);
    bool record_permission_decision(const std::string& group, bool granted);
    void record_manager_open(const veskjson::element& result);
    void report_permission(const std::string& group, const char* state);
    const char* who() const;
    const char* peer() const;

    pelk::refc_obj<ft_common::v4_ifc> bridge_;
    pelk::fut<bool> consent_;  // guarded by mutex_
    pelk::refc_obj<ft_audit::audit_ifc> audit_;
    pelk::rec_mutex mutex_;
    pelk::serial_executor executor_;
    bool consent_asked_ = false;  // guarded by mutex_
    // Set when the peer's latest request has been served: the next one waits
    // for it, so that the peer's requests run in the order they came even
    // when one consent answer releases several.
    pelk::fut<bool> served_;  // guarded by mutex_
    // Last, so that it goes first: pending calls fail while the rest lives.
    pelk::rpc_call calls_{mutex_};
};

} // namespace ft_file
