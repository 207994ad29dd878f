/*
 * Keeps the current logind query hooks behind a mutex. Each member falls back to a default that
 * knows no session, no owner and no active session.
 */
#include "KAVU_daemon/logind.h"


#include <mutex>

namespace daemon_impl::detail {

namespace {

std::string no_session(pid_t) { return ""; }
bool no_owner(const std::string&, uid_t&) { return false; }
std::string no_active_session() { return ""; }

std::mutex queries_mutex;
// Callers receive a copy of these pointers, so a later set does not change a copy already taken.
logind_queries current{&no_session, &no_owner, &no_active_session};  // guarded by queries_mutex

} // namespace

void set_logind_queries(const logind_queries& queries) {
    std::lock_guard<std::mutex> lock(queries_mutex);
    // Each member is replaced on its own; a null restores only that member's default.
    current.session_of_pid = queries.session_of_pid ? queries.session_of_pid : &no_session;
    current.session_owner = queries.session_owner ? queries.session_owner : &no_owner;
    current.active_seat0_session = queries.active_seat0_session ? queries.active_seat0_session : &no_active_session;
}

logind_queries get_logind_queries() {
    std::lock_guard<std::mutex> lock(queries_mutex);
    return current;
}

} // namespace daemon_impl::detail
