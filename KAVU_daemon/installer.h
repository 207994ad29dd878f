#pragma once
// The package installer: loads and verifies a package in memory, then
// writes its files into the package folder, runs its set-up commands as root
// and writes the installed manifest last.

#include "KAVU_daemon/regular_file.h"
#include "pelk/json.h"
#include "pelk/refc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace daemon_impl {

// Per file and for the whole package.
inline constexpr size_t package_size_limit = 52428800;

class package_installer : public pelk::refc_obj_class {
public:
    virtual bool is_installed() = 0;
    // Returns when the package is installed afterwards or already was.
    virtual void write() = 0;
    virtual std::string folder() = 0;
    virtual std::string id() = 0;
    // Throws "not installed" (394) before an id is known.
    virtual void remove() = 0;
};

// Reads, verifies and holds every file of the package; nothing is written.
// manifest_fd: the manifest already opened (for its caller's rights), or -1
// to open it by its path. caller: the rights package files with a hash are
// opened with, null for the service's own.
pelk::refc_obj<package_installer> load_package(const std::string& manifest_path, int manifest_fd = -1,
                                               const fs_rights* caller = nullptr);

// One "files" entry as the manifest states it (a plain string is "src").
struct file_entry {
    std::string src;
    std::string dst;
    std::string hash;
};
// The entries in order. An empty "src" throws "file is missing" (232); a
// destination folder (given, or derived from "src") holding ".." or starting
// with "/", or a last "src" component that names no file ("", "." or ".."),
// throws "invalid destination" (240).
std::vector<file_entry> file_entries(const veskjson::element& manifest);
// The folder of the manifest path moved by "files_source_prepend".
std::string source_folder(const std::string& manifest_path, const veskjson::element& manifest);
// The set-up commands' time-out in seconds.
int64_t setup_timeout_s();

namespace detail {
// Tests: called with each package file's path just before it is read.
void set_package_read_hook(void (*hook)(const std::string& path));
} // namespace detail

} // namespace daemon_impl
