#pragma once
// The start of an outgoing transfer of the given paths.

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

// The new transfer's number as text. Sending is not built yet: this throws
// error_in("start_send_transfer").
std::string start_send_transfer(const pelk::refc_obj<transfer_session>& session, int32_t type,
                                const std::vector<std::string>& paths, const std::string& a, bool b,
                                const std::string& c, const std::string& d);

// Starts the send the channel asked for. Sending is not built yet: this
// throws error_in("start_send").
void start_send(const pelk::refc_obj<transfer_session>& session, const send_request& request);

} // namespace ft
