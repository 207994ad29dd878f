#pragma once
// Reading a file whose bytes no one but root can have chosen: the file and
// every folder from "/" down to it belong to root and are not writable by
// group or others, and no component is a symbolic link.

#include "pelk/netbuf.h"

#include <cstddef>
#include <string>

namespace daemon_impl {

// False when the path is not absolute, holds "..", fails the rule above, is
// not a regular file or is larger than limit. executable: any execute bit.
bool read_trusted_file(const std::string& path, size_t limit, netbuf& out, bool& executable);
// The same walk without reading: an existing regular file under the rule.
bool is_trusted_file(const std::string& path);

} // namespace daemon_impl
