#include "KAVU_daemon/command_endpoint.h"

#include "KAVU_daemon/deadline_read.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/uid_budget.h"
#include "KAVU_daemon/uid_log.h"
#include "KAVU_daemon/uid_places.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/ipc.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "pelk/spare_descriptor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

std::atomic<int64_t> request_ms{30000};
constexpr int64_t send_timeout_ms = 30000;

const pelk::logger lg("command_endpoint");

std::atomic<uint64_t> accepted_count{0};  // tests: connections placed or refused

// Connections served at once: 16, 4 per uid, 4 of them kept for root. A
// user whose connections hold the others' share loses its newest waiting
// one to a user that holds fewer.
uid_places& places() {
    static uid_places* const held = new uid_places({16, 4, 4});
    return *held;
}

// Every command makes root read, check or start something. Each user but
// root has a burst of them, then one a second; later ones wait their turn.
uid_budget& command_turns() {
    static uid_budget* const turns = new uid_budget(16, 1);
    return *turns;
}

// Sleeps until the turn comes; false when the peer hung up first or the
// endpoint ended the connection.
bool wait_for_turn(int fd, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return true;
        pollfd p{fd, POLLRDHUP, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

// A command's turn among its uid's; given back unless the command is served.
class command_turn {
public:
    command_turn() = default;
    command_turn(const command_turn&) = delete;
    command_turn& operator=(const command_turn&) = delete;
    ~command_turn() {
        if (taken_) command_turns().give_back(uid_, 1);
    }

    // Waits for uid's next turn, which must come before deadline (a tick in
    // ms); false when it would not, or the wait ended early.
    bool wait(int fd, uid_t uid, int64_t deadline) {
        const std::optional<double> seconds =
            command_turns().reserve(uid, 1, static_cast<double>(deadline - pelk::tick_ms()) / 1000);
        if (!seconds) {
            log_for_uid(uid, lg, "refused a command of uid %1%: too many commands", std::to_string(uid));
            return false;
        }
        uid_ = uid;
        taken_ = true;
        return wait_for_turn(fd, *seconds);
    }
    void use() { taken_ = false; }

private:
    uid_t uid_ = 0;
    bool taken_ = false;
};

// The connection taken with the spare descriptor, which closes it.
void refuse_without_descriptor(int fd, void*) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred)
        log_for_uid(cred.uid, lg, "refused a connection of uid %1%: out of descriptors", std::to_string(cred.uid));
    accepted_count.fetch_add(1);
}

} // namespace

struct command_endpoint::connections {
    explicit connections(handler h) : serve_request(std::move(h)) {}

    // Ends one connection's thread.
    void finished(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        open.erase(fd);
        ::close(fd);
        if (--active == 0) idle.notify_all();
    }

    const handler serve_request;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;      // guarded by mutex; connection threads
    std::set<int> open;  // guarded by mutex; connections being served
};

namespace {

// The request must be whole, and a uid's turn come, by the deadline.
void serve(const std::shared_ptr<command_endpoint::connections>& c, int fd, uid_t uid, int64_t accepted_ms,
           uid_places::place place) {
    timeval tv{static_cast<time_t>(send_timeout_ms / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int64_t deadline = accepted_ms + request_ms.load();
    std::string request;
    command_turn turn;
    if (read_frame_until(fd, deadline, request) && (uid == 0 || turn.wait(fd, uid, deadline)) && place.settle()) {
        turn.use();
        try {
            (void)pelk::write_ipc_frame(fd, c->serve_request(fd, request));
        } catch (...) {
            // No reply; the client sees the connection end.
        }
    }
    place.release();
    c->finished(fd);
}

} // namespace

command_endpoint::command_endpoint(const std::string& name, handler h)
    : connections_(std::make_shared<connections>(std::move(h))) {
    if (!pelk::open_ipc_socket(path_, name, true, listen_fd_, false, false)) {
        pelk::exception e = pelk::errno_error("ipc", "socket");
        if (listen_fd_ != -1) ::close(listen_fd_);
        throw e;
    }
    if (::pipe2(quit_, O_CLOEXEC) != 0) {
        pelk::exception e = pelk::errno_error("ipc", "pipe");
        ::close(listen_fd_);
        throw e;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

command_endpoint::~command_endpoint() {
    (void)!::write(quit_[1], "x", 1);
    acceptor_.join();
    {
        connections& c = *connections_;
        std::unique_lock<std::mutex> lock(c.mutex);
        // Wakes the connection threads out of their reads and writes.
        for (int fd : c.open) ::shutdown(fd, SHUT_RDWR);
        c.idle.wait(lock, [&c] { return c.active == 0; });
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == file_dev_ && named.st_ino == file_ino_)
        ::unlink(path_.c_str());
    ::close(listen_fd_);
    ::close(quit_[0]);
    ::close(quit_[1]);
}

void command_endpoint::accept_loop() {
    // A connection gone before its accept must not hold the loop.
    const int flags = ::fcntl(listen_fd_, F_GETFL);
    if (flags != -1) (void)::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
    // Given up for a moment when descriptors run out, to refuse the
    // connection waiting rather than spin on it; this thread only.
    pelk::spare_descriptor spare;
    for (;;) {
        spare.refill();
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 1) continue;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        bool wait_first = false;
        const int fd = spare.accept(listen_fd_, &refuse_without_descriptor, nullptr, wait_first);
        if (fd < 0) {
            // Nothing could be freed: a quit still ends the pause.
            pollfd q{quit_[0], POLLIN, 0};
            if (wait_first) (void)::poll(&q, 1, 100);
            continue;
        }
        // Counted once it holds its place and its thread runs, or is
        // refused: whoever waits for the count then finds it served or gone.
        struct count_when_done {
            ~count_when_done() { accepted_count.fetch_add(1); }
        } counted;
        const int64_t accepted = pelk::tick_ms();
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
            ::close(fd);
            continue;
        }
        uid_places::place place = places().take(cred.uid, fd);
        if (!place) {
            ::close(fd);
            log_for_uid(cred.uid, lg, "refused a connection of uid %1%: too many at once", std::to_string(cred.uid));
            continue;
        }
        connections& c = *connections_;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            ++c.active;
            c.open.insert(fd);
        }
        try {
            std::thread([shared = connections_, fd, uid = cred.uid, accepted, p = std::move(place)]() mutable {
                serve(shared, fd, uid, accepted, std::move(p));
            }).detach();
        } catch (...) {
            c.finished(fd);
        }
    }
}

namespace detail {
void set_command_limits(int total, int per_uid, int64_t ms, int reserved_for_root) {
    places().set_limits({total, per_uid, reserved_for_root});
    request_ms.store(ms);
}

void set_command_pacing(double burst, double per_second) { command_turns().reset(burst, per_second); }

int command_places_held(uid_t uid) { return places().held(uid); }

uint64_t command_connections_accepted() { return accepted_count.load(); }
} // namespace detail

} // namespace daemon_impl
