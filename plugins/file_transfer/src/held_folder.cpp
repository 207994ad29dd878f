#include "plugins/file_transfer/src/held_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace ft {
namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Descriptors of non-root folders open now, in the whole process.
std::atomic<int> held_count{0};

struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// "(n)" or mark goes before the last dot: "a.txt" -> "a(1).txt", ".profile" -> "(1).profile".
std::string marked_name(const std::string& name, const std::string& mark) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

std::string first_free(int dir, const std::string& name) {
    if (!stat_at(dir, name)) return name;
    for (int n = 1;; ++n) {
        const std::string candidate = marked_name(name, "(" + std::to_string(n) + ")");
        if (!stat_at(dir, candidate)) return candidate;
    }
}

} // namespace

std::optional<struct stat> stat_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool entry_names(int dir, std::vector<std::string>& names, std::string& failure) {
    names.clear();
    // The listing takes a descriptor of its own: dir stays open and unmoved.
    const int copy = ::openat(dir, ".", folder_flags);
    if (copy < 0) {
        failure = errno_text("open", errno);
        return false;
    }
    DIR* d = ::fdopendir(copy);
    if (!d) {
        failure = errno_text("fdopendir", errno);
        ::close(copy);
        return false;
    }
    // readdir, not a glob: names beginning with "." count too.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

std::string free_name_at(int dir, const std::string& name) { return first_free(dir, name); }

std::string kept_name_at(int dir, const std::string& name) {
    return first_free(dir, marked_name(name, " (kept after cancel)"));
}

held_folder::ref held_folder::open_root(const std::string& path, bool follow, const entry_id* expect,
                                        std::string& failure) {
    fd_guard fd(::open(path.c_str(), follow ? folder_flags & ~O_NOFOLLOW : folder_flags));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        failure = errno_text("open", errno);
        return nullptr;
    }
    if (expect && id_of(st) != *expect) {
        failure = "not the folder it was";
        return nullptr;
    }
    ref f(new held_folder);
    f->path_ = path;
    f->id_ = id_of(st);
    f->fd_ = fd.release();
    return f;
}

held_folder::ref held_folder::open_below(const ref& parent, const std::string& name, std::string& failure,
                                         int* error) {
    if (error) *error = 0;
    const int at = parent->fd(failure);
    if (at < 0) return nullptr;
    fd_guard fd(::openat(at, name.c_str(), folder_flags));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        if (error) *error = errno;
        failure = errno_text("open", errno);
        return nullptr;
    }
    ref f(new held_folder);
    f->parent_ = parent;
    f->name_ = name;
    f->path_ = parent->path_ + "/" + name;
    f->id_ = id_of(st);
    f->fd_ = fd.release();
    ++held_count;
    return f;
}

held_folder::~held_folder() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (parent_) --held_count;
}

int held_folder::fd(std::string& failure) {
    if (fd_ >= 0) return fd_;
    if (!parent_) {
        failure = "folder let go";
        return -1;
    }
    const int at = parent_->fd(failure);
    if (at < 0) return -1;
    fd_guard fd(::openat(at, name_.c_str(), folder_flags));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        failure = errno_text("open " + path_, errno);
        return -1;
    }
    if (id_of(st) != id_) {
        failure = path_ + " is not the folder it was";
        return -1;
    }
    fd_ = fd.release();
    ++held_count;
    return fd_;
}

void held_folder::let_go_if_many() {
    if (!parent_ || fd_ < 0 || held_count.load() <= max_held) return;
    ::close(std::exchange(fd_, -1));
    --held_count;
}

bool held_folder::in_place() {
    if (!parent_) return true;
    std::string failure;
    const int at = parent_->fd(failure);
    if (at < 0) return false;
    const auto st = stat_at(at, name_);
    return st && S_ISDIR(st->st_mode) && id_of(*st) == id_;
}

bool held_folder::fresh() {
    std::string failure;
    const int at = fd(failure);
    struct stat st {};
    if (at < 0 || ::fstat(at, &st) != 0 || st.st_uid != ::geteuid()) return false;
    std::vector<std::string> names;
    return entry_names(at, names, failure) && names.empty();
}

void clear_folder(int dir, const std::string& path, const std::set<entry_id>& discard, std::vector<std::string>& kept) {
    std::vector<std::string> names;
    std::string failure;
    if (!entry_names(dir, names, failure)) {
        kept.push_back(path + " (" + failure + ")");
        return;
    }
    for (const auto& name : names) {
        const auto st = stat_at(dir, name);
        if (!st) continue;
        if (S_ISDIR(st->st_mode)) {
            fd_guard sub(::openat(dir, name.c_str(), folder_flags));
            struct stat now {};
            if (sub.fd < 0 || ::fstat(sub.fd, &now) != 0 || id_of(now) != id_of(*st)) {
                kept.push_back(path + "/" + name);
                continue;
            }
            clear_folder(sub.fd, path + "/" + name, discard, kept);
            // Only an emptied folder goes.
            (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else if (discard.count(id_of(*st)) != 0) {
            (void)::unlinkat(dir, name.c_str(), 0);
        } else {
            kept.push_back(path + "/" + name);
        }
    }
}

} // namespace ft
