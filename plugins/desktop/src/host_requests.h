#pragma once
// The host's named requests on a desktop connection are answered by
// desktop_socket::options_state_callback::handle; what else they share.

#include "pelk/json.h"

#include <string>

namespace desktop {

class desktop_socket;

struct admin_credentials {
    std::string user, password, domain;
};

// Leading backslashes go; without a domain "user@domain" or "domain\user"
// give one, else ".".
admin_credentials normalise_credentials(std::string user, std::string password, std::string domain);

// The local user's answer to the peer's request to view: "continue" shares
// with the rest of the map, "cancel" says so, no answer shares with control.
void handle_streaming_request_response(desktop_socket& socket, const veskjson::element& answer);

// Points the sockets' services at the real streams and views.
void install_session_services();

} // namespace desktop
