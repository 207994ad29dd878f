#pragma once
// A process descriptor (pidfd): it names one process for its whole life, so a
// signal sent through it never reaches a later process that reuses the pid.

#include <memory>
#include <sys/types.h>

namespace daemon_impl {

class pid_fd {
public:
    // Takes ownership of fd.
    explicit pid_fd(int fd) : fd_(fd) {}
    pid_fd(const pid_fd&) = delete;
    pid_fd& operator=(const pid_fd&) = delete;
    ~pid_fd();
    int get() const { return fd_; }

private:
    int fd_;
};

using pid_fd_ref = std::shared_ptr<const pid_fd>;

// pidfd_open; -1 with errno set on failure.
int open_pidfd(pid_t pid);
// pidfd_send_signal; -1 with errno set on failure.
int signal_pidfd(int fd, int sig);
// True once the process has ended (the descriptor turns readable).
bool pidfd_ended(int fd);
// The peer's descriptor of a Unix socket where the kernel offers it (SO_PEERPIDFD); null otherwise.
pid_fd_ref peer_pidfd(int socket_fd);

} // namespace daemon_impl
