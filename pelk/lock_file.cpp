#include "pelk/lock_file.h"

#include "pelk/global_lock.h"
#include "pelk/path_access.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk {

namespace {

// Paths locked by any lock_file of this process; guarded by global_lock.
std::set<std::string>& held_paths() {
    static std::set<std::string>* paths = new std::set<std::string>;
    return *paths;
}

std::atomic<detail::lock_file_open_hook> open_hook{nullptr};

// A contender may lock a file just unlinked by the last holder; after
// locking, the descriptor must still be the file the path names.
constexpr int attempts = 5;

int try_lock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) return -1;
    if (auto hook = open_hook.load()) hook(path);
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    struct flock request = query;
    if (::fcntl(fd, F_GETLK, &query) != 0 || ::fcntl(fd, F_SETLK, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool names_same_file(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

lock_file::lock_file(const std::string& path) : path_(path) {
    notify_path_access(path_, access_modify);
    global_lock_guard guard;
    std::set<std::string>& held = held_paths();
    if (held.count(path_)) return;
    for (int i = 0; i < attempts; ++i) {
        const int fd = try_lock(path_);
        if (fd < 0) return;
        if (names_same_file(fd, path_)) {
            fd_ = fd;
            held.insert(path_);
            return;
        }
        ::close(fd);
    }
}

lock_file::~lock_file() {
    if (fd_ == -1) return;
    notify_path_access(path_, access_modify);
    global_lock_guard guard;
    // Unlink while still holding the lock, so no newcomer can lock the old file.
    ::unlink(path_.c_str());
    ::close(fd_);
    held_paths().erase(path_);
}

namespace detail {
void set_lock_file_open_hook(lock_file_open_hook hook) { open_hook.store(hook); }
} // namespace detail

} // namespace pelk
