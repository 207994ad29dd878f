/*
 * Watches directory trees with inotify on one background thread. fs_notifier_ex::add wraps a root
 * in a notify_struct and sends its pointer through a pipe, with a reference taken. The thread's
 * epoll loop reads the pointer, keeps the root in served_ and watches the root and its
 * sub-directories down to the requested depth. Each inotify record is offered to every served
 * root: the root drops watches under a deleted path, watches newly created sub-directories and
 * reports itself changed. Roots left with no watch are retried after every wake-up, time-outs
 * included. A null pointer in the pipe ends the loop, and the thread's destructor releases
 * pointers still queued.
 */
#include "pelk/fs_notifier.h"

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelk {

namespace {

// Every watch uses this same mask: entries modified, moved in or out, created or deleted, and the
// watched directory itself deleted.
constexpr uint32_t watch_mask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF;
static_assert(watch_mask == 0x7C2);

// Follows symbolic links; false when stat fails.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Full paths of the entries that are directories. d_type is trusted when the file system fills it
// in, and stat is used only for DT_UNKNOWN. A directory that cannot be opened yields an empty
// list.
std::vector<std::string> sub_directories(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir(full))) out.push_back(full);
    }
    ::closedir(dir);
    return out;
}

// Swallows every exception so a throwing callback cannot unwind into the notifier thread's loop.
template <typename F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// One inotify watch; removing it with the object.
struct fd_struct {
    int inotify_fd;
    int wd;
    int32_t depth;  // levels still watched below this path
    fd_struct(int ifd, int w, int32_t d) : inotify_fd(ifd), wd(w), depth(d) {}
    fd_struct(const fd_struct&) = delete;
    fd_struct& operator=(const fd_struct&) = delete;
    // Erasing an entry from watches_ therefore removes its inotify watch on the shared descriptor.
    ~fd_struct() { ::inotify_rm_watch(inotify_fd, wd); }
};

} // namespace

// One watched root and the watches below it. Lives on the notifier thread.
class notify_struct : public refc_obj_class {
public:
    notify_struct(const refc_obj<fs_notifier_cb>& cb, int inotify_fd, const std::string& root, int32_t depth)
        : root_(root), callback_(cb), inotify_fd_(inotify_fd), depth_(depth) {}

    const std::string& root() const { return root_; }
    bool has_watches() const { return !watches_.empty(); }
    void drop_all() { watches_.clear(); }

    // Always passes the root, not the path inside it that changed.
    void report_changed() {
        guarded([&] { callback_->changed(root_); });
    }

    // Only the root is announced to the callback through watch_added or watch_failed;
    // sub-directories are watched silently.
    bool watch_root() { return watch(root_, depth_, true); }

    // One inotify record; true when one of our watches matched.
    void handle(int wd, uint32_t mask) {
        // Matches are collected first because drop_under and watch change watches_, which the loop
        // below could not survive. The result is a vector because inotify gives the same wd to one
        // inode reached by several paths.
        struct hit {
            std::string path;
            int32_t depth;
        };
        std::vector<hit> hits;
        for (const auto& [path, w] : watches_)
            if (w->wd == wd) hits.push_back({path, w->depth});
        if (hits.empty()) return;
        for (const hit& h : hits) {
            if (mask & IN_DELETE_SELF) {
                drop_under(h.path);
            } else if ((mask & IN_CREATE) && h.depth > 0) {
                // A new entry: watch the sub-directories not watched yet.
                for (const std::string& sub : sub_directories(h.path)) watch(sub, h.depth - 1, false);
            }
        }
        // Called once for any matched record, whatever its kind, even one that only modified a
        // file.
        report_changed();
    }

private:
    // The path and everything below it, not paths that merely share its text.
    void drop_under(const std::string& path) {
        // The trailing slash keeps "/a/bc" when "/a/b" is dropped, while "/a/b/c" still goes.
        const std::string below = path + "/";
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->first == path || it->first.compare(0, below.size(), below) == 0)
                it = watches_.erase(it);
            else
                ++it;
        }
    }

    // An already watched path returns true without another inotify call, which is what lets handle
    // rescan a whole directory after IN_CREATE. On failure errno is logged in hex.
    bool watch(const std::string& path, int32_t depth, bool announce) {
        static const logger lg("notify_struct");
        if (watches_.count(path)) return true;
        lg.log_str("watching %1%", path);
        const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), watch_mask);
        if (wd < 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(errno));
            lg.log_str("error occurred while trying to add watch: 0x%1%", hex);
            if (announce) guarded([&] { callback_->watch_failed(path); });
            return false;
        }
        if (announce) guarded([&] { callback_->watch_added(path); });
        // is_dir is checked because a root may be a plain file, and only directories are descended
        // into. Example: a root at depth 2 watches its children at depth 1 and its grandchildren
        // at depth 0, and the recursion stops there.
        watches_[path] = std::make_unique<fd_struct>(inotify_fd_, wd, depth);
        if (depth != 0 && is_dir(path))
            for (const std::string& sub : sub_directories(path)) watch(sub, depth - 1, false);
        return true;
    }

    std::string root_;
    std::map<std::string, std::unique_ptr<fd_struct>> watches_;
    refc_obj<fs_notifier_cb> callback_;
    int inotify_fd_;
    int32_t depth_;
};

class inotify_fs_thread : public thread {
public:
    // The descriptors are opened in order, and start runs only after all of them exist. inotify is
    // non-blocking so read_events can drain it until EAGAIN.
    explicit inotify_fs_thread(int32_t timeout_ms) : thread(false, "", 0), timeout_ms_(timeout_ms) {
        static const logger lg("inotify_fs_thread::ctor");
        inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd_ < 0) {
            lg.log_int("error occurred %1%", errno);
            throw errno_error("inotify_fs_thread", "inotify_init");
        }
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) {
            lg.log_int("error occurred %1%", errno);
            // The error is built before close_all because errno_error reads errno and close may
            // change it.
            exception e = errno_error("inotify_fs_thread", "epoll_create");
            close_all();
            throw e;
        }
        if (::pipe2(quit_, O_CLOEXEC) != 0) {
            exception e = errno_error("inotify_fs_thread", "pipe");
            close_all();
            throw e;
        }
        // Both descriptors are registered for EPOLLIN and are told apart by data.fd.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = inotify_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, inotify_fd_, &ev);
        ev.data.fd = quit_[0];
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, quit_[0], &ev);
        start();
    }

    // join comes first so the thread no longer reads the pipe. The drain below is then
    // non-blocking and stops at the first short read, and a queued null quit message holds no
    // reference.
    ~inotify_fs_thread() override {
        join();
        // Messages the thread never read still hold a reference each.
        ::fcntl(quit_[0], F_SETFL, O_NONBLOCK);
        notify_struct* left = nullptr;
        while (::read(quit_[0], &left, sizeof left) == static_cast<ssize_t>(sizeof left))
            if (left) left->release();
        close_all();
    }

    int inotify_fd() const { return inotify_fd_; }

    // A null pointer asks the thread to end.
    void send(notify_struct* s) {
        // The pointer's bytes are the message. A write of that size is below PIPE_BUF and so
        // atomic. The reference keeps the object alive while it waits in the pipe and is given
        // back if the write fails.
        static const logger lg("inotify_fs_thread::add");
        lg.log("writing to pipe");
        if (s) s->add_ref();
        ssize_t n;
        do {
            n = ::write(quit_[1], &s, sizeof s);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof s) && s) s->release();
    }

protected:
    // An exception from loop ends the thread without any report.
    void run() override {
        static const logger lg("inotify_fs_thread::run");
        try {
            loop(lg);
        } catch (...) {
        }
        // The watches go while the inotify descriptor is still open.
        for (auto& [p, s] : served_) s->drop_all();
        served_.clear();
    }

private:
    void loop(const logger& lg) {
        for (;;) {
            epoll_event events[2];
            // Two slots are enough because only two descriptors are registered. With a timeout of
            // -1 the wait has no limit. On time-out n is 0 and only the retry pass below runs.
            const int n = ::epoll_wait(epoll_fd_, events, 2, timeout_ms_);
            if (n < 0) {
                if (errno == EINTR) continue;
                lg.log_str("epoll error %1%", last_error_text());
                throw error_in("run");
            }
            std::vector<notify_struct*> added;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == quit_[0]) {
                    notify_struct* s = nullptr;
                    ssize_t r;
                    do {
                        r = ::read(quit_[0], &s, sizeof s);
                    } while (r < 0 && errno == EINTR);
                    if (r != static_cast<ssize_t>(sizeof s)) {
                        lg.log_str("error reading from pipe %1%", last_error_text());
                        continue;
                    }
                    if (!s) {
                        lg.log("got quit");
                        return;
                    }
                    refc_obj<notify_struct> held(s);
                    s->release();  // the reference sent through the pipe
                    served_[s] = held;
                    // Roots set up in this round are skipped by the retry pass, so a failed root
                    // is not tried twice at once.
                    added.push_back(s);
                    s->watch_root();
                } else if (fd == inotify_fd_) {
                    read_events(lg);
                } else {
                    lg.log("unhandled event");
                }
            }
            // Roots without any watch (missing, or deleted) are tried again.
            for (auto& [p, s] : served_) {
                if (s->has_watches() || std::find(added.begin(), added.end(), p) != added.end()) continue;
                // A root that gains a watch on retry is reported changed. A retry that fails calls
                // watch_failed again, once per wake-up.
                if (s->watch_root()) s->report_changed();
            }
        }
    }

    void read_events(const logger& lg) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            // Reads until EAGAIN, so every queued record is handled before the next epoll_wait.
            const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) lg.log_str("read error on inotify %1%", last_error_text());
                return;
            }
            if (n == 0) return;
            size_t at = 0;
            const auto size = static_cast<size_t>(n);
            while (size - at >= sizeof(inotify_event)) {
                inotify_event ev;
                std::memcpy(&ev, buffer + at, sizeof ev);
                // A record is the fixed header plus ev.len name bytes; with len 16 the next record
                // starts sizeof(inotify_event) + 16 bytes further on. memcpy avoids reading a
                // misaligned header.
                const size_t record = sizeof ev + ev.len;
                if (record > size - at) break;
                at += record;
                if (ev.mask & IN_Q_OVERFLOW) {
                    // Events were lost: every root may have changed.
                    for (auto& [p, s] : served_) s->report_changed();
                    continue;
                }
                // Each root gets each record, and handle ignores wds that are not its own.
                for (auto& [p, s] : served_) s->handle(ev.wd, ev.mask);
            }
        }
    }

    void close_all() {
        for (int* fd : {&epoll_fd_, &inotify_fd_, &quit_[0], &quit_[1]}) {
            // Each descriptor is set to -1 after closing, so a second call, or a call after a
            // failed constructor, closes nothing twice.
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    int32_t timeout_ms_;
    int epoll_fd_ = -1;
    int inotify_fd_ = -1;
    int quit_[2] = {-1, -1};
    // Touched by the thread only, and by the destructor after join.
    std::map<notify_struct*, refc_obj<notify_struct>> served_;
};

fs_notifier_ex::fs_notifier_ex(const refc_obj<fs_notifier_cb>& callback, int32_t timeout_ms)
    : callback_(callback), thread_(std::make_unique<inotify_fs_thread>(timeout_ms)) {}

fs_notifier_ex::~fs_notifier_ex() {
    // The null message ends the loop. The reset then joins the thread and releases roots still
    // queued, before the callback reference goes.
    thread_->send(nullptr);
    thread_.reset();
    callback_.reset();
}

void fs_notifier_ex::add(const std::string& path, int32_t depth) {
    // The extra reference spans send, so s stays alive until send has taken its own reference and,
    // after a failed write, given it back.
    auto* s = new notify_struct(callback_, thread_->inotify_fd(), path, depth);
    s->add_ref();
    thread_->send(s);
    s->release();
}

} // namespace pelk
