#pragma once
// Turns one streaming request on a desktop socket into a running stream
// runner: the policy, the local monitors for the peer, the announcement, the
// runner with its initial settings and options, and the host's event.

#include <map>
#include <string>

namespace desktop {

class desktop_socket;

// False when streaming is refused or the socket already streams; a failure
// after the announcement propagates (what was done stays done).
bool start_streaming(desktop_socket& socket, const std::map<std::string, std::string>& options);

// Makes the sockets start streams through start_streaming.
void install_stream_service();

} // namespace desktop
