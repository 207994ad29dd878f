/*
 * Carries framed packets between the daemon and its agent over a local socket. Free functions read
 * and write one frame on a descriptor, set blocking mode and timeouts, and report the peer's uid.
 * ipc_socks owns the socket and a pipe: wake writes a byte to the pipe so that a reader blocked in
 * read_frame_wakeable returns false. send and close share a mutex, so a send never uses a
 * descriptor while it is being closed. The msg builders push each message's fields in a fixed
 * order, and the detail functions hold the process-wide send and hello timeouts.
 */
#include "KAVU_daemon/agent_channel.h"

#include "KAVU_daemon/deadline_read.h"
#include "KAVU_daemon/installation.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/ipc.h"
#include "pelk/ipc_frame.h"
#include "pelk/packet.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_impl {

flag::item agent_exit_reason("2025-03-26 LIB-1543 kill loginwindow if launch agent does not start", false);

namespace {

std::atomic<int64_t> send_timeout_ms{30000};
std::atomic<int64_t> hello_timeout_ms{30000};

// Repeats a call that failed with EINTR, up to 100 more times, and returns its last result.
template <typename F>
auto retry_eintr(F&& call) {
    auto r = call();
    for (int i = 0; i < 100 && r < 0 && errno == EINTR; ++i) r = call();
    return r;
}

// Splits milliseconds for socket timeouts: 2500 gives 2 s and 500000 µs.
timeval to_timeval(int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

} // namespace

// The endpoint is the service name with _hlp appended; the display string filled by service_name
// is not used.
std::string agent_endpoint_name() {
    std::string display;
    return daemon_service::installation::get().service_name(display) + "_hlp";
}

namespace {
// out is cleared first, so it is empty when the read fails; on success the read string's bytes are
// moved into out.
template <typename Read>
bool read_into(netbuf& out, Read&& read) {
    out.clear();
    std::string data;
    if (!read(data)) return false;
    out.append_string_move(data, false);
    return true;
}
} // namespace

bool read_frame(int fd, netbuf& out) {
    return read_into(out, [fd](std::string& data) { return pelk::read_ipc_frame(fd, data); });
}

// Calls the string overload with the deadline, so the frame must arrive by deadline_ms.
bool read_frame_until(int fd, int64_t deadline_ms, netbuf& out) {
    return read_into(out, [&](std::string& data) { return read_frame_until(fd, deadline_ms, data); });
}

bool write_frame(int fd, netbuf& packet, bool wait) {
    const char* data = nullptr;
    int32_t length = 0;
    // The frame writer needs one contiguous block; an empty packet may give null data, so an empty
    // view is passed in that case.
    packet.linearize(data, length);
    // With wait false the write uses MSG_DONTWAIT, so a full socket makes it fail instead of
    // blocking.
    return pelk::write_ipc_frame(fd, std::string_view(data ? data : "", static_cast<size_t>(length)),
                                 wait ? 0 : MSG_DONTWAIT);
}

int peer_uid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // Returns -1 when the option fails or returns a short structure.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return -1;
    return static_cast<int>(cred.uid);
}

void set_socket_blocking(int fd, bool blocking) {
    // FIONBIO with a nonzero value makes the socket non-blocking.
    int on = blocking ? 0 : 1;
    retry_eintr([&] { return ::ioctl(fd, FIONBIO, &on); });
}

void set_socket_timeouts(int fd, int64_t send_ms, int64_t receive_ms) {
    // A zero time means no timeout in that direction, as SO_SNDTIMEO and SO_RCVTIMEO define it.
    const timeval s = to_timeval(send_ms);
    const timeval r = to_timeval(receive_ms);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
}

const pelk::logger& proxy_logger() {
    static const pelk::logger lg("proxy");
    return lg;
}

std::string next_process_id() {
    // An id is the seconds at first use and a counter from 1, as in start_1 and start_2; fetch_add
    // keeps ids distinct across threads.
    static const int64_t start = static_cast<int64_t>(::time(nullptr));
    static std::atomic<int64_t> counter{0};
    return std::to_string(start) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

ipc_socks::ipc_socks(bool listen, const std::string& name) {
    int fds[2];
    // The wake pipe is made first, and the failure path below closes both of its ends.
    if (retry_eintr([&] { return ::pipe2(fds, O_CLOEXEC); }) != 0) throw pelk::errno_error("ipc_socks", "pipe");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    std::string path;
    int fd = -1;
    if (!pelk::open_ipc_socket(path, name, listen, fd, false, false)) {
        // The error is built before the closes below, so their errno cannot replace the socket's.
        pelk::exception e = pelk::errno_error("ipc_socks", "socket");
        if (fd != -1) ::close(fd);
        ::close(wake_read_);
        ::close(wake_write_);
        throw e;
    }
    fd_ = fd;
    // Only a listening socket keeps its path, so that close deletes the socket file it created.
    if (listen) path_ = path;
}

ipc_socks::~ipc_socks() {
    ::close(wake_read_);
    ::close(wake_write_);
    close();
}

void ipc_socks::send(netbuf& packet) {
    // The lock orders concurrent sends and keeps close from releasing fd_ during a write; a closed
    // channel or a failed write throws.
    pelk::scoped_lock lock(mutex_);
    if (fd_ >= 0 && write_frame(fd_, packet)) return;
    throw pelk::exception("cannot send");
}

void ipc_socks::wake() {
    if (wake_write_ < 0) return;
    const char x = 'X';
    // Each wake leaves one byte in the pipe and each wait_readable that sees it reads one byte, so
    // one wake ends one wait.
    retry_eintr([&] { return ::write(wake_write_, &x, 1); });
}

bool ipc_socks::wait_readable() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        // Errors and interrupts lead to another poll; the wait has no timeout.
        if (::poll(p, 2, -1) < 1) continue;
        // A pending wake takes precedence over pending data.
        if (p[1].revents) {
            char c;
            retry_eintr([&] { return ::read(wake_read_, &c, 1); });
            return false;
        }
        return true;
    }
}

bool ipc_socks::read_frame_wakeable(netbuf& out) {
    out.clear();
    struct reading {
        ipc_socks* self;
        bool started;  // a byte of the frame has come
    } r{this, false};
    // Read callback for read_ipc_frame; returning -1 after a wake makes the frame read fail, so
    // this method returns false.
    auto read_some = [](void* context, void* buffer, size_t size) -> ssize_t {
        // Named references, not a structured binding: clang 14 lets no
        // lambda below capture one.
        auto& state = *static_cast<reading*>(context);
        ipc_socks* const self = state.self;
        bool& started = state.started;
        // The room a large frame took goes back while the peer is quiet, and
        // stays for a stream of them.
        if (!started && self->frame_.capacity() > pelk::ipc_frame_buffer::kept) {
            pollfd p{self->fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) self->frame_.trim();
        }
        if (!self->wait_readable()) return -1;
        const ssize_t n = retry_eintr([&] { return ::read(self->fd_, buffer, size); });
        started = started || n > 0;
        return n;
    };
    if (!pelk::read_ipc_frame(read_some, &r, frame_)) return false;
    frame_.lend(out);
    return true;
}

void ipc_socks::close() {
    int fd = -1;
    std::string path;
    {
        pelk::scoped_lock lock(mutex_);
        // The descriptor and path are taken under the lock, so a later send sees -1 and a second
        // close finds nothing to release; the close and delete run outside the lock.
        fd = std::exchange(fd_, -1);
        path = std::exchange(path_, std::string());
    }
    if (fd >= 0) ::close(fd);
    if (!path.empty()) {
        try {
            // A failure to delete the socket file is ignored.
            pelk::delete_file(path);
        } catch (...) {
        }
    }
}

namespace msg {

// The order of pushes in each builder is that message's layout; hello puts the session and version
// before its name.
void hello(netbuf& p, const std::string& session, int32_t version) {
    pelk::netbuf_push_string(p, session);
    pelk::netbuf_push_int32(p, version);
    pelk::netbuf_push_cstring(p, "hello");
}

void console(netbuf& p, bool is_console) {
    pelk::netbuf_push_bool(p, is_console);
    pelk::netbuf_push_cstring(p, "console");
}

void cb(netbuf& event, const std::string& event_name, const std::string& id) {
    pelk::netbuf_push_string(event, event_name);
    pelk::netbuf_push_string(event, id);
    pelk::netbuf_push_cstring(event, "cb");
}

void exit(netbuf& p, const std::string* reason) {
    if (reason) pelk::netbuf_push_string(p, *reason);
    pelk::netbuf_push_cstring(p, "exit");
}

void run(netbuf& p, const std::string& id, const std::map<std::string, std::string>& env,
         const std::string& program, const std::vector<std::string>& args) {
    // Environment pairs come first, then their count, then the arguments in reverse followed by
    // their count, then the program, the name and the id.
    for (const auto& [key, value] : env) {
        pelk::netbuf_push_string(p, key);
        pelk::netbuf_push_string(p, value);
    }
    pelk::netbuf_push_uint32(p, static_cast<uint32_t>(env.size()));
    for (auto it = args.rbegin(); it != args.rend(); ++it) pelk::netbuf_push_string(p, *it);
    pelk::netbuf_push_uint32(p, static_cast<uint32_t>(args.size()));
    pelk::netbuf_push_string(p, program);
    pelk::netbuf_push_cstring(p, "run");
    pelk::netbuf_push_string(p, id);
}

void terminate(netbuf& p, const std::string& id) {
    pelk::netbuf_push_cstring(p, "terminate");
    pelk::netbuf_push_string(p, id);
}

void stop_agent(netbuf& p) {
    pelk::netbuf_push_cstring(p, "stop_agent");
    pelk::netbuf_push_cstring(p, "");
}

} // namespace msg

namespace detail {

// The timeouts are atomics, so other threads reading them through the getters always see whole
// values.
void set_agent_socket_timeouts_ms(int64_t send_ms, int64_t hello_ms) {
    send_timeout_ms = send_ms;
    hello_timeout_ms = hello_ms;
}
int64_t agent_send_timeout_ms() { return send_timeout_ms.load(); }
int64_t agent_hello_timeout_ms() { return hello_timeout_ms.load(); }

} // namespace detail

} // namespace daemon_impl
