#pragma once
// The open descriptors of another process (by /proc): how many, the lowest
// free number, its soft limit, and the most seen while a watch runs; and
// this process's descriptors used up for a while.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// The numbers of pid's open descriptors; empty when it cannot be read.
inline std::set<int> open_descriptors(pid_t pid) {
    std::set<int> out;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    ::closedir(d);
    return out;
}

// The number pid's next descriptor would get.
inline int lowest_free_descriptor(pid_t pid) {
    const std::set<int> open = open_descriptors(pid);
    int n = 0;
    while (open.count(n) != 0) ++n;
    return n;
}

// pid's soft limit of descriptors becomes soft (its hard one stays).
inline bool limit_descriptors(pid_t pid, rlim_t soft) {
    struct rlimit now {};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
    const struct rlimit wanted {soft, now.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

// The most descriptors pid held at once, looked at every millisecond from
// construction on.
class peak_descriptors {
public:
    explicit peak_descriptors(pid_t pid)
        : watcher_([this, pid] {
              while (!stop_) {
                  const size_t n = open_descriptors(pid).size();
                  size_t was = peak_.load();
                  while (n > was && !peak_.compare_exchange_weak(was, n)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    peak_descriptors(const peak_descriptors&) = delete;
    peak_descriptors& operator=(const peak_descriptors&) = delete;
    ~peak_descriptors() {
        stop_ = true;
        watcher_.join();
    }
    size_t peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> peak_{0};
    std::thread watcher_;  // last: starts after the members it uses
};

// Every descriptor number below the process's limit taken, with free ones
// left open to the test; the limit and the numbers given back when it goes.
class descriptors_used_up {
public:
    explicit descriptors_used_up(int left_free) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        for (const int fd : open_descriptors(::getpid())) highest = std::max(highest, fd);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < left_free && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    descriptors_used_up(const descriptors_used_up&) = delete;
    descriptors_used_up& operator=(const descriptors_used_up&) = delete;
    ~descriptors_used_up() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<int> taken_;
};

// How many of this process's descriptors are open on /dev/null.
inline size_t dev_null_descriptors() {
    size_t n = 0;
    for (const int fd : open_descriptors(::getpid())) {
        char target[64];
        const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        n += len == 9 && std::string(target, 9) == "/dev/null";
    }
    return n;
}

} // namespace test_support
