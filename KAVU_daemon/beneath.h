#pragma once
// Writing a package's files below its folder by the names the package
// chose. Every folder on the way is made and opened through the descriptor
// of the one above it, and a link in any place is refused: whatever is
// planted in the tree, nothing is written outside the folder.

#include "KAVU_daemon/fd_holder.h"
#include "pelk/netbuf.h"

#include <string>

namespace daemon_impl {

// The folder itself; a link in its place is refused. Throws.
fd_holder open_folder(const std::string& path);
// The folder name below dir, missing folders made (mode 0755). Empty and "."
// components are skipped; an absolute name, ".." or a link fails. Throws
// errno_error("create_directory_tree", ...).
fd_holder make_folders_beneath(int dir, const std::string& name);
// Creates the file name (one component) in dir with content, never through a
// link and never over anything: false when something is there already.
// executable: execute bits wherever read bits are. Throws on other failures.
bool create_file_beneath(int dir, const std::string& name, const netbuf& content, bool executable);

} // namespace daemon_impl
