#pragma once
// The client side of the command protocol: one connection per call.

#include "KAVU_daemon/ifc.h"

#include <string>

namespace daemon_client {

// The process-wide client proxy (or the one a test installed).
ifc* get_ifc();
// Sends the request, pops the reply's error text and throws it when not
// empty; returns the rest of the reply.
std::string call_daemon(const std::string& request);
// "" when the service is compatible, else what does not match.
std::string check_version(ifc* service, std::string* runtime);
// The protocol list this client announces.
std::string client_protocols();

namespace detail {
// Null restores the client proxy.
void set_ifc(ifc* replacement);
} // namespace detail

} // namespace daemon_client
