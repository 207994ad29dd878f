#pragma once
// The start of an outgoing transfer of the given paths.

#include "pelk/refc.h"

#include <string>
#include <vector>

namespace ft {

class transfer_session;

// The new transfer's number as text. Sending is not built yet: this throws
// error_in("start_send_transfer").
std::string start_send_transfer(const pelk::refc_obj<transfer_session>& session, int32_t type,
                                const std::vector<std::string>& paths, const std::string& a, bool b,
                                const std::string& c, const std::string& d);

} // namespace ft
