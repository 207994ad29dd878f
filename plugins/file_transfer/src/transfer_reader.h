#pragma once
// The reader of transfer packets: every packet the peer sends is offered here
// first; what it refuses is a channel command.

#include "pelk/netbuf.h"
#include "pelk/refc.h"

namespace ft {

class transfer_session;

// Handles the packet, or throws the codec's pelk::exception when it is no
// transfer packet (its type or wire id cannot be popped). A start creates the
// receiving transfer; other packets go to their transfer, and those of no
// transfer are answered with reason 1 (a reason 1 itself never is).
void read_transfer_packet(const pelk::refc_obj<transfer_session>& session, netbuf& packet);

} // namespace ft
