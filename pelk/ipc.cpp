/*
 * Provides service endpoints on Unix stream sockets. open_ipc_socket builds the socket path and
 * either connects or binds and listens. An ipc owns a pipe_server thread that polls the listening
 * socket and a quit pipe, accepts one connection at a time, reads one request frame, passes it to
 * the owner's handle and writes the reply frame back. stop destroys that thread and removes the
 * socket file only when it is still the one this endpoint bound. sendCommandEx is the client side.
 */
#include "pelk/ipc.h"

#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "pelk/socket.h"
#include "pelk/spare_descriptor.h"
#include "pelk/thread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelk {

namespace {

// The default is 30 s; relaxed ordering is enough since only the value itself is read, once per
// connection.
std::atomic<int64_t> connection_timeout_ms{30000};

bool set_blocking(int fd, bool blocking) {
    int on = blocking ? 0 : 1;
    return ::ioctl(fd, FIONBIO, &on) == 0;
}

void set_timeouts(int fd) {
    const int64_t ms = connection_timeout_ms.load(std::memory_order_relaxed);
    // Example: 1500 ms gives 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connect_socket(int fd, const sockaddr_un& address, socklen_t length) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    // Any failure other than EINTR is returned at once, with connect's errno left in place.
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // After a completed poll, SO_ERROR holds the connect's outcome, and it is copied into errno
    // for the caller's log line.
    if (r < 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    if (error != 0) errno = error;
    return error == 0;
}

int socket_type() { return SOCK_STREAM | SOCK_CLOEXEC; }

} // namespace

bool open_ipc_socket(std::string& path, const std::string& name, bool listen, int& fd, bool group_only,
                     bool in_home) {
    path = (in_home ? get_home_dir_() + "/" : std::string("/tmp/")) + name + ".ipc";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of 108 bytes or more is cut with no terminating NUL, and the address length covers
    // only the bytes copied.
    const size_t copied = std::min(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), copied);
    // The 2 accounts for sun_family, which precedes sun_path.
    const auto length = static_cast<socklen_t>(copied + 2);
    // The socket file has the cut name; unlink and chmod must use it too.
    path.resize(copied);

    fd = create_socket(AF_UNIX, socket_type(), 0);
    if (fd == -1) return false;
    // On a failed connect fd stays open; the caller closes it.
    if (!listen) return connect_socket(fd, address, length);

    if (!set_blocking(fd, true)) return false;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    if (::listen(fd, 20) != 0) return false;
    // The mode is set after bind, since bind is what creates the file.
    return ::chmod(path.c_str(), group_only ? 0660 : 0666) == 0;
}

class pipe_server : public thread {
public:
    pipe_server(int listen_fd, ipc* owner) : thread(false, "", 0), listen_fd_(listen_fd), owner_(owner) {
        // On failure the listening socket is closed here, because no destructor runs for a
        // half-built server.
        if (::pipe2(quit_, O_CLOEXEC) != 0) {
            exception e = errno_error("pipe_server", "pipe");
            ::close(listen_fd_);
            throw e;
        }
    }

    // One byte on the quit pipe wakes run's poll, and the write is retried on EINTR. join comes
    // before the closes so that the thread never polls a closed descriptor.
    ~pipe_server() override {
        const char x = 'X';
        ssize_t n;
        do {
            n = ::write(quit_[1], &x, 1);
        } while (n < 0 && errno == EINTR);
        join();
        ::close(quit_[0]);
        ::close(quit_[1]);
        ::close(listen_fd_);
    }

protected:
    void run() override {
        // Non-blocking, so that an accept after poll cannot hang when the waiting connection went
        // away.
        set_blocking(listen_fd_, false);
        // Given up for a moment when descriptors run out, to refuse the
        // connection waiting rather than spin on it.
        spare_descriptor spare;
        for (;;) {
            spare.refill();
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 1) continue;
            // Quit is checked before the listening socket, so a pending quit ends the loop even
            // while connections wait.
            if (p[1].revents) {
                char c;
                (void)::read(quit_[0], &c, 1);
                return;
            }
            if (!(p[0].revents & POLLIN)) continue;
            bool wait_first = false;
            const int c = spare.accept(listen_fd_, nullptr, nullptr, wait_first);
            if (c < 0) {
                // Nothing could be freed: the quit pipe still ends the pause.
                pollfd q{quit_[0], POLLIN, 0};
                if (wait_first) (void)::poll(&q, 1, 100);
                continue;
            }
            // Connections are served one at a time; others wait in the backlog of 20.
            serve(c);
            ::close(c);
        }
    }

private:
    void serve(int c) {
        set_blocking(c, true);
        // The endpoint may be world-connectable: a silent client must not
        // hold the server for ever.
        set_timeouts(c);
        std::string request;
        // A short or oversized request gets no reply; run then closes the connection.
        if (!read_ipc_frame(c, request)) return;
        try {
            const std::string reply = owner_->handle(c, request);
            (void)write_ipc_frame(c, reply);
        } catch (...) {
            // No reply; the server goes on.
        }
    }

    int listen_fd_;
    ipc* owner_;
    int quit_[2] = {-1, -1};
};

ipc::ipc(const std::string& name, bool throw_on_error, bool group_only) {
    int fd = -1;
    if (!open_ipc_socket(path_, name, true, fd, group_only, false)) {
        exception e = errno_error("ipc", "socket");
        if (fd != -1) ::close(fd);
        if (throw_on_error) throw e;
        return;
    }
    // Built but not started; see start.
    server_ = std::make_unique<pipe_server>(fd, this);
    struct stat st {};
    // If stat fails, dev and inode stay 0, so stop will not match the file and will leave it.
    if (::stat(path_.c_str(), &st) == 0) {
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
}

ipc::~ipc() { stop(); }

void ipc::start() {
    if (!server_) return;
    try {
        server_->start();
    } catch (...) {
        // Already started.
    }
}

void ipc::stop() {
    if (!server_) return;
    // Remove the file only while it is still this endpoint's socket; a newer
    // endpoint may have replaced it.
    struct stat named {};
    const bool same =
        ::stat(path_.c_str(), &named) == 0 && named.st_ino == file_ino_ && named.st_dev == file_dev_;
    // The server is reset before the unlink, so its thread has ended and the listening socket is
    // closed first. The stat above is taken before both.
    server_.reset();
    if (same) ::unlink(path_.c_str());
}

bool sendCommandEx(const std::string& name, const std::string& request, uint32_t flags, std::string* reply) {
    std::string path;
    int fd = -1;
    bool ok = false;
    try {
        // The chain stops at the first step that fails.
        ok = open_ipc_socket(path, name, false, fd, false, (flags & 4) != 0) && write_ipc_frame(fd, request) &&
             (!reply || read_ipc_frame(fd, *reply));
    } catch (...) {
        ok = false;
    }
    // errno is kept across close so that the log line names the failing step's error. A failed
    // close also fails the call.
    const int saved = errno;
    if (fd != -1 && ::close(fd) != 0) ok = false;
    else errno = saved;
    if (!ok) {
        // The logger is built once, on the first failure.
        static const logger lg("sendCommandEx");
        lg.log_str("%1%", last_error_text());
    }
    return ok;
}

bool sendCommand(const std::string& name, const std::string& request, std::string* reply) {
    return sendCommandEx(name, request, 0, reply);
}

namespace detail {
void set_ipc_connection_timeout_ms(int64_t ms) { connection_timeout_ms.store(ms, std::memory_order_relaxed); }
} // namespace detail

} // namespace pelk
