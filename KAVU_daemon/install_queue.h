#pragma once
// The install command. Under the update flag every package is written once,
// one at a time, on a queue of its own while the command waits at most 20 s
// and otherwise answers "#wait_queued", so the client asks again and the
// service is never held for a whole installation.

#include "KAVU_daemon/ifc.h"
#include "KAVU_daemon/installer.h"
#include "pelk/refc.h"

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>

namespace daemon_impl {

// was_missing: the package was not installed when the request began.
// caller: who asks (null or root: the service's own rights). Reads the
// caller's files on the calling thread. Throws "package path is invalid"
// (487), "daemon file missing or too big" (90) or the installer's error.
std::string install_package(const std::string& path, bool& was_missing, const pipe_info* caller = nullptr);

// The configured pause ("launch\daemon_install_delay", seconds, at most 180)
// before a package is written.
void install_delay();

// The id of a queued installation of path once it is done; "" when none.
std::string install_queue_find(const std::string& path, bool& was_missing);
// Queues the installer (unless installed) and waits for it; the lines of
// its writing are charged to the uid that queued it.
std::string install_queue_add(const std::string& path, pelk::refc_obj<package_installer> installer,
                              bool& was_missing, uid_t queued_by = 0);

// Copies the named files from source to target (created when missing);
// nothing when both are one folder.
void copy_daemon_files(const std::string& source, const std::string& target, const std::set<std::string>& names,
                       bool delete_before_copy);

inline constexpr int64_t install_removal_ms = 100;

namespace detail {
// Tests: the wait for a queued item (20 s) and the length of one second of
// the install pause (1000 ms).
void set_install_wait_ms(int64_t ms);
void set_install_second_ms(int64_t ms);
} // namespace detail

} // namespace daemon_impl
