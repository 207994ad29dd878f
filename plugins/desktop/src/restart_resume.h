#pragma once
// Restart-and-resume (the session outlives a restart of this computer
// through the root service and the host's daemon package) and
// administrative mode (the service installed with the operator's
// credentials, then the stream restarted), as chains of tasks on the
// socket's executor.

namespace plugin {
class state;
}

namespace desktop {

class desktop_socket;

// Makes the sockets' restart and admin requests run the chains below.
void install_restart_services();

// The enable request: step 1 on the executor when restart is allowed.
void enable_restart(desktop_socket& socket);
// The disable request: disables without telling the peer.
void disable_restart(desktop_socket& socket);
// The host changed the session root's "restart_enabled" (on the host's
// thread): an integer 0 disables and tells the peer.
void restart_enabled_notified(desktop_socket& socket, const plugin::state& root);

} // namespace desktop
