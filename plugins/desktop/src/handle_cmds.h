#pragma once
// Acts on one command of the peer plug-in: a packet whose last field is the
// command's name.

#include "pelk/netbuf.h"

namespace desktop {

class desktop_socket;

// Throws when the packet is too short for a field without a default, or a
// runner the command needs is missing.
void handle_cmds(desktop_socket& socket, netbuf& packet);

} // namespace desktop
