#include "KAVU_daemon/trusted_file.h"

#include "pelk/logger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace daemon_impl {

namespace {

const pelk::logger lg("installer");

class fd_holder {
public:
    explicit fd_holder(int fd) : fd_(fd) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() {
        if (fd_ != -1) ::close(fd_);
    }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Opens the file component by component; -1 when any step breaks the rule.
int open_trusted(const std::string& path, struct stat& st) {
    if (path.empty() || path[0] != '/') return -1;
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") return -1;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    if (parts.empty()) return -1;
    fd_holder dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() == -1 || ::fstat(dir.get(), &st) != 0 || !root_only(st)) return -1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dir.reset(next);
        if (next == -1 || ::fstat(next, &st) != 0 || !root_only(st)) return -1;
    }
    // O_NONBLOCK: a planted FIFO must not hold the daemon up.
    const int fd = ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool read_trusted_file(const std::string& path, size_t limit, netbuf& out, bool& executable) {
    struct stat st {};
    fd_holder fd(open_trusted(path, st));
    if (fd.get() == -1) {
        PELK_LOG_ARG(lg, str, "not from a root-only source: %1%", path);
        return false;
    }
    netbuf content;
    std::vector<char> buffer(65536);
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > limit) return false;
        content.append_bytes(buffer.data(), static_cast<int32_t>(n));
    }
    executable = (st.st_mode & 0111) != 0;
    out = std::move(content);
    return true;
}

bool is_trusted_file(const std::string& path) {
    struct stat st {};
    fd_holder fd(open_trusted(path, st));
    return fd.get() != -1;
}

} // namespace daemon_impl
