#pragma once
// The root service's end of the agent channel: the acceptor on the agent
// endpoint, one connection object per accepted agent with its handler, and
// the service's step that stops the agents.

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/fd_holder.h"
#include "KAVU_daemon/frame_reader.h"
#include "KAVU_daemon/outgoing_frames.h"
#include "KAVU_daemon/proxy_service.h"
#include "KAVU_daemon/uid_places.h"
#include "KAVU_daemon/uid_log.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace daemon_impl {

// A place among the connections that have not greeted yet (32 in all, 4 per
// uid, 4 of the 32 kept for root); given back on release() or when it goes.
using greeting_slot = uid_places::place;

// One accepted agent connection; owns the descriptor.
class agent_connection final : public proxy_service {
public:
    // Frames before "hello" must all come within the greeting time-out from
    // now; slot is given back at the greeting. The connection's log lines
    // are charged to the peer's uid. wake: its nonblocking eventfd, which it
    // owns; -1 to make its own.
    agent_connection(std::string session, int fd, std::string name, uid_t uid = 0, greeting_slot slot = {},
                     int wake = -1);
    ~agent_connection() override;

    // Never waits: what the socket does not take now waits in the
    // connection's queue, which serve() writes as the agent reads.
    bool send(netbuf& packet) override;
    run_sent send_run(netbuf& packet, const std::string& id) override;
    bool withdraw_run(const std::string& id) override;
    // The connection's handler: hello, registration, console reports and
    // routing of "cb" events, and the writing of queued frames, until the
    // agent goes; then its runs fail.
    void serve();
    // Cuts the agent off: it can neither read nor tell anything more, so it
    // starts nothing after this (its runs then fail with "agent gone").
    void disconnect() override;

    std::string name() const override { return name_; }
    uid_t peer_uid() const override { return uid_; }

private:
    void route(netbuf& packet);
    bool read_next(netbuf& packet, bool greeted);
    outgoing_frames::result queue_frame(netbuf& packet, bool urgent, const std::string& tag = {});
    // serve's wait for the agent's next bytes, writing queued frames meanwhile.
    static bool await_readable(void* self, int64_t deadline_ms, bool idle);
    bool await_readable(int64_t deadline_ms);
    void cut_off();  // mutex_ held

    template <typename... A>
    void log(const pelk::logger& lg, const pelk::format_descriptor& pattern, const A&... args) {
        lines_.log(lg, pattern, args...);
    }

    int fd_;  // guarded by mutex_; 0 once closed
    const std::string name_;
    const uid_t uid_;
    const int64_t greet_by_;
    greeting_slot slot_;  // serve's thread only
    frame_reader reader_;  // serve's thread only
    // Its lines, charged to the peer's uid; serve's thread, then the destructor.
    uid_lines lines_;
    // Events of each run that come at most once ("starting", "session",
    // "started"), as bits; an agent repeating them is not heard again.
    std::map<std::string, unsigned> once_seen_;  // serve's thread only
    bool cut_ = false;  // guarded by mutex_: shut down, nothing more is sent
    const std::shared_ptr<std::atomic<size_t>> uid_queued_;  // what waits for this uid's agents
    outgoing_frames out_;  // guarded by mutex_
    std::atomic<bool> frames_wait_{false};  // out_ is not empty, as last seen under mutex_
    // When the queue last took its first frame or the agent last took bytes.
    int64_t progress_tick_ = 0;  // guarded by mutex_
    // Tells serve() that frames wait; nonblocking eventfd.
    fd_holder wake_;
};

// What one uid's agents may hold at once: a connection in each of its
// sessions, one more in each that its agent replaced lately, and those
// still to greet; each takes its socket and an eventfd.
inline constexpr int agent_descriptors_per_uid = (16 * 2 + 4) * 2;

// Stores notify in the registry and opens the listening endpoint; the
// caller posts handle() as a long task and calls stop() when done. A
// connection that comes when descriptors have run out is closed at once,
// with "refused a connection of uid %1%: out of descriptors". endpoint
// names the socket (the service's own unless a harness gives another).
pelk::refc_obj<proxy_handler> make_acceptor(agent_notify* notify, const std::string& endpoint = agent_endpoint_name());

// The agents object of the OS layer, as far as stopping goes.
class os_sys_v2_agent_proxy {
public:
    virtual void stop() = 0;

protected:
    os_sys_v2_agent_proxy() = default;
    os_sys_v2_agent_proxy(const os_sys_v2_agent_proxy&) = default;
    os_sys_v2_agent_proxy& operator=(const os_sys_v2_agent_proxy&) = default;
    ~os_sys_v2_agent_proxy() = default;
};

// Stops the agents object, then lets the OS executor drain for up to 400 ms.
void stop_agents(os_sys_v2_agent_proxy* agents);

namespace detail {
// Tests: how many connections may be waiting for their "hello" (32 in all,
// 4 per uid, 4 kept for root), and how long a replaced agent may still talk
// (3 s).
void set_agent_admission(int total, int per_uid, int64_t replaced_grace_ms, int kept_for_root = 4);
// Tests: in how many sessions at once the agents of one uid but root may be
// registered (16).
void set_agent_sessions_per_uid(size_t sessions);
// Tests: called on a registering connection's thread before the agent it
// replaced is told to stop; null for none.
void set_before_stopping_replaced(void (*hook)());
// Tests: the connections each uid but root may make at once (32) and after
// that a second (4); every uid starts afresh.
void set_agent_connection_pacing(double burst, double per_second);
} // namespace detail

} // namespace daemon_impl
