#include "KAVU_daemon/regular_file.h"

#include "pelk/exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <linux/capability.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace daemon_impl {

namespace {

constexpr size_t min_chunk = 65536;
constexpr size_t max_chunk = 1 << 20;

// The calling thread's capability sets.
struct thread_caps {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool get_caps(thread_caps& caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, caps.data) == 0;
}

bool set_caps(const thread_caps& caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, caps.data) == 0;
}

constexpr auto invalid_id = static_cast<uid_t>(-1);

// The caller's user and group ids (real, effective, saved and so file-system
// ones) and groups on the calling thread alone, with no effective capability
// left: every check the kernel makes for the thread is then the caller's
// (files under /proc/sys look at the effective uid; CAP_SYS_PTRACE, for one,
// still opens another root process's /proc files). Raw system calls: the C
// library's wrappers change every thread of the process. Once the saved uid
// is the caller's nothing can be put back, so the thread must end after its
// work: a thread of its own, never one of a pool. False when any step failed;
// the thread is then left with some of the rights and must do nothing more.
bool take_caller_rights(const fs_rights& rights) {
    if (::syscall(SYS_setgroups, rights.groups.size(), rights.groups.data()) != 0) return false;
    // Groups first and the uid last: changing each takes a capability the
    // uid change may clear.
    if (::syscall(SYS_setresgid, rights.gid, rights.gid, rights.gid) != 0) return false;
    if (::syscall(SYS_setresuid, rights.uid, rights.uid, rights.uid) != 0) return false;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || ::syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0)
        return false;
    if (ruid != rights.uid || euid != rights.uid || suid != rights.uid || rgid != rights.gid ||
        egid != rights.gid || sgid != rights.gid)
        return false;
    // setfsuid and setfsgid report no failure: an invalid id reads back
    // what holds now.
    if (::syscall(SYS_setfsgid, invalid_id) != static_cast<long>(rights.gid) ||
        ::syscall(SYS_setfsuid, invalid_id) != static_cast<long>(rights.uid))
        return false;
    // A caller that is root keeps its capabilities through the uid change.
    thread_caps lowered;
    if (!get_caps(lowered)) return false;
    for (auto& d : lowered.data) d.effective = 0;
    thread_caps now;
    if (!set_caps(lowered) || !get_caps(now)) return false;
    for (const auto& d : now.data)
        if (d.effective != 0) return false;
    return true;
}

std::atomic<void (*)()> rights_hook{nullptr};

// A thread whose ids change makes the kernel clear the whole process's
// dumpable flag (one memory for all threads): while set, the caller's own
// processes could trace that thread, which has only the caller's ids, and so
// read and write the service's memory. The flag the service set comes back
// only when no helper thread is left, not even one still ending: the last
// one put it back.
struct helper_threads {
    std::mutex mutex;
    int count = 0;         // guarded by mutex
    int service_flag = 0;  // guarded by mutex; the flag before the first of them
    // Joined helpers /proc still listed after the wait: each keeps its count
    // until a later helper's end finds it gone.
    std::vector<pid_t> lingering;  // guarded by mutex
};

helper_threads& helpers() {
    static helper_threads* const h = new helper_threads;
    return *h;
}

// Counts one helper thread from before it starts until it is gone.
class counted_helper {
public:
    counted_helper() {
        helper_threads& h = helpers();
        std::lock_guard lock(h.mutex);
        if (h.count++ == 0) h.service_flag = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    }
    counted_helper(const counted_helper&) = delete;
    counted_helper& operator=(const counted_helper&) = delete;
    // A thread not seen gone keeps the count, and the flag stays cleared,
    // until a later helper's end sees it gone.
    ~counted_helper() {
        const bool ended = !started_ || gone(tid_, std::chrono::seconds(1));
        helper_threads& h = helpers();
        std::lock_guard lock(h.mutex);
        if (!ended) {
            h.lingering.push_back(tid_);
            return;
        }
        --h.count;
        std::erase_if(h.lingering, [&](pid_t tid) {
            if (!gone(tid, std::chrono::seconds(0))) return false;
            --h.count;
            return true;
        });
        if (h.count == 0 && h.service_flag == 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }

    // On the helper thread, before its ids change.
    void started() {
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        started_ = true;
    }

private:
    // The joined thread has ended its code, but the kernel may still be
    // ending it with its memory attached: gone once /proc no longer lists it.
    static bool gone(pid_t tid, std::chrono::steady_clock::duration wait) {
        const std::string path = "/proc/self/task/" + std::to_string(tid);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (::access(path.c_str(), F_OK) == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return errno == ENOENT;
    }

    pid_t tid_ = 0;
    bool started_ = false;
};

} // namespace

fd_holder open_regular(int dir, const std::string& name, bool follow_link, size_t limit, struct stat& st,
                       open_failure& why) {
    // O_PATH looks the name up without opening the file: no FIFO to wait on,
    // no device's open routine run.
    const fd_holder found(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (!found || ::fstat(found.get(), &st) != 0) {
        why = open_failure::missing;
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        why = open_failure::not_regular;
        return {};
    }
    if (limit != std::numeric_limits<size_t>::max() && static_cast<uintmax_t>(st.st_size) > limit) {
        why = open_failure::too_big;
        return {};
    }
    // The file just checked, opened for reading through its descriptor's
    // name (access is checked again, with the thread's rights). O_NONBLOCK:
    // a regular file whose reads would wait (some in /proc) fails instead.
    const std::string self = "/proc/self/fd/" + std::to_string(found.get());
    fd_holder fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        why = open_failure::unreadable;
        return {};
    }
    // What the caller reads is what the opened descriptor says (the mode
    // may have changed since the look-up).
    st = opened;
    why = open_failure::none;
    return fd;
}

fd_holder open_regular_as(const fs_rights& rights, const std::string& path, size_t limit, struct stat& st,
                          open_failure& why) {
    fd_holder out;
    why = open_failure::missing;
    counted_helper counted;
    // A new thread each time, ended with its work: its rights stay with it.
    std::thread helper([&] {
        counted.started();
        if (!take_caller_rights(rights)) return;
        if (auto hook = rights_hook.load()) hook();
        out = open_regular(AT_FDCWD, path, true, limit, st, why);
    });
    helper.join();
    return out;
}

netbuf read_to_end(int fd, size_t limit, size_t size_hint) {
    // Read straight into the buffer's room, in chunks sized so that even a
    // file at the limit stays well below the count of pieces at which the
    // buffer would copy itself into one.
    const auto chunk = static_cast<int32_t>(std::clamp<size_t>(size_hint / 64, min_chunk, max_chunk));
    netbuf out;
    size_t total = 0;
    for (;;) {
        char* room = nullptr;
        int32_t length = 0;
        out.reserve_back_room(chunk, room, length, true);
        const ssize_t n = ::read(fd, room, static_cast<size_t>(length));
        const int err = errno;
        out.consume_back(length - static_cast<int32_t>(n > 0 ? n : 0));
        if (n < 0 && err == EINTR) continue;
        if (n < 0) {
            errno = err;
            throw pelk::errno_error("file_get", "read");
        }
        if (n == 0) return out;
        total += static_cast<size_t>(n);
        if (total > limit) throw pelk::error_in("file_get");
    }
}

namespace detail {
void set_caller_rights_hook(void (*hook)()) { rights_hook.store(hook); }
} // namespace detail

} // namespace daemon_impl
