#pragma once
// The channel between the root service and the agent in each login session:
// length-prefixed frames of value-stack packets over one Unix socket per
// agent, the socket object both ends use, and the messages of both ways.

#include "flag/item.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"
#include "pelk/semaphore.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

// Both the channel's protocol version and the daemon version the probe compares.
constexpr int32_t proxy_version = 305441708;

// On: the agent sends its end reason with "exit", the service logs it and
// numbers its connections.
extern flag::item agent_exit_reason;

// The installation's service name + "_hlp"; the socket is "/tmp/" + this + ".ipc".
std::string agent_endpoint_name();

// One frame into out; false on a short read, an error, a receive time-out or
// a length above pelk::ipc_frame_limit (refused before any allocation).
bool read_frame(int fd, netbuf& out);
// The same with one deadline (a tick in ms) for the whole frame, however its
// bytes trickle in.
bool read_frame_until(int fd, int64_t deadline_ms, netbuf& out);
// False when the write fails or the packet is above the frame limit.
// Without wait, also when the socket cannot take the whole frame at once
// (part of it may be written then).
bool write_frame(int fd, netbuf& packet, bool wait = true);
// The peer's uid from SO_PEERCRED; -1 when it cannot be had.
int peer_uid(int fd);
// ioctl FIONBIO; interrupted calls are repeated.
void set_socket_blocking(int fd, bool blocking);
// SO_SNDTIMEO / SO_RCVTIMEO; 0 waits without limit.
void set_socket_timeouts(int fd, int64_t send_ms, int64_t receive_ms);

// The logger "proxy" of both ends' run handling.
const pelk::logger& proxy_logger();

// Seconds since 1970 at the first call, "_" and a process-wide counter from 1.
std::string next_process_id();

// The socket object of both ends.
class ipc_socks {
public:
    // Listening (the service) or connecting (an agent) on name's endpoint.
    // Throws errno_error("ipc_socks", "pipe" or "socket").
    explicit ipc_socks(bool listen, const std::string& name = agent_endpoint_name());
    ipc_socks(const ipc_socks&) = delete;
    ipc_socks& operator=(const ipc_socks&) = delete;
    virtual ~ipc_socks();

    // One frame; throws "cannot send".
    void send(netbuf& packet);
    // Makes the owner's loop stop waiting.
    void wake();
    // True when the socket is readable (or closed); false on a wake, whose byte is taken.
    bool wait_readable();
    // One frame, each read waiting through wait_readable, so a wake also
    // ends a frame that is half read. out borrows the socket's own frame
    // buffer, whose room large frames took goes back once the peer has been
    // quiet for pelk::ipc_frame_quiet_ms.
    bool read_frame_wakeable(netbuf& out);
    // Closes the socket and, when listening, removes its file.
    void close();

    int socket_fd() const { return fd_; }

protected:
    // As wait_readable, or 0 when timeout_ms (-1: none) passed first.
    int wait_readable_for(int timeout_ms);

    pelk::rec_mutex mutex_;  // guards sending, fd_ and path_
    int wake_read_ = -1;
    int wake_write_ = -1;
    int fd_ = -1;
    std::string path_;  // listening side only
    pelk::ipc_frame_buffer frame_;  // read_frame_wakeable's thread only
    pelk::semaphore ended_{2147483647, 0};
    pelk::semaphore started_{2147483647, 0};
};

// Message builders, in the push order the peer pops in reverse.
namespace msg {
void hello(netbuf& p, const std::string& session, int32_t version = proxy_version);
void console(netbuf& p, bool is_console);
// event already holds the event's fields.
void cb(netbuf& event, const std::string& event_name, const std::string& id);
void exit(netbuf& p, const std::string* reason);
void run(netbuf& p, const std::string& id, const std::map<std::string, std::string>& env,
         const std::string& program, const std::vector<std::string>& args);
void terminate(netbuf& p, const std::string& id);
void stop_agent(netbuf& p);
} // namespace msg

namespace detail {
// Time-outs of the agent channel's sockets: sends, and the service's wait
// for "hello". Tests shorten them.
void set_agent_socket_timeouts_ms(int64_t send_ms, int64_t hello_ms);
int64_t agent_send_timeout_ms();
int64_t agent_hello_timeout_ms();
} // namespace detail

} // namespace daemon_impl

#include "pelk/refc.h"

namespace daemon_impl {

// A conversation's handler: its loop, and a stop from another thread.
class proxy_handler : public pelk::refc_obj_class {
public:
    virtual void handle() = 0;
    // True when the loop ended in time.
    virtual bool stop() = 0;
};

// The objects at both ends of a connection that start programs.
class proxy_proc_start : public pelk::refc_obj_class {};

} // namespace daemon_impl
