#pragma once
// Ids that may become part of a file name: package, instance, command.

#include <string>

namespace daemon_client {

// Not empty; only ASCII letters, digits, "-", "." and "_"; no ".."; no
// trailing "." and no reserved device name in any case.
bool is_safe_id(const std::string& id);
// Pops a string field; one that is not a safe id raises "unsafe id".
std::string pop_safe_id(std::string& packet);

} // namespace daemon_client

namespace daemon_impl {
using daemon_client::is_safe_id;
} // namespace daemon_impl
