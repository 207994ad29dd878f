/*
 * Serves the file-transfer RPC channel over the host bridge and makes this side's own calls on it.
 * handle_rpc splits incoming packets: replies go to calls_, and requests go to handle_request.
 * File commands are audited and run through serve_audited. Each one waits for the user's
 * permission and for the request before it, through the served_ chain, then runs on the executor,
 * and its outcome goes back through the audit request. request_permission shares one consent
 * dialog among concurrent callers through consent_. It records a request and a grant or deny under
 * a fresh event group for each caller.
 */
#include "plugins/file_transfer/src/callback_handler.h"

#include "pelk/escape.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/dir_listing.h"
#include "plugins/file_transfer/src/file_commands.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <atomic>
#include <utility>

namespace ft_file {

namespace {

const pelk::logger server_log("ft_file");
const pelk::logger response_log("rpc_resp_send");

const char* const consent_topic = "file-transfer-audit-level";

// Turns a settled future into an outcome; any exception that is not a pelk::exception becomes a
// default pelk::exception.
ft_audit::outcome outcome_of(const pelk::fut_arg<veskjson::element>& future) {
    try {
        return future.get();
    } catch (const pelk::exception& e) {
        return e;
    } catch (...) {
        return pelk::exception();
    }
}

// An already settled future, so callers can return a decision that needs no dialog in the same
// type as one that does.
pelk::fut<bool> ready(bool value) {
    pelk::fut<bool> f;
    f.set_value(value);
    return f;
}

// Empty when the key is missing or its value is not a string, so a malformed argument compares
// unequal to every expected action.
std::string string_member(const veskjson::element& args, const char* key) {
    const veskjson::element* member = args.find(key);
    std::string text;
    return member && member->get_string(text) ? text : std::string();
}

} // namespace

// The reply's error text comes before the value: an empty text means success, and anything else is
// thrown. For example, an error of "na" throws "remote error: na". A local call failure is
// rethrown as it is.
veskjson::element decode_rpc_result(const std::variant<netbuf, pelk::exception>& call) {
    if (const auto* failure = std::get_if<pelk::exception>(&call)) throw *failure;
    netbuf rest = std::get<netbuf>(call);
    std::string error;
    pelk::netbuf_pop_string(rest, error);
    if (!error.empty()) throw pelk::exception("remote error: " + error);
    veskjson::element result;
    result.pop(rest, false);
    return result;
}

// For example, granted true gives {"status": 200, "granted": 1}.
veskjson::element permission_result(bool granted) {
    veskjson::element result = status_ok();
    result.get_or_create("granted").set_int() = granted ? 1 : 0;
    return result;
}

veskjson::element status_ok() {
    veskjson::element result;
    result.get_or_create("status").set_int() = 200;
    return result;
}

// Every command needs "list"; "send_dest" needs "send" as well, and is refused before "list" is
// checked.
pelk::fut<bool> local_permission(ft_common::v4_ifc& bridge, const std::string& command) {
    if (command == "send_dest" && !bridge.has_permission("send")) return ready(false);
    return ready(bridge.has_permission("list"));
}

// The stored value that set_files_managed_remotely returns is not needed here.
void set_managed_remotely(ft_common::v4_ifc& bridge, bool granted) { (void)bridge.set_files_managed_remotely(granted); }

std::string new_blob_name() {
    // fetch_add returns the old value, so the first name is "blob_1"; being atomic, concurrent
    // callers get distinct numbers.
    static std::atomic<int32_t> blob_counter{0};
    return "blob_" + std::to_string(blob_counter.fetch_add(1) + 1);
}

callback_handler::callback_handler(pelk::refc_obj<ft_common::v4_ifc> bridge,
                                   pelk::refc_obj<ft_audit::audit_ifc> audit, pelk::scheduler pool)
    : bridge_(std::move(bridge)), audit_(std::move(audit)), executor_(pool) {
    // Already settled, so the first audited request has no predecessor to wait for.
    served_.set_value(true);
}

callback_handler::~callback_handler() = default;

pelk::fut<veskjson::element> callback_handler::remote_call(const std::string& command,
                                                           const veskjson::element& args) {
    // Fields are pushed in the reverse of the order the peer pops them: marker, then id, then
    // command, then args. add_call runs between the command and the marker, where the peer reads
    // the id.
    netbuf packet;
    args.push(packet);
    pelk::netbuf_push_string(packet, command);
    const pelk::fut<netbuf> call = calls_.add_call(packet);
    pelk::netbuf_push_cstring(packet, "req");

    pelk::fut<veskjson::element> answer;
    // Any failure, including a non-pelk exception, which leaves result as a default exception,
    // becomes the failure of answer instead of escaping the callback.
    pelk::when_settled<netbuf>(call, [answer](const pelk::fut_arg<netbuf>& settled) mutable {
        std::variant<netbuf, pelk::exception> result = pelk::exception();
        try {
            result = settled.get();
        } catch (const pelk::exception& e) {
            result = e;
        } catch (...) {
        }
        try {
            answer.set_value(decode_rpc_result(result));
        } catch (const pelk::exception& e) {
            (void)answer.set_exception(e);
        } catch (...) {
            (void)answer.set_exception(pelk::exception());
        }
    });
    send_rpc(packet);
    return answer;
}

// A packet whose marker is neither "res" nor "req" is dropped without an answer.
void callback_handler::handle_rpc(netbuf& packet) {
    std::string marker;
    pelk::netbuf_pop_string(packet, marker);
    if (marker == "res") {
        calls_.complete(packet);
    } else if (marker == "req") {
        unsigned long long id = 0;
        pelk::netbuf_pop_uint64(packet, id);
        handle_request(id, packet);
    }
}

// Mirrors decode_rpc_result: a value is followed by an empty error text, and a failure sends only
// its text.
void callback_handler::rpc_resp_send(uint64_t id, const ft_audit::outcome& result) {
    netbuf packet;
    if (const auto* value = std::get_if<veskjson::element>(&result)) {
        value->push(packet);
        pelk::netbuf_push_cstring(packet, "");
    } else {
        std::string error = std::get<pelk::exception>(result).message();
        PELK_LOG_ARG(response_log, str, "error: %1%", error);
        // An empty error text would read as success on the decoding side, so it is replaced with a
        // non-empty one.
        if (error.empty()) error = "na";
        pelk::netbuf_push_string(packet, error);
    }
    pelk::netbuf_push_uint64(packet, id);
    pelk::netbuf_push_cstring(packet, "res");
    send_rpc(packet);
}

void callback_handler::send_audited_response(const pelk::refc_obj<ft_audit::audit_request>& request, uint64_t id,
                                             const ft_audit::outcome& result) {
    rpc_resp_send(id, request->finish(result));
}

void callback_handler::send_rpc(netbuf& packet) {
    ft::push_command(packet, "rpc");
    bridge_->send(packet);
}

// Requests served here run in arrival order. Each swaps its own future into served_ and waits on
// the one it replaced, together with its permission.
template <typename Body>
void callback_handler::serve_audited(uint64_t id, const std::string& command, const veskjson::element& args,
                                     const pelk::refc_obj<ft_audit::audit_request>& request, Body body,
                                     bool manager_open) {
    // Holds the handler alive until the chained callbacks have run.
    pelk::refc_obj<callback_handler> self(this);
    const pelk::fut<bool> granted = request_permission(command, false);
    pelk::fut<bool> previous, served;
    {
        pelk::scoped_lock hold(mutex_);
        previous = served_;
        served_ = served;
    }
    const auto result = pelk::pcall(
        executor_.get_scheduler(),
        [self, args, body](bool allowed, bool) { return body(*self->bridge_, args, allowed); }, granted, previous);
    pelk::when_settled<veskjson::element>(
        result, [self, request, id, manager_open, served](const pelk::fut_arg<veskjson::element>& settled) mutable {
            // Settled before the reply is sent, so the next request can start even if sending or
            // auditing throws.
            served.set_value(true);
            const ft_audit::outcome outcome = outcome_of(settled);
            self->send_audited_response(request, id, outcome);
            const auto* value = std::get_if<veskjson::element>(&outcome);
            // Only a list that returned a value, which is when the file manager counts as opened.
            if (manager_open && value) self->record_manager_open(*value);
        });
}

void callback_handler::handle_request(uint64_t id, netbuf& packet) {
    std::string command;
    veskjson::element args;
    try {
        pelk::netbuf_pop_string(packet, command);
        // A packet that fails to decode throws into the catch below, possibly with command or args
        // still empty.
        args.pop(packet, false);
        if (command == "send_dest") {
            auto request = audit_->create_request(command, args, true);
            // The file command gets the audit request's group, so the records it reports join the
            // audited request.
            args.get_or_create("event_group_id").set_string() = request->event_group_id();
            request->set_quiet();
            serve_audited(
                id, command, args, request,
                [](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
                    return file_command(bridge, "send_dest", a, granted, true);
                },
                false);
        } else if (command == "list") {
            auto request = audit_->create_request(command, args, true);
            serve_audited(
                id, command, args, request,
                [](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
                    return list_request(bridge, a, granted);
                },
                true);
        } else if (command == "mv" || command == "mkdir" || command == "rm") {
            auto request = audit_->create_request(command, args, true);
            serve_audited(
                id, command, args, request,
                [command](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
                    return file_command(bridge, command, a, granted, true);
                },
                false);
        } else if (command == "desktop_directory" || command == "drop_location") {
            auto request = audit_->create_request(command, args, true);
            serve_audited(
                id, command, args, request,
                [command](ft_common::v4_ifc& bridge, const veskjson::element& a, bool granted) {
                    return directory_info(bridge, command, a, granted);
                },
                false);
        } else if (command == "message.async") {
            // Forwarded to the host as is, with no audit request and no permission check.
            pelk::refc_obj<callback_handler> self(this);
            pelk::when_settled<veskjson::element>(
                bridge_->message(args, false, true),
                [self, id](const pelk::fut_arg<veskjson::element>& answer) {
                    self->rpc_resp_send(id, outcome_of(answer));
                });
        } else if (command == "permission") {
            const std::string action = string_member(args, "action");
            if (action == "request") {
                pelk::refc_obj<callback_handler> self(this);
                // Forced, so an explicit request can show the dialog again even when a decision is
                // remembered.
                pelk::when_settled<bool>(request_permission(command, true),
                                         [self, id](const pelk::fut_arg<bool>& granted) {
                                             ft_audit::outcome outcome = pelk::exception();
                                             try {
                                                 outcome = permission_result(granted.get());
                                             } catch (const pelk::exception& e) {
                                                 outcome = e;
                                             }
                                             self->rpc_resp_send(id, outcome);
                                         });
            } else if (action == "notify_changed") {
                // Only the exact string "true" counts as managed; a missing or other value counts
                // as not.
                bridge_->set_remote_files_managed_by_me(string_member(args, "permission") == "true");
                rpc_resp_send(id, status_ok());
            } else {
                throw pelk::exception("invalid `action` parameter for `permission` cmd");
            }
        } else {
            // Unknown commands take the same path as decoding failures and reply "unknown cmd".
            throw pelk::exception("");
        }
    } catch (...) {
        std::string text;
        try {
            throw;
        } catch (const pelk::exception& e) {
            text = e.message();
        } catch (...) {
        }
        PELK_LOG_ARG(server_log, str, "error running rpc: %1%", text);
        // The peer learns nothing of the cause.
        const pelk::exception unknown("unknown cmd");
        try {
            // create_request can throw, for example for args it cannot use. The fallback then
            // answers with status 500 without an audit record.
            send_audited_response(audit_->create_request(command, args, true), id, unknown);
        } catch (...) {
            veskjson::element answer;
            answer.get_or_create("status").set_int() = 500;
            answer.get_or_create("description").set_string() = unknown.message();
            rpc_resp_send(id, answer);
        }
    }
}

pelk::fut<bool> callback_handler::request_permission(const std::string& command, bool force) {
    // Refused without a request record, since sending is not allowed at all.
    if (command == "send_dest" && !bridge_->has_permission("send")) return ready(false);
    bool known = false;
    const bool remembered = bridge_->files_managed_remotely(&known);
    // A remembered decision is reused unless forced; force is set only by the "permission"
    // command.
    if (!force && known) return ready(remembered);

    // Each caller gets its own group, so one shared dialog still yields a request and a decision
    // record for every caller.
    const std::string group = ft_audit::new_event_group_id();
    report_permission(group, "request");
    pelk::fut<bool> decided;
    // Without list permission there is no dialog: refusal is stored and returned.
    // skip_permission_check stores and returns consent in the same way.
    if (!bridge_->has_permission("list")) {
        decided = ready(bridge_->set_files_managed_remotely(false));
    } else if (bridge_->skip_permission_check()) {
        decided = ready(bridge_->set_files_managed_remotely(true));
    } else {
        bool ask = false;
        {
            pelk::scoped_lock hold(mutex_);
            // A new dialog is shown only the first time, or when forced and the previous dialog
            // has been answered. Other callers join the pending consent_ future.
            if (!consent_asked_ || (force && !consent_.is_pending())) {
                consent_asked_ = true;
                consent_ = pelk::fut<bool>();
                ask = true;
            }
            decided = consent_;
        }
        if (ask) {
            pelk::refc_obj<callback_handler> self(this);
            // Without a link the dialog still comes, with the short text.
            pelk::when_settled<std::string>(bridge_->get_topic_link(consent_topic),
                                            [self, decided](const pelk::fut_arg<std::string>& link) {
                                                std::string text;
                                                try {
                                                    text = link.get();
                                                } catch (...) {
                                                }
                                                self->run_consent_dialog(text, decided);
                                            });
        }
    }
    pelk::refc_obj<callback_handler> self(this);
    // Runs inline once the decision settles, recording it under this caller's group and passing
    // granted through as the result.
    return pelk::pcall(
        pelk::inline_scheduler(),
        [self, group](bool granted) { return self->record_permission_decision(group, granted); }, decided);
}

void callback_handler::run_consent_dialog(const std::string& link, pelk::fut<bool> consent) {
    pelk::refc_obj<callback_handler> self(this);
    // A dialog that cannot be shown, or whose answer fails, is a refusal.
    auto decide = [self, consent](bool granted) mutable {
        (void)pelk::pcall(self->executor_.get_scheduler(), [self, consent, granted]() mutable {
            try {
                set_managed_remotely(*self->bridge_, granted);
            } catch (...) {
            }
            consent.set_value(granted);
        });
    };
    try {
        const bool client = bridge_->is_client();
        std::string text;
        // The longer text with the link is used only when owner_query returns 2 and a link was
        // found; otherwise the short text is used.
        if (audit_->owner_query() == 2 && !link.empty()) {
            text = bridge_->translate(
                client ? "[output=html]The operator would like to manage your files. All File Manager actions and "
                         "file transfer related metadata will be logged. <a _TC=\"link1\" href=\"%1%\">Learn more</a>"
                       : "[output=html]The client would like to manage your files. All File Manager actions and "
                         "file transfer related metadata will be logged. <a _TC=\"link1\" href=\"%1%\">Learn more</a>");
            (void)pelk::replace_all(text, "%1%", link);
        } else {
            text = bridge_->translate(client ? "[output=html]The operator would like to manage your files."
                                             : "[output=html]The client would like to manage your files.");
        }
        veskjson::element message;
        message.get_or_create("buttons").set_string() = "yes|no";
        auto& titles = message.get_or_create("titlesForButtons").set_object();
        titles["yes"].set_string() = bridge_->translate("Allow");
        titles["no"].set_string() = bridge_->translate("Deny");
        message.get_or_create("title").set_string() = bridge_->translate("[]Permissions");
        message.get_or_create("text").set_string() = text;
        pelk::when_settled<veskjson::element>(
            bridge_->message(message, false, ft::flags::close_messages_on_session_end.get()),
            [decide](const pelk::fut_arg<veskjson::element>& answer) mutable {
                bool granted = false;
                try {
                    // Only the "yes" action grants; any other answer, or a failed or malformed
                    // one, denies.
                    granted = answer.get().get_string_at("action") == "yes";
                } catch (...) {
                }
                decide(granted);
            });
    } catch (...) {
        // Any failure while building or showing the message, such as a throwing translate, is a
        // refusal.
        decide(false);
    }
}

// Returns granted unchanged so it becomes the value of request_permission's future.
bool callback_handler::record_permission_decision(const std::string& group, bool granted) {
    report_permission(group, granted ? "grant" : "deny");
    if (granted) bridge_->open_eventlog();
    return granted;
}

void callback_handler::record_manager_open(const veskjson::element& result) {
    int64_t status = 200;
    // A result with no status, or a non-integer one, keeps 200 and counts as a success.
    if (const veskjson::element* member = result.find("status")) (void)member->get_int(status);
    // Only the first successful list while the bridge's eventlog_opened flag is unset records the
    // open.
    if (status != 200 || bridge_->eventlog_opened()) return;
    bridge_->set_eventlog_opened();
    if (ft::flags::open_eventlog_on_first_open.get()) bridge_->open_eventlog();
    ft_audit::report(*audit_, ft_audit::kind_event,
                     {{"type", "manager"}, {"state", "open"}, {"origin", peer()}, {"target", who()}});
}

// The shared group ties a "request" record to the "grant" or "deny" that follows it.
void callback_handler::report_permission(const std::string& group, const char* state) {
    ft_audit::report(*audit_, ft_audit::kind_record,
                     {{"event_group_id", group},
                      {"type", "permission"},
                      {"state", state},
                      {"source", ""},
                      {"origin", peer()},
                      {"target", who()}});
}

// who names this side and peer names the other one, so the two always return opposite roles.
const char* callback_handler::who() const { return bridge_->is_client() ? "client" : "desk"; }
const char* callback_handler::peer() const { return bridge_->is_client() ? "desk" : "client"; }

} // namespace ft_file
