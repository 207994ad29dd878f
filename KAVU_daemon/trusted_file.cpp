#include "KAVU_daemon/trusted_file.h"

#include "KAVU_daemon/fd_holder.h"
#include "KAVU_daemon/regular_file.h"
#include "pelk/logger.h"

#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

#include <vector>

namespace daemon_impl {

namespace {

const pelk::logger lg("installer");

bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Opens the file component by component; empty when any step breaks the rule.
fd_holder open_trusted(const std::string& path, struct stat& st) {
    if (path.empty() || path[0] != '/') return {};
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") return {};
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    if (parts.empty()) return {};
    fd_holder dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &st) != 0 || !root_only(st)) return {};
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir.reset(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || ::fstat(dir.get(), &st) != 0 || !root_only(st)) return {};
    }
    open_failure why = open_failure::none;
    fd_holder fd = open_regular(dir.get(), parts.back(), false, std::numeric_limits<size_t>::max(), st, why);
    if (!fd || !root_only(st)) return {};
    return fd;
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

} // namespace daemon_impl
