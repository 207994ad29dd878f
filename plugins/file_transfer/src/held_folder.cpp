#include "plugins/file_transfer/src/held_folder.h"
#include "plugins/file_transfer/src/fd_guard.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace ft {

// The held folders of the whole process: their count and those not in use,
// least recently used first. Entered for a few steps only, never across a
// call that may wait (a close of a folder's descriptor is such a step).
struct held_folder_list {
    std::mutex mutex;
    int held = 0;                   // guarded by mutex
    int bound = held_folder::max_held;  // guarded by mutex
    std::list<held_folder*> idle;   // guarded by mutex
    // Cleared for good once the kernel says it has no open beneath a folder.
    std::atomic<bool> beneath{true};

    // The descriptor of the folder least recently used, no longer held; the
    // caller closes it once the mutex is let go.
    int let_go_oldest() {
        held_folder* f = idle.front();
        idle.pop_front();
        --held;
        return f->let_go();
    }
};

static held_folder_list& folders() {
    // Never destroyed: folders may go as late as the process's own end.
    static held_folder_list* const list = new held_folder_list;
    return *list;
}

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The descriptor, its own no longer, while it is the folder id; else -1
// (other set when it is another).
int if_folder(fd_guard& fd, const entry_id& id, bool& other) {
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return -1;
    if (id_of(st) != id) {
        other = true;
        return -1;
    }
    return fd.release();
}

// The last extension of name when it is a short one: a dot (not the
// first character) and 1 to 8 ASCII letters and digits, one a letter at
// least; else empty. "v1.2 notes" and ".bashrc" have none.
std::string short_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 < 1 || name.size() - dot - 1 > 8) return {};
    bool letter = false;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || !std::isalnum(c)) return {};
        letter = letter || std::isalpha(c);
    }
    return letter ? name.substr(dot) : std::string();
}

// text cut to at most bytes, never inside a UTF-8 character.
std::string cut_utf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    // A continuation byte (10xxxxxx) belongs to the character before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// "(n)" goes before the last dot: "a.txt" -> "a(1).txt", ".profile" ->
// "(1).profile". Cut where the name would pass a name's 255 bytes: the part
// before the dot first, the part from it only when that is not enough.
std::string numbered_name(const std::string& name, const std::string& counter) {
    const size_t dot = std::min(name.rfind('.'), name.size());
    const std::string stem = name.substr(0, dot), extension = name.substr(dot);
    if (counter.size() + extension.size() <= NAME_MAX)
        return cut_utf8(stem, NAME_MAX - counter.size() - extension.size()) + counter + extension;
    return stem + counter + cut_utf8(extension, NAME_MAX - std::min<size_t>(NAME_MAX, counter.size() + stem.size()));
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
    int copy = ::openat(dir, ".", folder_flags);
    if (copy < 0 && (errno == EMFILE || errno == ENFILE) && held_folder::let_go_idle())
        copy = ::openat(dir, ".", folder_flags);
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

std::string free_name_at(int dir, const std::string& name) {
    if (!stat_at(dir, name)) return name;
    for (int n = 1;; ++n) {
        const std::string candidate = numbered_name(name, "(" + std::to_string(n) + ")");
        if (!stat_at(dir, candidate)) return candidate;
    }
}

std::string kept_name_at(int dir, const std::string& name) {
    const std::string mark = " (kept after cancel)";
    const std::string extension = short_extension(name);
    const std::string stem = name.substr(0, name.size() - extension.size());
    for (int n = 0;; ++n) {
        const std::string counter = n == 0 ? std::string() : "(" + std::to_string(n) + ")";
        const size_t room = NAME_MAX - mark.size() - counter.size() - extension.size();
        const std::string candidate = cut_utf8(stem, room) + mark + counter + extension;
        if (!stat_at(dir, candidate)) return candidate;
    }
}

held_folder::use::use(use&& o) noexcept : f_(std::exchange(o.f_, nullptr)), fd_(std::exchange(o.fd_, -1)) {}

held_folder::use& held_folder::use::operator=(use&& o) noexcept {
    if (this != &o) {
        reset();
        f_ = std::exchange(o.f_, nullptr);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void held_folder::use::reset() {
    if (!f_) return;
    held_folder_list& list = folders();
    std::lock_guard l(list.mutex);
    // The last user gone: the folder may be let go, the least recent first.
    if (--f_->users_ == 0 && f_->fd_ >= 0) {
        f_->at_ = list.idle.insert(list.idle.end(), f_);
        f_->listed_ = true;
    }
    f_ = nullptr;
    fd_ = -1;
}

held_folder::use held_folder::take(const std::function<int()>& open, const std::string& what, std::string& failure) {
    held_folder_list& list = folders();
    std::vector<int> let_go;
    {
        // Room first: past the bound, folders not in use are let go.
        std::lock_guard l(list.mutex);
        while (list.held >= list.bound && !list.idle.empty()) let_go.push_back(list.let_go_oldest());
        ++list.held;
    }
    for (int fd : let_go) ::close(fd);
    int fd = open();
    int error = errno;
    // Out of descriptors (the process's or the system's): every folder not
    // in use is let go, and the open tried once more.
    if (fd < 0 && (error == EMFILE || error == ENFILE) && let_go_idle()) {
        fd = open();
        error = errno;
    }
    std::lock_guard l(list.mutex);
    if (fd < 0) {
        --list.held;
        failure = errno_text(what, error);
        return {};
    }
    fd_ = fd;
    ++users_;
    return use(this, fd);
}

held_folder::use held_folder::reopen_beneath(int at, const std::vector<held_folder*>& way, std::string& failure,
                                              bool& missing) {
    // The names from at down to this folder, in pieces that each fit a
    // path; a piece's folder is a step only, never held.
    std::vector<std::string> pieces(1);
    for (auto it = way.rbegin(); it != way.rend(); ++it) {
        const std::string& name = (*it)->name_;
        if (!pieces.back().empty() && pieces.back().size() + 1 + name.size() >= PATH_MAX) pieces.emplace_back();
        if (!pieces.back().empty()) pieces.back() += '/';
        pieces.back() += name;
    }
    bool other = false;
    missing = false;
    use u = take(
        [&] {
            open_how how{};
            how.flags = folder_flags;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            fd_guard fd(-1);
            for (const auto& piece : pieces) {
                const int from = fd.fd >= 0 ? fd.fd : at;
                fd_guard next(static_cast<int>(::syscall(SYS_openat2, from, piece.c_str(), &how, sizeof how)));
                if (next.fd < 0) {
                    // Not there at all, or kept from this process by a filter.
                    missing = errno == ENOSYS || errno == E2BIG || errno == EPERM;
                    return -1;
                }
                std::swap(fd.fd, next.fd);
            }
            return if_folder(fd, id_, other);
        },
        "open " + path(), failure);
    if (other) failure = path() + " is not the folder it was";
    return u;
}

bool held_folder::let_go_idle() {
    held_folder_list& list = folders();
    std::vector<int> let_go;
    {
        std::lock_guard l(list.mutex);
        while (!list.idle.empty()) let_go.push_back(list.let_go_oldest());
    }
    for (int fd : let_go) ::close(fd);
    return !let_go.empty();
}

held_folder::use held_folder::reopen(int parent_fd, std::string& failure) {
    bool other = false;
    use u = take(
        [&] {
            fd_guard fd(parent_fd >= 0 ? ::openat(parent_fd, name_.c_str(), folder_flags)
                                       : ::open(path().c_str(), follow_ ? folder_flags & ~O_NOFOLLOW : folder_flags));
            return if_folder(fd, id_, other);
        },
        "open " + path(), failure);
    if (other) failure = path() + " is not the folder it was";
    return u;
}

held_folder::ref held_folder::open_root(const std::string& path, bool follow, const entry_id* expect,
                                        std::string& failure) {
    ref f(new held_folder);
    f->path_ = path;
    f->follow_ = follow;
    std::optional<entry_id> opened;
    use u = f->take(
        [&] {
            fd_guard fd(::open(path.c_str(), follow ? folder_flags & ~O_NOFOLLOW : folder_flags));
            struct stat st {};
            if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return -1;
            opened = id_of(st);
            if (expect && *opened != *expect) return -1;
            return fd.release();
        },
        "open", failure);
    if (!u) {
        // Else the reason is the open's, as take gave it.
        if (opened) failure = "not the folder it was";
        return nullptr;
    }
    f->id_ = *opened;
    return f;
}

held_folder::ref held_folder::open_below(const ref& parent, const std::string& name, std::string& failure,
                                         int* error) {
    if (error) *error = 0;
    const use at = parent->fd(failure);
    if (!at) return nullptr;
    ref f(new held_folder);
    f->parent_ = parent;
    f->name_ = name;
    int opened_error = 0;
    use u = f->take(
        [&] {
            fd_guard fd(::openat(at.fd(), name.c_str(), folder_flags));
            struct stat st {};
            if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
                opened_error = errno;
                return -1;
            }
            f->id_ = id_of(st);
            return fd.release();
        },
        "open", failure);
    if (!u) {
        if (error) *error = opened_error;
        failure = errno_text("open", opened_error);
        return nullptr;
    }
    return f;
}

held_folder::~held_folder() {
    int fd = -1;
    {
        held_folder_list& list = folders();
        std::lock_guard l(list.mutex);
        if (std::exchange(listed_, false)) list.idle.erase(at_);
        if (fd_ >= 0) --list.held;
        fd = std::exchange(fd_, -1);
    }
    if (fd >= 0) ::close(fd);
    // The ancestors only this folder held go one by one, not each from
    // within the one below it: the depth of a chain never meets the stack.
    ref up = std::move(parent_);
    while (up && up.use_count() == 1) {
        ref next = std::move(up->parent_);
        up.reset();
        up = std::move(next);
    }
}

held_folder::use held_folder::fd(std::string& failure) {
    // The nearest ancestor still held (in use from here on), and the way
    // down from it: a deep folder costs neither a descriptor a level nor a
    // call a level.
    std::vector<held_folder*> way;
    use at;
    {
        held_folder_list& list = folders();
        std::lock_guard l(list.mutex);
        held_folder* f = this;
        for (; f && f->fd_ < 0; f = f->parent_.get()) way.push_back(f);
        if (f) {
            if (std::exchange(f->listed_, false)) list.idle.erase(f->at_);
            ++f->users_;
            at = use(f, f->fd_);
        }
    }
    if (way.empty()) return at;
    if (!at) {
        // None held: the root, by its path.
        held_folder* root = way.back();
        way.pop_back();
        if (!(at = root->reopen(-1, failure)) || way.empty()) return at;
    }
    if (folders().beneath.load(std::memory_order_relaxed)) {
        bool missing = false;
        use u = reopen_beneath(at.fd(), way, failure, missing);
        if (!missing) return u;
        folders().beneath.store(false, std::memory_order_relaxed);
    }
    // One checked folder at a time.
    while (!way.empty()) {
        held_folder* f = way.back();
        way.pop_back();
        use next = f->reopen(at.fd(), failure);
        if (!next) return {};
        at = std::move(next);
    }
    return at;
}

const std::string& held_folder::path() const {
    if (!path_.empty() || !parent_) return path_;
    // From the nearest folder that knows its path: no call a level.
    std::vector<const held_folder*> way;
    const held_folder* f = this;
    for (; f->path_.empty() && f->parent_; f = f->parent_.get()) way.push_back(f);
    std::string p = f->path_;
    for (auto it = way.rbegin(); it != way.rend(); ++it) p += "/" + (*it)->name_;
    path_ = std::move(p);
    return path_;
}

bool held_folder::in_place(std::string& failure) {
    if (!parent_) return true;
    const use at = parent_->fd(failure);
    if (!at) return false;
    const auto st = stat_at(at.fd(), name_);
    return st && S_ISDIR(st->st_mode) && id_of(*st) == id_;
}

bool held_folder::fresh(std::string& failure) {
    const use at = fd(failure);
    if (!at) return false;
    struct stat st {};
    if (::fstat(at.fd(), &st) != 0) {
        failure = errno_text("fstat", errno);
        return false;
    }
    if (st.st_uid != ::geteuid()) return false;
    std::vector<std::string> names;
    return entry_names(at.fd(), names, failure) && names.empty();
}

int held_folder::held() {
    std::lock_guard l(folders().mutex);
    return folders().held;
}

void held_folder::set_bound_for_tests(int bound) {
    std::lock_guard l(folders().mutex);
    folders().bound = bound <= 0 ? max_held : bound;
}

void held_folder::walk_steps_for_tests(bool steps) { folders().beneath.store(!steps); }

void clear_folder(const held_folder::ref& dir, const std::set<entry_id>& discard, std::vector<std::string>& kept) {
    // The folders being cleared, deepest last, each with the names still to
    // look at: a stack of its own, so that the depth of a tree never meets
    // the thread's.
    struct level {
        held_folder::ref dir;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<level> levels;
    std::string failure;
    const auto enter = [&](const held_folder::ref& folder) {
        std::vector<std::string> names;
        const held_folder::use at = folder->fd(failure);
        if (!at || !entry_names(at.fd(), names, failure)) {
            kept.push_back(folder->path() + " (" + failure + ")");
            return false;
        }
        levels.push_back({folder, std::move(names), 0});
        return true;
    };
    // Only an emptied folder goes; the top one is the caller's.
    const auto remove_emptied = [&](const held_folder::ref& folder) {
        if (levels.empty()) return;
        if (const held_folder::use at = levels.back().dir->fd(failure))
            (void)::unlinkat(at.fd(), folder->name().c_str(), AT_REMOVEDIR);
    };
    if (!enter(dir)) return;
    while (!levels.empty()) {
        level& l = levels.back();
        if (l.next == l.names.size()) {
            const held_folder::ref done = std::move(l.dir);
            levels.pop_back();
            remove_emptied(done);
            continue;
        }
        const held_folder::ref folder = l.dir;
        const std::string name = l.names[l.next++];
        held_folder::use at = folder->fd(failure);
        if (!at) {
            kept.push_back(folder->path() + "/" + name + " (" + failure + ")");
            continue;
        }
        const auto st = stat_at(at.fd(), name);
        if (!st) continue;
        if (S_ISDIR(st->st_mode)) {
            // Not in use while the folder below is cleared: the depth costs
            // no descriptor a level.
            at.reset();
            const held_folder::ref sub = held_folder::open_below(folder, name, failure);
            if (!sub || sub->id() != id_of(*st)) {
                kept.push_back(folder->path() + "/" + name);
                continue;
            }
            if (!enter(sub)) remove_emptied(sub);
        } else if (discard.count(id_of(*st)) != 0) {
            (void)::unlinkat(at.fd(), name.c_str(), 0);
        } else {
            kept.push_back(folder->path() + "/" + name);
        }
    }
}

} // namespace ft
