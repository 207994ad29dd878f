#pragma once
// A command entry of a package manifest: program, arguments, predefined
// environment and the caller's allow-list.

#include "pelk/json.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace daemon_impl {

struct allowed_options {
    bool present = false;
    std::set<std::string> names;
};

// False only when "binary" is missing, not a string or empty; then nothing
// else is read.
bool read_command_entry(const veskjson::element& entry, std::map<std::string, std::string>& environment,
                        std::string& binary, std::vector<std::string>& arguments, allowed_options& allow);

} // namespace daemon_impl
