/*
 * Opens files for sending and receiving under a process-wide lock table keyed by path. A path has
 * either one writer or any number of readers, and a reader with the writer's owner is let in.
 * Names from the peer are checked by peer_name_problem and opened beneath a destination through
 * folder_cache, which keeps the chain of open folders from the destination down and reuses the
 * part that a later name shares with the last. Each open takes its lock-table entry first and ends
 * in file::finish_open, which either keeps the descriptor or closes it and gives the entry back.
 */
#include "plugins/file_transfer/src/file_access.h"

#include "pelk/escape.h"
#include "pelk/fs.h"
#include "pelk/gather_write.h"
#include "pelk/packet.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace ft {
namespace {

const pelk::logger file_log("ft::file");
const pelk::logger path_log("process_path");

// Keys are the exact strings callers build, so one file under two spellings, such as "/a/b" and
// "/a//b", holds two separate entries.
struct lock_table {
    std::mutex mutex;
    std::map<std::string, const void*> writers;  // path -> owner
    std::map<std::string, int> readers;
};

lock_table& table() {
    static lock_table t;  // created on first use; C++ guards the construction
    return t;
}

// Any mode but mode_read needs the path free of a writer and of readers. A read is refused while a
// writer holds the path, unless owner is non-null and is the writer's own. For example, a receiver
// writing /x as owner P may read /x as P, while a read with a null owner is refused.
bool take_entry(const std::string& path, int mode, const void* owner) {
    lock_table& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    const auto w = t.writers.find(path);
    if (mode != mode_read) {
        if (w != t.writers.end() || t.readers.count(path) != 0) return false;
        t.writers.emplace(path, owner);
        return true;
    }
    if (w != t.writers.end() && (owner == nullptr || w->second != owner)) return false;
    ++t.readers[path];
    return true;
}

// An empty path, as from a file never opened, changes nothing. Releasing a write drops the writer
// whatever its owner; a read lowers the count and removes the path at zero.
void release_entry(const std::string& path, int mode) {
    if (path.empty()) return;
    lock_table& t = table();
    std::lock_guard<std::mutex> g(t.mutex);
    if (mode != mode_read) {
        t.writers.erase(path);
        return;
    }
    const auto r = t.readers.find(path);
    if (r != t.readers.end() && --r->second <= 0) t.readers.erase(r);
}

int open_flags(int mode) {
    switch (mode) {
    case mode_read: return O_RDONLY;
    case mode_append: return O_WRONLY | O_CREAT | O_APPEND;
    case mode_update: return O_RDWR;
    // Every mode besides read, append and update creates the file or cuts it to empty.
    default: return O_WRONLY | O_CREAT | O_TRUNC;
    }
}

// No open waits: a FIFO opens at once (and is refused as no regular file),
// and no terminal becomes the process's.
constexpr int never_wait = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The folder that holds the last of parts below dest_dir, through folders or,
// without one, a cache of this call only.
class parent_folder {
public:
    // With the caller's cache, the folders opened here stay open for its next call; without one,
    // own_ keeps them only while this object lives. The last part is the entry itself, so only the
    // parts before it are opened as folders; a plain "x" opens just dest_dir.
    parent_folder(folder_cache* folders, const std::string& dest_dir, const std::vector<std::string>& parts,
                  bool create, std::vector<std::string>* created, std::string& failure)
        : cache_(folders ? folders : &own_) {
        const std::vector<std::string> names(parts.begin(), parts.empty() ? parts.end() : parts.end() - 1);
        f_ = cache_->open(dest_dir, names, create, created, failure);
    }
    parent_folder(const parent_folder&) = delete;
    parent_folder& operator=(const parent_folder&) = delete;
    int fd() const { return f_.fd(); }

private:
    folder_cache own_;
    folder_cache* cache_;
    held_folder::use f_;  // last: in use no longer than its folder is kept
};

} // namespace

// Split at every '/': "a/./b" is refused for ".", and "a//b" or "a/" for an empty component.
std::string peer_name_problem(const std::string& name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string::npos) return "name holds a NUL byte";
    if (name.front() == '/') return "absolute name";
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    for (const auto& p : parts) {
        if (p.empty() || p == "." || p == "..") return "name component \"" + p + "\" not allowed";
    }
    return {};
}

void folder_cache::clear() {
    way_.clear();
    dest_.clear();
}

// Clears the cached chain. The next open of exactly dest_dir passes the recorded id to open_root,
// so the root opened is checked against it; any other dest_dir is opened without one.
void folder_cache::expect(const std::string& dest_dir, const entry_id& id) {
    clear();
    expect_dir_ = dest_dir;
    expect_id_ = id;
}

held_folder::use folder_cache::open(const std::string& dest_dir, const std::vector<std::string>& folders, bool create,
                                    std::vector<std::string>* created, std::string& failure) {
    if (way_.empty() || dest_dir != dest_) {
        clear();
        const bool made = dest_dir == expect_dir_;
        held_folder::ref root = held_folder::open_root(dest_dir, !made, made ? &expect_id_ : nullptr, failure);
        if (!root) {
            if (failure == "not the folder it was") failure = "open: " + dest_dir + " is not the folder it was";
            return {};
        }
        way_.push_back(std::move(root));
        dest_ = dest_dir;
    }
    // What the last name shares with this one is kept.
    size_t same = 1;
    while (same < way_.size() && same <= folders.size() && way_[same]->name() == folders[same - 1]) ++same;
    // way_[0] is the root and way_[i] is the folder for folders[i - 1]. Example: a kept chain of
    // root, a, b, c with folders a, b, d gives same 3, so root, a and b stay and only d is opened.
    way_.resize(same);
    std::string below;
    // below is the path, relative to dest_dir, of the deepest kept folder. Each new level adds its
    // name, so created gets paths like "a/b".
    for (size_t i = 0; i + 1 < same; ++i) below += (i ? "/" : "") + folders[i];
    held_folder::use at = way_.back()->fd(failure);
    for (size_t i = same - 1; at && i < folders.size(); ++i) {
        below += (i ? "/" : "") + folders[i];
        int error = 0;
        held_folder::ref next = held_folder::open_below(way_.back(), folders[i], failure, &error);
        // A folder is made only when it is missing and create is set. mkdir's EEXIST, from a
        // folder made meanwhile by someone else, is accepted and the folder is opened again.
        if (!next && error == ENOENT && create) {
            if (::mkdirat(at.fd(), folders[i].c_str(), 0777) == 0) {
                if (created) created->push_back(below);
            } else if (errno != EEXIST) {
                failure = errno_text("mkdir", errno);
                return {};
            }
            next = held_folder::open_below(way_.back(), folders[i], failure);
        }
        if (!next) return {};
        way_.push_back(std::move(next));
        // The folder above stays in use until this one is.
        held_folder::use below_at = way_.back()->fd(failure);
        at = std::move(below_at);
    }
    return at;
}

bool file::finish_open(int fd, const std::string& key, int mode, std::string* error, const void* owner,
                       const std::string& failure) {
    std::string text = failure;
    // A non-empty failure means the open itself failed, and fd may be -1. The caller has already
    // taken the lock-table entry, which either way out of here settles.
    if (text.empty()) {
        // Only a read opens a folder; every other mode fails on one itself.
        // A FIFO, a device or a socket is never read or written: the
        // descriptor is checked, as the name may have changed meanwhile.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            text = errno_text("fstat", errno);
        } else if (S_ISDIR(st.st_mode)) {
            text = errno_text("open", EISDIR);
        } else if (!S_ISREG(st.st_mode)) {
            text = "not a regular file";
        } else if (const int status = ::fcntl(fd, F_GETFL);
                   status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            text = errno_text("fcntl", errno);
        } else {
            // never_wait's O_NONBLOCK is cleared by now, so reads and writes wait as usual.
            // l_start and l_len of zero cover the whole file however it grows. F_SETLK does not
            // wait, so a conflicting lock held by another process fails at once.
            struct flock fl{};
            fl.l_type = mode == mode_read ? F_RDLCK : F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLK, &fl) != 0) {
                text = "File cannot be locked";
            } else {
                fd_ = fd;
            }
        }
    }
    if (text.empty()) {
        path_ = key;
        mode_ = mode;
        owner_ = owner;
        return true;
    }
    // The entry taken by the caller is given back here, so a failed open leaves no lock behind.
    if (fd >= 0) ::close(fd);
    release_entry(key, mode);
    if (error) *error = text;
    file_log.log_str("%1%", "failed to open " + key + ": " + text);
    return false;
}

bool file::open_path(const std::string& path, int mode, int extra_flags, std::string* error, const void* owner) {
    // Closing first gives back any earlier entry, so one file object can be opened again and
    // again.
    close();
    if (error) error->clear();
    if (!take_entry(path, mode, owner)) {
        if (error) *error = "File is locked";
        return false;
    }
    const int fd = ::open(path.c_str(), open_flags(mode) | never_wait | extra_flags, 0666);
    return finish_open(fd, path, mode, error, owner, fd < 0 ? errno_text("open", errno) : std::string());
}

bool file::open(const std::string& path, int mode, std::string* error, const void* owner) {
    return open_path(path, mode, 0, error, owner);
}

bool file::open_source(const std::string& path, bool follow_link, std::string* error) {
    // With a null owner, the open is refused while anyone writes the path. Without follow_link,
    // O_NOFOLLOW makes the open fail when the last component is a link.
    return open_path(path, mode_read, follow_link ? 0 : O_NOFOLLOW, error, nullptr);
}

bool file::open_beneath(const std::string& dest_dir, const std::string& name, int mode, std::string* error,
                        const void* owner, bool create_dirs, std::vector<std::string>* created,
                        folder_cache* folders) {
    close();
    if (error) error->clear();
    const std::string problem = peer_name_problem(name);
    if (!problem.empty()) {
        if (error) *error = problem;
        file_log.log_str("%1%", "refused peer name: " + problem);
        return false;
    }
    // Example: dest_dir "/home/u/" and name "a/b.txt" give the key "/home/u/a/b.txt", and dest_dir
    // "/" gives "/a/b.txt". The key is taken before any folder is opened.
    std::string base = dest_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string key = (base == "/" ? "" : base) + "/" + name;
    if (!take_entry(key, mode, owner)) {
        if (error) *error = "File is locked";
        return false;
    }
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    std::string failure;
    // Folders are created only for writing modes with create_dirs set; a read never makes one.
    const parent_folder dir(folders, dest_dir, parts, create_dirs && mode != mode_read, created, failure);
    if (dir.fd() < 0) return finish_open(-1, key, mode, error, owner, failure);
    // O_NOFOLLOW on the last name refuses a link placed where the file should be.
    const int fd = ::openat(dir.fd(), parts.back().c_str(), open_flags(mode) | O_NOFOLLOW | never_wait, 0666);
    return finish_open(fd, key, mode, error, owner, fd < 0 ? errno_text("open", errno) : std::string());
}

void file::close() {
    // On a closed file path_ is empty, so nothing is released and no descriptor is closed.
    release_entry(path_, mode_);
    path_.clear();
    owner_ = nullptr;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Copies the whole content into a memory file so that its size is known, reading 64 KiB at a time
// without waiting until end of file. Example: 100 KiB arrive as 65536 and 36864 bytes, then 0, so
// the copy is rewound, takes fd_'s place and 102400 is returned. Passing limit, or EAGAIN before
// the end, gives -1 and sets error.
int64_t file::settle_unsized(uint64_t limit, std::string* error) {
    if (fd_ < 0) return -1;
    std::string failure;
    // Read without waiting: a file that must wait for its bytes (one the
    // kernel feeds as a pipe) has no size to announce.
    const int status = ::fcntl(fd_, F_GETFL);
    if (status < 0 || ::fcntl(fd_, F_SETFL, status | O_NONBLOCK) != 0) failure = errno_text("fcntl", errno);
    std::vector<char> piece(64 * 1024);
    int copy = -1;
    uint64_t total = 0;
    while (failure.empty()) {
        const ssize_t got = ::read(fd_, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failure = errno == EAGAIN ? std::string("no size, and its bytes are not there yet") : errno_text("read", errno);
            break;
        }
        if (got == 0) break;
        total += static_cast<uint64_t>(got);
        if (total > limit) {
            failure = "no size, and more than " + std::to_string(limit) + " bytes";
            break;
        }
        if (copy < 0 && (copy = ::memfd_create("ft_unsized", MFD_CLOEXEC)) < 0) {
            failure = errno_text("memfd_create", errno);
            break;
        }
        iovec iov{piece.data(), static_cast<size_t>(got)};
        if (!pelk::write_pieces(copy, &iov, 1, false)) failure = errno_text("write", errno);
    }
    // Nothing was read: the original descriptor gets its flags back and is rewound, and 0 is
    // returned without a copy.
    if (failure.empty() && copy < 0) {
        // Empty indeed.
        if (::fcntl(fd_, F_SETFL, status) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0) return 0;
        failure = errno_text("lseek", errno);
    }
    if (failure.empty() && ::lseek(copy, 0, SEEK_SET) != 0) failure = errno_text("lseek", errno);
    if (!failure.empty()) {
        if (copy >= 0) ::close(copy);
        if (error) *error = failure;
        file_log.log_str("%1%", "cannot read " + path_ + ": " + failure);
        return -1;
    }
    // The lock-table entry stays the path's: a writer of it is still refused.
    ::close(fd_);
    // path_ and mode_ stay, so close releases the entry as before.
    fd_ = copy;
    return static_cast<int64_t>(total);
}

void delete_file_locked(const std::string& path) {
    // A write entry is taken, so the unlink is refused while the path is open here for reading or
    // writing. errno is kept before release_entry, whose calls may change it.
    if (!take_entry(path, mode_write_new, nullptr)) throw pelk::exception("file locked");
    const int rc = ::unlink(path.c_str());
    const int err = errno;
    release_entry(path, mode_write_new);
    if (rc != 0) throw pelk::exception(errno_text(("unlink " + path).c_str(), err));
}

namespace {

// The key a name below dest_dir has in the lock table.
std::string beneath_key(const std::string& dest_dir, const std::string& name) {
    std::string base = dest_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? "" : base) + "/" + name;
}

bool fail_with(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

} // namespace

// No lock entry is taken. Parents are created as needed and recorded in created ahead of name
// itself. An existing folder succeeds, while a file or a link in its place fails with EEXIST.
bool make_dir_beneath(const std::string& dest_dir, const std::string& name, std::vector<std::string>* created,
                      std::string* error, folder_cache* folders) {
    const std::string problem = peer_name_problem(name);
    if (!problem.empty()) return fail_with(error, problem);
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    std::string failure;
    const parent_folder dir(folders, dest_dir, parts, true, created, failure);
    if (dir.fd() < 0) return fail_with(error, failure);
    if (::mkdirat(dir.fd(), parts.back().c_str(), 0777) == 0) {
        if (created) created->push_back(name);
        return true;
    }
    if (errno != EEXIST) return fail_with(error, errno_text("mkdir", errno));
    // Only a real folder counts as present: a link in its place is refused.
    struct stat st {};
    if (::fstatat(dir.fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return fail_with(error, errno_text("mkdir", EEXIST));
    return true;
}

bool rename_beneath(const std::string& dest_dir, const std::string& from, const std::string& to, std::string* error,
                    folder_cache* folders) {
    for (const std::string* name : {&from, &to}) {
        const std::string problem = peer_name_problem(*name);
        if (!problem.empty()) return fail_with(error, problem);
    }
    // dir_part compares the folders: "a/x" to "a/y" passes, "a/x" to "b/x" is refused, and two
    // plain names both give ".". Only the target takes a lock entry.
    if (dir_part(from) != dir_part(to)) return fail_with(error, "rename across folders");
    const std::string key = beneath_key(dest_dir, to);
    if (!take_entry(key, mode_write_new, nullptr)) return fail_with(error, "File is locked");
    std::vector<std::string> parts;
    pelk::split_all_any(parts, to, "/");
    std::string failure;
    const parent_folder dir(folders, dest_dir, parts, false, nullptr, failure);
    // rename replaces the target in one step: the old file is never left
    // emptied or half gone.
    const bool moved =
        dir.fd() >= 0 && ::renameat(dir.fd(), name_part(from).c_str(), dir.fd(), parts.back().c_str()) == 0;
    // When dir.fd() is negative, failure keeps the folder's open error.
    if (dir.fd() >= 0 && !moved) failure = errno_text("rename", errno);
    release_entry(key, mode_write_new);
    return moved || fail_with(error, failure);
}

// Checks the entry itself, not what it points at, so a dangling link counts as present; a refused
// name counts as absent.
bool exists_beneath(const std::string& dest_dir, const std::string& name, folder_cache* folders) {
    if (!peer_name_problem(name).empty()) return false;
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    std::string failure;
    const parent_folder dir(folders, dest_dir, parts, false, nullptr, failure);
    struct stat st {};
    return dir.fd() >= 0 && ::fstatat(dir.fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool unlink_beneath(const std::string& dest_dir, const std::string& name, std::string* error,
                    folder_cache* folders) {
    const std::string problem = peer_name_problem(name);
    if (!problem.empty()) return fail_with(error, problem);
    const std::string key = beneath_key(dest_dir, name);
    if (!take_entry(key, mode_write_new, nullptr)) return fail_with(error, "File is locked");
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    std::string failure;
    const parent_folder dir(folders, dest_dir, parts, false, nullptr, failure);
    // unlinkat with flags 0 removes no folder: a folder in that place fails and is reported.
    const bool gone = dir.fd() >= 0 && ::unlinkat(dir.fd(), parts.back().c_str(), 0) == 0;
    if (dir.fd() >= 0 && !gone) failure = errno_text("unlink", errno);
    release_entry(key, mode_write_new);
    return gone || fail_with(error, failure);
}

// A closed file or a failed fstat reads as size 0, the same as an empty file.
uint64_t file_size(file& f) {
    struct stat st {};
    if (!f.is_open() || ::fstat(f.fd(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int64_t position(file& f) { return f.is_open() ? ::lseek(f.fd(), 0, SEEK_CUR) : -1; }

bool seek(file& f, int64_t offset, int whence) { return f.is_open() && ::lseek(f.fd(), offset, whence) >= 0; }

// Returns the bytes read. That is fewer than n at end of file or on a read error; EINTR is
// retried.
size_t read_into(file& f, void* data, size_t n) {
    if (!f.is_open()) return 0;
    size_t got = 0;
    while (got < n) {
        const size_t want = n - got;
        const ssize_t r = ::read(f.fd(), static_cast<char*>(data) + got, want);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        // A regular file reads short only at its end: no call just to see it.
        if (static_cast<size_t>(r) < want) break;
    }
    return got;
}

int32_t read_some(file& f, int32_t n, netbuf& out) {
    if (!f.is_open() || n <= 0) return 0;
    char* room = nullptr;
    int32_t length = 0;
    // Room larger than n is clipped, and consume_back is given the unfilled part, length minus
    // got. Example: n 4096 with 1000 bytes read hands back 3096.
    out.reserve_back_room(n, room, length, true);
    if (length > n) length = n;
    const size_t got = read_into(f, room, static_cast<size_t>(length));
    out.consume_back(length - static_cast<int32_t>(got));
    return static_cast<int32_t>(got);
}

int64_t read_block(file& f, int64_t n, netbuf& out) {
    if (!f.is_open() || n <= 0) return 0;
    // All n bytes are allocated before reading, then cut to what was read.
    std::string block(static_cast<size_t>(n), '\0');
    block.resize(read_into(f, block.data(), block.size()));
    const int64_t got = static_cast<int64_t>(block.size());
    out.append_string_move(block, true);
    return got;
}

bool write_netbuf(file& f, const netbuf& data) { return f.is_open() && pelk::write_netbuf_all(f.fd(), data); }

// "a/b" gives "b", "b" gives "b", and "a/" gives "".
std::string name_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b" gives "a", "b" gives ".", and "/b" gives "/".
std::string dir_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool process_path(std::string& path) {
    const std::string input = path;
    // A ':' as second character marks a drive prefix, which is dropped: "C:/x" becomes "/x", and
    // "C:" alone becomes "/".
    if (path.find(':') == 1) {
        path.erase(0, 2);
        if (path.empty()) path = "/";
    }
    if (path.find("//") != std::string::npos) {
        path_log.log_str("double path separators fixed: %1%", path);
        // Repeats while replace_all reports a change, so "a///b" ends as "a/b".
        while (pelk::replace_all(path, "//", "/")) {
        }
    }
    // One trailing slash goes, except from "/" itself. The result says whether anything changed.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == input) return false;
    path_log.log_str("%1%", "prossible bug: \"" + input + "\" -> \"" + path + "\"");
    return true;
}

// Cuts one trailing slash from the caller's string. "/" becomes "" and passes, and "/a/b/" becomes
// "/a/b" and passes. "a/b", "//a" and "/a/../b" fail, on a non-empty first part, an empty part and
// ".." in turn.
bool is_plain_absolute_path(std::string& path) {
    if (path.empty()) return false;
    if (path.back() == '/') path.pop_back();
    if (path.empty()) return true;  // "/" alone
    std::vector<std::string> parts;
    pelk::split_all_any(parts, path, "/");
    if (parts.empty() || !parts.front().empty()) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
    }
    return true;
}

std::string encode_send_entry(const send_entry& e) {
    // Pushed as size, kind, path, linked; decode_send_entry pops them in reverse order, so the two
    // functions must change together.
    std::string s;
    pelk::packet_push_uint64(s, e.size);
    pelk::packet_push_int32(s, e.kind);
    pelk::packet_push_string(s, e.path);
    pelk::packet_push_bool(s, e.linked);
    return s;
}

send_entry decode_send_entry(std::string entry) {
    send_entry e;
    pelk::packet_pop_bool(entry, e.linked);
    pelk::packet_pop_string(entry, e.path);
    pelk::packet_pop_int32(entry, e.kind);
    pelk::packet_pop_uint64(entry, e.size);
    return e;
}

namespace {

void collect_send_entries(send_list& list, const std::string& path, const struct stat& st) {
    // In a sync, each "file.sync.dat" is left out, at any depth.
    if (list.sync && name_part(path) == "file.sync.dat") return;
    send_entry e{0, entry_file, path};
    bool descend = false;
    if (S_ISDIR(st.st_mode)) {
        e.kind = entry_directory;
        descend = true;
    } else if (S_ISLNK(st.st_mode)) {
        // A link is sent as what it points at; a linked folder is not
        // descended into, so a link cannot pull in a tree from elsewhere.
        struct stat target;
        // A link whose target cannot be reached is left out.
        if (::stat(path.c_str(), &target) != 0) return;
        if (S_ISDIR(target.st_mode)) e.kind = entry_directory;
        else e.size = static_cast<uint64_t>(target.st_size);
        e.linked = true;
    } else {
        e.size = static_cast<uint64_t>(st.st_size);
    }
    // A folder counts 100 bytes toward the total: a folder holding files of 10 and 20 bytes adds
    // 130.
    if (e.kind == entry_directory) e.size = 100;
    list.entries.push_back(encode_send_entry(e));
    list.total += e.size;
    if (!descend) return;
    // glob_escape keeps the path's own characters from acting as patterns. Each match recurses in
    // turn, so a folder's entry comes before its contents.
    pelk::glob_iterator it(glob_escape(path) + "/*");
    while (const auto* m = it.next_existing()) collect_send_entries(list, m->path, m->st);
}

} // namespace

void add_send_path(send_list& list, const std::string& path, const std::string& log_prefix) {
    const pelk::logger lg("ft", &log_prefix);
    try {
        pelk::glob_iterator it(glob_escape(path));
        const auto* m = it.next_existing();
        if (!m) return;
        const std::string base = dir_part(pelk::expand_filename(m->path));
        // A base marker is added only when the folder differs from the last one added. /h/a and
        // /h/b share one marker "/h", and a following /k/c adds "/k".
        if (base != list.base_dir) {
            list.base_dir = base;
            list.entries.push_back(encode_send_entry({0, entry_base_marker, base}));
        }
        collect_send_entries(list, m->path, m->st);
    } catch (const pelk::exception& e) {
        // A failure is logged and dropped; entries already added stay in the list.
        lg.log_str("failed to list files: %1%", e.what());
    }
}

} // namespace ft
