#pragma once
// The logind queries the daemon asks about callers and sessions. The
// service's session layer installs its own; until then, and in tests, these
// hooks answer. No answer ever comes from a caller's environment.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace daemon_impl::detail {

struct logind_queries {
    // The login session of a process; "" when it has none.
    std::string (*session_of_pid)(pid_t pid) = nullptr;
    // The uid owning a session; false when unknown.
    bool (*session_owner)(const std::string& session, uid_t& owner) = nullptr;
    // The active session of seat0; "" when none.
    std::string (*active_seat0_session)() = nullptr;
};

// Null members restore the defaults, which know no sessions.
void set_logind_queries(const logind_queries& queries);
logind_queries get_logind_queries();

} // namespace daemon_impl::detail
