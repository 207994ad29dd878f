#pragma once
// The sharing side of one desktop stream: an in-process encoder over the
// installed desktop driver, its settings published on the stream's own state
// node, steered through the socket's ioctls and the node's GUI requests, and
// a watcher that locks the local session when the host's link goes down.

#include "pelk/refc.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/sink.h"

#include <string>
#include <vector>

namespace desktop {

class socket_session;

pelk::refc_obj<sink> create_stream_runner(socket_session& session,
                                          const pelk::refc_obj<kavu_transport>& transport);

// Stream runners alive in the process.
int32_t live_stream_runners();

// The program that locks the session; "/bin/loginctl" unless a test swapped
// it. Returns the one before.
std::string set_lock_program(const std::string& path);
// The arguments the lock runs with: "lock-session" and, when asked and set,
// $XDG_SESSION_ID.
std::vector<std::string> lock_arguments(bool add_session_id);
// True when the locking program exited with 0; every failure is logged.
bool lock_computer(bool add_session_id);

} // namespace desktop
