#pragma once
// The service's command endpoint: "/tmp/" + name + ".ipc", open to every
// local user, one request and one reply per connection. Each connection is
// served on a thread of its own so that no local user can hold up the
// service; how many run at once is capped overall and per peer uid (a user
// holding more than another loses its newest waiting connection to it), and
// a request must be complete within 30 s of the accept however its bytes
// come. Each uid but root is served a burst of commands, then one a second:
// a command whose turn would come after those 30 s is refused at once, and
// one whose caller hangs up while it waits gives its turn back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace daemon_impl {

class command_endpoint {
public:
    // Runs on the connection's thread; fd is the connection (for its peer).
    using handler = std::function<std::string(int fd, const std::string& request)>;

    // Takes the name over (unlink, then bind). Throws errno_error("ipc", ...)
    // when it cannot listen.
    command_endpoint(const std::string& name, handler h);
    command_endpoint(const command_endpoint&) = delete;
    command_endpoint& operator=(const command_endpoint&) = delete;
    // Stops accepting, ends the connections still open and waits for their
    // threads; removes the socket file while it is still this endpoint's.
    ~command_endpoint();

    const std::string& path() const { return path_; }

    // Shared with the connection threads, which may outlive the wait for
    // them by the last instructions of their exit.
    struct connections;

private:
    void accept_loop();

    std::shared_ptr<connections> connections_;
    std::string path_;
    int listen_fd_ = -1;
    int quit_[2] = {-1, -1};
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    std::thread acceptor_;
};

namespace detail {
// Tests: the caps (16 at once, 4 per uid, 4 of the 16 kept for uid 0) and the
// request deadline (30 s).
void set_command_limits(int total, int per_uid, int64_t request_ms, int reserved_for_root = 4);
// Tests: the commands each uid but root is served at once (16) and after
// that a second (1); every uid starts afresh.
void set_command_pacing(double burst, double per_second);
// Tests: the places uid's connections hold, and the connections accepted by
// every endpoint of the process, each counted once its thread runs or it
// was refused.
int command_places_held(uid_t uid);
uint64_t command_connections_accepted();
} // namespace detail

} // namespace daemon_impl
