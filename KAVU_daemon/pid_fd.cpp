/*
 * Thin wrappers over the Linux pidfd system calls, plus a holder that closes the descriptor it
 * owns. peer_pidfd asks a Unix socket for its peer's descriptor and returns it in shared
 * ownership.
 */
#include "KAVU_daemon/pid_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace daemon_impl {

namespace {
// Older C library headers lack the option; the kernel number is fixed.
#ifdef SO_PEERPIDFD
constexpr int peer_pidfd_option = SO_PEERPIDFD;
#else
constexpr int peer_pidfd_option = 77;
#endif
} // namespace

pid_fd::~pid_fd() {
    if (fd_ >= 0) ::close(fd_);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signal_pidfd(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool pidfd_ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes this a check that never blocks.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

pid_fd_ref peer_pidfd(int socket_fd) {
    int fd = -1;
    socklen_t size = sizeof fd;
    // A size other than an int's counts as not offered, like a failing call.
    if (::getsockopt(socket_fd, SOL_SOCKET, peer_pidfd_option, &fd, &size) != 0 || size != sizeof fd || fd < 0)
        return nullptr;
    return std::make_shared<const pid_fd>(fd);
}

} // namespace daemon_impl
