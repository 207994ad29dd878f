#pragma once
// The installed manifest of a package: a copy, in the daemon's own canonical
// form, written last into the package folder. Its presence marks the package
// installed; the service reads command entries from it.

#include "pelk/json.h"

#include <string>

namespace daemon_impl {

inline constexpr const char* package_manifest_name = "kavu_daemon.json";

std::string package_manifest_path(const std::string& id);
// A safe id whose installed manifest is a regular file.
bool package_manifest_present(const std::string& id);
// Any failure leaves out unchanged, silently.
void read_package_manifest(const std::string& id, veskjson::element& out);
// Returns the package folder.
std::string write_package_manifest(const std::string& id, const veskjson::element& manifest);
// The entry "commands.<command_id>"; null for an unsafe command id or one
// holding ".", and when there is none.
veskjson::element package_command(const std::string& package_id, const std::string& command_id);

} // namespace daemon_impl
