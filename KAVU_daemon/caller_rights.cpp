/*
 * Checks each request against the caller's uid and login session. A refusal logs the uid and the
 * reason, then throws "caller not allowed" with the caller's line mark.
 */
#include "KAVU_daemon/caller_rights.h"

#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/package_process.h"
#include "pelk/logger.h"

namespace daemon_impl {

namespace {

const pelk::logger lg("daemon_service");

[[noreturn]] void refuse(const pipe_info& caller, const char* what, int line) {
    log_args(lg, "refused uid %1%: %2%", std::to_string(caller.uid), what);
    throw daemon_client::make_error("caller not allowed", line);
}

} // namespace

bool is_root_caller(const pipe_info& caller) { return caller.fd == 0 || caller.uid == 0; }

void require_session_right(const pipe_info& caller, const std::string& session, int line) {
    if (is_root_caller(caller)) return;
    // A non-root caller outside any login session is refused whatever it asks for.
    if (caller.session.empty()) refuse(caller, "no session", line);
    if (session.empty() || session == "console") {
        // Asked at this moment: a user who has switched away no longer owns the console.
        if (caller.session != detail::get_logind_queries().active_seat0_session())
            refuse(caller, "not the console session", line);
        return;
    }
    // A named session must be the caller's own. For example, a caller in session 4 asking for
    // session 5 is refused.
    if (session != caller.session) refuse(caller, "another session", line);
}

void require_instance_owner(const pipe_info& caller, const std::string& record_path, int line) {
    if (is_root_caller(caller)) return;
    if (read_instance_owner(record_path) != caller.uid) refuse(caller, "not the owner", line);
}

} // namespace daemon_impl
