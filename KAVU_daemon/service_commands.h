#pragma once
// The service's short commands: check, delete_instance and version, and
// the sessions folder that holds the instance records.

#include <cstdint>
#include <string>

namespace daemon_impl {

// The running executable's folder + "/sessions", computed once.
std::string sessions_dir();

// Throws "unsafe id" (370).
bool service_check(const std::string& package_id);
// Removes the instance's record file; throws "unsafe id" (684) or "instance
// does not exist" (689).
void service_delete_instance(const std::string& instance_id);
// Returns the protocol list.
std::string service_version(int64_t& version, std::string& info, std::string* runtime);

namespace detail {
// Replaces the sessions folder; empty restores the executable's.
void set_sessions_dir(const std::string& dir);
} // namespace detail

} // namespace daemon_impl
