#pragma once
// Reading a file whose bytes no one but root can have chosen, and listing
// folders no one but root can have filled: the file or folder and every
// folder from "/" down to it belong to root and are not writable by group or
// others, and no component is a symbolic link.

#include "pelk/netbuf.h"

#include <cstddef>
#include <string>
#include <vector>

namespace daemon_impl {

// False when the path is not absolute, holds "..", fails the rule above, is
// not a regular file or is larger than limit. executable: any execute bit.
bool read_trusted_file(const std::string& path, size_t limit, netbuf& out, bool& executable);
// The same walk without reading: an existing regular file under the rule.
bool is_trusted_file(const std::string& path);
// The matches of a glob pattern, each folder looked at under the rule above.
// False, with nothing listed from there on, when a folder the pattern leads
// to breaks it; a folder missing below root-only ones matches nothing.
bool list_trusted(const std::string& pattern, std::vector<std::string>& out);

} // namespace daemon_impl
