#pragma once
// The service side of the command protocol.

#include "KAVU_daemon/ifc.h"

#include <string>

namespace daemon_client {

// Decodes one request, calls impl and returns the reply; fd is the
// connection (0 when none).
std::string dispatch_command(int fd, std::string& request, ifc* impl);
// The caller's identity from the socket's peer credentials and logind.
// Throws "cannot get pid from pipe".
void read_pipe_info(pipe_info& out, int fd);

} // namespace daemon_client

namespace daemon_impl {
inline std::string serve_request(int fd, std::string& request, daemon_client::ifc* service) {
    return daemon_client::dispatch_command(fd, request, service);
}
} // namespace daemon_impl
