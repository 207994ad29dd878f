#pragma once
// Opening files for reading on a caller's behalf. Nothing but a regular file
// is ever opened (a FIFO would hold the reader for good, a device may act on
// being opened), no open or read waits, and every byte read comes from the
// one file that was checked.

#include "KAVU_daemon/fd_holder.h"
#include "pelk/netbuf.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

enum class open_failure {
    none,
    missing,      // nothing found, or not reachable with these rights
    not_regular,  // a folder, link (when not followed), FIFO, device or socket
    too_big,      // larger than the limit already
    unreadable,   // a regular file these rights cannot open for reading
};

// name relative to dir (AT_FDCWD: a path); follow_link: whether a link as
// the last component is followed. st: the status of the descriptor returned
// (of what was found, on failure). An empty holder
// and why on failure.
fd_holder open_regular(int dir, const std::string& name, bool follow_link, size_t limit, struct stat& st,
                       open_failure& why);

// File-system rights of a caller (from its socket's credentials).
struct fs_rights {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// open_regular of a path with the caller's rights instead of the service's:
// what the caller could not open itself stays closed to it, whatever
// capability or uid the service holds. The caller's ids are taken whole on a
// helper thread of its own that ends with the open, so no other thread ever
// runs with them, nor that thread with the service's again. The process is
// not dumpable while any such thread exists; the flag the service set comes
// back once the last one is gone.
fd_holder open_regular_as(const fs_rights& rights, const std::string& path, size_t limit, struct stat& st,
                          open_failure& why);

// Reads to the end (limit SIZE_MAX: none); size_hint, the size fstat gave,
// sizes the reads. More than limit bytes throws error_in("file_get"); a
// failed read, one that would wait included, throws its errno error.
netbuf read_to_end(int fd, size_t limit, size_t size_hint = 0);

namespace detail {
// Tests: runs on each helper thread once it holds the caller's rights.
void set_caller_rights_hook(void (*hook)());
} // namespace detail

} // namespace daemon_impl
