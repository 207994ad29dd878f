#pragma once
// What a desktop socket asks of the pieces that drive its streams and its
// privileged features: starting a stream, creating a view, restart-and-resume
// and administrative mode, and the user's answer to a sharing request. Each
// is set once, before sockets exist; an unset one does nothing (creating a
// view fails).

#include "pelk/fut.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "plugins/desktop/src/sink.h"

#include <functional>
#include <map>
#include <string>

namespace desktop {

class desktop_socket;
class kavu_transport_rec_rev;

struct socket_services {
    std::function<void(desktop_socket&, const std::map<std::string, std::string>& options)> start_streaming;
    std::function<void(desktop_socket&)> enable_restart;
    std::function<void(desktop_socket&)> disable_restart;
    // The rest of the "admin_pwd" packet: the credentials.
    std::function<void(desktop_socket&, netbuf& credentials)> admin_mode;
    // Runs on the socket's executor; answer is the host dialog's.
    std::function<void(desktop_socket&, const pelk::fut<veskjson::element>& answer, const std::string& request)>
        streaming_request_answer;
    std::function<pelk::refc_obj<sink>(desktop_socket&, const pelk::refc_obj<kavu_transport_rec_rev>& transport)>
        create_view_runner;
};

// Process-wide.
socket_services& services();

} // namespace desktop
