#include "KAVU_daemon/trusted_file.h"

#include "KAVU_daemon/fd_holder.h"
#include "KAVU_daemon/regular_file.h"
#include "pelk/logger.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <limits>
#include <sys/stat.h>

#include <vector>

namespace daemon_impl {

namespace {

const pelk::logger lg("installer");

bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The components of an absolute path, without empty ones and "."; false for
// a relative path or one that holds "..".
bool split_absolute(const std::string& path, std::vector<std::string>& parts) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

enum class walk { ok, missing, refused };

// Opens the folder made of the first count components, from "/" down, each
// folder root-only and none a link. missing: a component below root-only
// folders is absent or no folder.
fd_holder open_trusted_folder(const std::vector<std::string>& parts, size_t count, walk& result) {
    struct stat st {};
    result = walk::refused;
    fd_holder dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &st) != 0 || !root_only(st)) return {};
    for (size_t i = 0; i < count; ++i) {
        fd_holder next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Seen from a root-only folder: a link breaks the rule, a file
            // or nothing in its place holds no match.
            if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) result = walk::missing;
            } else if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
                result = walk::missing;
            }
            return {};
        }
        if (::fstat(next.get(), &st) != 0 || !root_only(st)) return {};
        dir = std::move(next);
    }
    result = walk::ok;
    return dir;
}

// Opens the file component by component; empty when any step breaks the rule.
fd_holder open_trusted(const std::string& path, struct stat& st) {
    std::vector<std::string> parts;
    if (!split_absolute(path, parts) || parts.empty()) return {};
    walk result = walk::refused;
    const fd_holder dir = open_trusted_folder(parts, parts.size() - 1, result);
    if (!dir) return {};
    open_failure why = open_failure::none;
    fd_holder fd = open_regular(dir.get(), parts.back(), false, std::numeric_limits<size_t>::max(), st, why);
    if (!fd || !root_only(st)) return {};
    return fd;
}

// glob looks at folders through these alone while a listing runs on this
// thread: a folder off the rule fails the listing instead of being read.
thread_local bool listing_refused = false;

bool folder_for_glob(const char* path, size_t drop, fd_holder& dir) {
    std::vector<std::string> parts;
    walk result = walk::refused;
    if (split_absolute(path, parts) && parts.size() >= drop)
        dir = open_trusted_folder(parts, parts.size() - drop, result);
    if (result == walk::ok) return true;
    if (result == walk::refused) {
        if (!listing_refused) PELK_LOG_ARG(lg, str, "not from a root-only source: %1%", std::string(path));
        listing_refused = true;
    }
    errno = result == walk::missing ? ENOENT : EACCES;
    return false;
}

void* glob_opendir(const char* path) {
    fd_holder dir;
    if (!folder_for_glob(path, 0, dir)) return nullptr;
    DIR* d = ::fdopendir(dir.get());
    if (d) dir.release();
    return d;
}

struct dirent* glob_readdir(void* d) { return ::readdir(static_cast<DIR*>(d)); }
void glob_closedir(void* d) { ::closedir(static_cast<DIR*>(d)); }

// No link is followed, so a link never passes for a folder.
int glob_lstat(const char* path, struct stat* st) {
    std::vector<std::string> parts;
    if (!split_absolute(path, parts) || parts.empty()) {
        fd_holder dir;
        return folder_for_glob(path, 0, dir) ? ::fstat(dir.get(), st) : -1;
    }
    fd_holder dir;
    if (!folder_for_glob(path, 1, dir)) return -1;
    return ::fstatat(dir.get(), parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW);
}

} // namespace

bool read_trusted_file(const std::string& path, size_t limit, netbuf& out, bool& executable) {
    struct stat st {};
    const fd_holder fd = open_trusted(path, st);
    if (!fd) {
        PELK_LOG_ARG(lg, str, "not from a root-only source: %1%", path);
        return false;
    }
    try {
        out = read_to_end(fd.get(), limit, static_cast<size_t>(st.st_size));
    } catch (...) {
        return false;
    }
    executable = (st.st_mode & 0111) != 0;
    return true;
}

bool is_trusted_file(const std::string& path) {
    struct stat st {};
    return static_cast<bool>(open_trusted(path, st));
}

bool list_trusted(const std::string& pattern, std::vector<std::string>& out) {
    listing_refused = false;
    glob_t g{};
    g.gl_opendir = &glob_opendir;
    g.gl_readdir = &glob_readdir;
    g.gl_closedir = &glob_closedir;
    g.gl_lstat = &glob_lstat;
    g.gl_stat = &glob_lstat;
    const bool found = ::glob(pattern.c_str(), GLOB_ALTDIRFUNC, nullptr, &g) == 0;
    const bool refused = listing_refused;
    listing_refused = false;
    if (found && !refused) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string name = g.gl_pathv[i];
            if (name != "." && name != "..") out.push_back(name);
        }
    }
    ::globfree(&g);
    return !refused;
}

} // namespace daemon_impl
