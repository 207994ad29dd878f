#pragma once
// What a caller other than root may ask of the service: programs only in its
// own login session, the console's only while its session is the active one
// of seat0, and deleting only the instances it created.

#include "KAVU_daemon/ifc.h"

#include <string>

namespace daemon_impl {

// The caller is root, or the request came over no connection.
bool is_root_caller(const pipe_info& caller);
// session "" or "console" stands for the console. Throws "caller not
// allowed" with the given line mark.
void require_session_right(const pipe_info& caller, const std::string& session, int line);
// The record's owner must be the caller. Throws as above.
void require_instance_owner(const pipe_info& caller, const std::string& record_path, int line);

} // namespace daemon_impl
