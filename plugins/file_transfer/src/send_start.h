#pragma once
// The start of an outgoing transfer of the given paths.

#include "pelk/exception.h"
#include "pelk/refc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ft {

class transfer_session;

// Transfer types.
inline constexpr int32_t transfer_simple = 0;
inline constexpr int32_t transfer_sync = 1;
inline constexpr int32_t transfer_manager = 2;

// What the channel asks of a new send: the file-selection dialog (select),
// or the paths as given.
struct send_request {
    bool select = false;
    int32_t type = transfer_simple;
    std::vector<std::string> paths;
};

// A send the peer started, refused before anything was made for it: all
// the session's places for such sends are taken. Its text is the peer's.
class peer_send_refused : public pelk::exception {
public:
    peer_send_refused() : pelk::exception("too many transfers running") {}
};

// Creates and starts a sending transfer of the paths; its number as text, ""
// when nothing was started (no path could be added, or no host session).
// Empty paths are left out. Throws peer_send_refused for a send the peer
// started (remote_initiated) past the session's bound.
std::string start_send_transfer(const pelk::refc_obj<transfer_session>& session, int32_t type,
                                const std::vector<std::string>& paths, const std::string& destination,
                                bool remote_initiated, const std::string& group, const std::string& request_key);

// Starts the send the channel asked for, on a thread of its own (the file
// selection blocks); with sending disabled the user is told so instead.
void start_send(const pelk::refc_obj<transfer_session>& session, const send_request& request);

} // namespace ft
