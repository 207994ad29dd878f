#include "KAVU_daemon/deadline_read.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"

#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/ipc.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

// The service waits up to 30 s for a command and allows 30 s each to receive
// the request and to send the reply; the call allows more than all of that.
std::atomic<int64_t> call_timeout_ms{120000};

const pelk::logger lg("daemon");

bool peer_is_root(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    return cred.uid == 0;
}

class os_ipc_impl final : public os_ipc {
public:
    std::string connect(const std::string& request) override {
        const std::string name = daemon_service::installation::get().ipc_name();
        std::string path;
        int fd = -1;
        const bool opened = pelk::open_ipc_socket(path, name, false, fd, false, false);
        std::string reply;
        const bool ok = opened && exchange(fd, path, request, reply);
        if (fd != -1) ::close(fd);
        if (!ok) {
            pelk::exception e;
            line_error(e, "cannot connect to ipc", 101);
            throw e;
        }
        return reply;
    }

private:
    static bool exchange(int fd, const std::string& path, const std::string& request, std::string& reply) {
        // Only the root service may read what its clients send.
        if (!peer_is_root(fd)) {
            log_args(lg, "refusing %1%: the service socket is not root's", path);
            return false;
        }
        const int64_t timeout = call_timeout_ms.load(std::memory_order_relaxed);
        timeval tv{static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>(timeout % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int64_t deadline = pelk::tick_ms() + timeout;
        return pelk::write_ipc_frame(fd, request) && read_frame_until(fd, deadline, reply);
    }
};

os_ipc_impl ipc_impl;

} // namespace

os_ipc* const os_ipc_instance = &ipc_impl;

namespace detail {
void set_ipc_call_timeout_ms(int64_t ms) { call_timeout_ms.store(ms, std::memory_order_relaxed); }
} // namespace detail

} // namespace daemon_impl
