#include "KAVU_daemon/agent_service.h"

#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/fd_holder.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/uid_budget.h"
#include "KAVU_daemon/uid_log.h"
#include "KAVU_daemon/version_probe.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/spare_descriptor.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

std::atomic<int32_t> connection_numbers{0};

// Connections that have not greeted may wait at most this many at once: a
// local user cannot keep the service's descriptors and threads for nothing,
// nor hold out root's agents or more of the others' places than they hold.
uid_places& greetings() {
    static uid_places* const places = new uid_places({32, 4, 4});
    return *places;
}
// Each registered agent keeps a connection and a thread: a user's agents
// may be registered in this many of its sessions at once.
std::atomic<size_t> sessions_per_uid{16};
// Each connection costs root logind queries and a pool thread: each uid but
// root has a burst of them, then a few a second; more are closed at once.
uid_budget& admissions() {
    static uid_budget* const turns = new uid_budget(32, 4);
    return *turns;
}
// How long an agent told to stop may still talk before its connection is closed.
std::atomic<int64_t> replaced_grace_ms{3000};
// Tests: runs between a registration and the stop of the agent it replaced.
std::atomic<void (*)()> before_stopping_replaced{nullptr};
// Frames the socket did not take wait for their agent: room for a frame of
// the largest size and a burst of a few dozen runs behind it; and for the
// agents of one uid together a bound of their own, so that one user's
// agents that do not read keep no room from another's.
constexpr size_t queue_per_agent = 2 * 1024 * 1024;
constexpr size_t queue_per_uid = 8 * 1024 * 1024;

// What waits for the agents of each uid; an entry lives as long as a
// connection of that uid holds it.
std::shared_ptr<std::atomic<size_t>> queued_for_uid(uid_t uid) {
    static pelk::rec_mutex* const mutex = new pelk::rec_mutex;
    static auto* const by_uid = new std::map<uid_t, std::weak_ptr<std::atomic<size_t>>>;  // guarded by mutex
    pelk::scoped_lock lock(*mutex);
    std::erase_if(*by_uid, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::atomic<size_t>>& entry = (*by_uid)[uid];
    std::shared_ptr<std::atomic<size_t>> held = entry.lock();
    if (!held) {
        held = std::make_shared<std::atomic<size_t>>(0);
        entry = held;
    }
    return held;
}

// Replaced connections in their grace time, at most one per session.
struct retiring_connections {
    pelk::rec_mutex mutex;
    std::map<std::string, pelk::refc_obj<proxy_service>> by_session;  // guarded by mutex
};

retiring_connections& retiring() {
    static retiring_connections* const table = new retiring_connections;
    return *table;
}

void close_retired(void* argument) {
    const pelk::refc_obj<proxy_service>& c = *static_cast<pelk::refc_obj<proxy_service>*>(argument);
    retiring_connections& t = retiring();
    pelk::refc_obj<proxy_service> gone;  // released after the mutex
    {
        pelk::scoped_lock lock(t.mutex);
        const auto it = t.by_session.find(c->session_id());
        if (it != t.by_session.end() && it->second == c) {
            gone = std::move(it->second);
            t.by_session.erase(it);
        }
    }
    c->disconnect();
}

// old was replaced and told to stop. It keeps its connection for the grace
// time, so that its "exit" and last events still come; a connection that
// an earlier replacement of the session left is closed at once. So one
// session holds at most its agent and the one that agent replaced.
void retire(const pelk::refc_obj<proxy_service>& old) {
    retiring_connections& t = retiring();
    pelk::refc_obj<proxy_service> earlier;
    {
        pelk::scoped_lock lock(t.mutex);
        earlier = std::exchange(t.by_session[old->session_id()], old);
    }
    if (earlier && !(earlier == old)) earlier->disconnect();
    auto* held = new pelk::refc_obj<proxy_service>(old);
    const pelk::task_callback task{&close_retired,
                                   [](void* a) { delete static_cast<pelk::refc_obj<proxy_service>*>(a); }, held};
    try {
        pelk::schedule_task_on_noid(pelk::tick_ms() + replaced_grace_ms.load(), pelk::timer_once,
                                    pelk::scheduler_pool(), task);
    } catch (...) {
        delete held;
        old->disconnect();
    }
}

// False once the peer has closed or shut down its side.
bool peer_connected(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

} // namespace

namespace agent_run {
namespace {

// The control of one run through an agent: its first terminate sends
// "terminate" for the run; later ones find no connection.
class proc_ctrl final : public proxy_proc_ctrl {
public:
    proc_ctrl(std::string id, pelk::refc_obj<proxy_service> connection)
        : id_(std::move(id)), connection_(std::move(connection)) {}

    void send_control(netbuf& packet) override {
        pelk::refc_obj<proxy_service> connection;
        {
            pelk::scoped_lock lock(mutex_);
            connection = std::move(connection_);
        }
        if (!connection) return;
        // A run whose frame still waits whole is taken back: it ends here,
        // as one stopped before its start, and its program never starts.
        if (connection->withdraw_run(id_)) {
            const pelk::refc_obj<os_proc_cb> cb = connection->find_run(id_);
            if (connection->remove_run(id_) && cb) ignoring_failures([&] { cb->error("process already stopped"); });
            return;
        }
        pelk::netbuf_push_string(packet, id_);
        connection->send(packet);
    }

private:
    const std::string id_;
    pelk::rec_mutex mutex_;
    pelk::refc_obj<proxy_service> connection_;  // guarded by mutex_
};

} // namespace
} // namespace agent_run

// ---- proxy_service ----

pelk::refc_obj<os_proc_ctrl> proxy_service::run_control(pelk::refc_obj<os_proc_cb> cb, const environment& env,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args) {
    const std::string id = next_process_id();
    pelk::refc_obj<os_proc_ctrl> ctrl(new agent_run::proc_ctrl(id, pelk::refc_obj<proxy_service>(this)));
    add_run(id, cb);
    netbuf packet;
    msg::run(packet, id, env, program, args);
    const run_sent sent = send_run(packet, id);
    if (sent == run_sent::sent) return ctrl;
    if (remove_run(id)) ignoring_failures([&] { cb->error(sent == run_sent::busy ? "agent busy" : "agent gone"); });
    return {};
}

void proxy_service::add_run(const std::string& id, pelk::refc_obj<os_proc_cb> cb) {
    pelk::scoped_lock lock(mutex_);
    runs_[id] = std::move(cb);
}

pelk::refc_obj<os_proc_cb> proxy_service::find_run(const std::string& id) {
    pelk::scoped_lock lock(mutex_);
    const auto it = runs_.find(id);
    return it == runs_.end() ? pelk::refc_obj<os_proc_cb>() : it->second;
}

bool proxy_service::remove_run(const std::string& id) {
    pelk::refc_obj<os_proc_cb> gone;  // released after the mutex
    pelk::scoped_lock lock(mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    gone = std::move(it->second);
    runs_.erase(it);
    return true;
}

void proxy_service::fail_runs() {
    std::map<std::string, pelk::refc_obj<os_proc_cb>> runs;
    {
        pelk::scoped_lock lock(mutex_);
        runs.swap(runs_);
    }
    for (auto& entry : runs) ignoring_failures([&] { entry.second->error("agent gone"); });
}

// ---- agent_connection ----

agent_connection::agent_connection(std::string session, int fd, std::string name, uid_t uid, greeting_slot slot,
                                   int wake)
    : proxy_service(std::move(session)),
      fd_(fd),
      name_(std::move(name)),
      uid_(uid),
      greet_by_(pelk::tick_ms() + detail::agent_hello_timeout_ms()),
      slot_(std::move(slot)),
      reader_(fd, &agent_connection::await_readable, this),
      lines_(uid),
      uid_queued_(queued_for_uid(uid)),
      out_(queue_per_agent, *uid_queued_, queue_per_uid),
      wake_(wake >= 0 ? wake : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

agent_connection::~agent_connection() {
    const pelk::logger lg(" client", &name_);
    log(lg, pelk::fmt<"done">());
    if (fd_ != 0) ::close(fd_);
}

// Callers are the service's shared executors: nothing waits for an agent.
outgoing_frames::result agent_connection::queue_frame(netbuf& packet, bool urgent, const std::string& tag) {
    const char* data = nullptr;
    int32_t length = 0;
    packet.linearize(data, length);
    const std::string_view bytes(data ? data : "", static_cast<size_t>(length));
    bool waits = false;
    outgoing_frames::result r = outgoing_frames::result::failed;
    {
        pelk::scoped_lock lock(mutex_);
        if (fd_ == 0 || cut_) return outgoing_frames::result::failed;
        const bool was_empty = out_.empty();
        r = out_.send(fd_, bytes, urgent, tag);
        if (r == outgoing_frames::result::failed) {
            cut_off();
            return r;
        }
        waits = !out_.empty();
        frames_wait_.store(waits);
        if (waits && was_empty) progress_tick_ = pelk::tick_ms();
    }
    if (waits) {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    return r;
}

// Controls are small and come at most once a run: they pass the bound.
bool agent_connection::send(netbuf& packet) { return queue_frame(packet, true) == outgoing_frames::result::sent; }

proxy_service::run_sent agent_connection::send_run(netbuf& packet, const std::string& id) {
    switch (queue_frame(packet, false, id)) {
    case outgoing_frames::result::sent:
        return run_sent::sent;
    case outgoing_frames::result::refused:
        return run_sent::busy;
    default:
        return run_sent::gone;
    }
}

bool agent_connection::withdraw_run(const std::string& id) {
    pelk::scoped_lock lock(mutex_);
    if (fd_ == 0 || cut_ || !out_.withdraw(id)) return false;
    frames_wait_.store(!out_.empty());
    return true;
}

// Both ways at once: what the agent has not read yet it can no longer
// answer with a start, and what it sent before is still read.
void agent_connection::cut_off() {
    cut_ = true;
    out_.clear();
    frames_wait_.store(false);
    if (fd_ != 0) ::shutdown(fd_, SHUT_RDWR);
}

void agent_connection::disconnect() {
    pelk::scoped_lock lock(mutex_);
    cut_off();
}

bool agent_connection::await_readable(void* self, int64_t deadline_ms, bool idle) {
    auto* c = static_cast<agent_connection*>(self);
    // An agent's stream of events costs no wait while nothing waits to go out.
    if (!idle && !c->frames_wait_.load() && (deadline_ms < 0 || pelk::tick_ms() < deadline_ms)) return true;
    return c->await_readable(deadline_ms);
}

// An agent is cut off when the socket has taken nothing more of what waits
// for it for the send time-out. The socket frees room only as whole pieces
// of what it holds are read (a piece may be half its buffer), so an agent
// must read up to half a socket buffer's worth within each send time-out,
// however it paces its reads; one that reads more slowly is cut off.
bool agent_connection::await_readable(int64_t deadline_ms) {
    const pelk::logger lg(" client", &name_);
    for (;;) {
        const int64_t now = pelk::tick_ms();
        if (deadline_ms >= 0 && now >= deadline_ms) return false;
        int64_t until = deadline_ms;
        bool waiting = false;
        {
            pelk::scoped_lock lock(mutex_);
            waiting = !out_.empty();
            if (waiting) {
                int64_t stalled_at = progress_tick_ + detail::agent_send_timeout_ms();
                // This thread may have been away; the socket may take more now.
                if (now >= stalled_at && out_.flush(fd_) > 0) {
                    progress_tick_ = now;
                    stalled_at = now + detail::agent_send_timeout_ms();
                    frames_wait_.store(!out_.empty());
                }
                if (now >= stalled_at) {
                    cut_off();
                    log(lg, pelk::fmt<"cut off: frames left unread">());
                    continue;
                }
                until = until < 0 ? stalled_at : std::min(until, stalled_at);
            }
        }
        int timeout = until < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(until - now, 0, 60000));
        // Without its eventfd, the queue is looked at now and then.
        if (!wake_ && (timeout < 0 || timeout > 100)) timeout = 100;
        pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0}, {wake_.get(), POLLIN, 0}};
        const int n = ::poll(p, wake_ ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (wake_ && (p[1].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
        if (p[0].revents & POLLOUT) {
            pelk::scoped_lock lock(mutex_);
            if (!cut_) {
                const ssize_t written = out_.flush(fd_);
                if (written < 0)
                    cut_off();
                else if (written > 0)
                    progress_tick_ = pelk::tick_ms();
                frames_wait_.store(!out_.empty());
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return true;
    }
}

bool agent_connection::read_next(netbuf& packet, bool greeted) {
    // Everything before "hello" has one deadline, however the peer trickles it.
    return greeted ? reader_.next(packet) : reader_.next_until(greet_by_, packet);
}

void agent_connection::serve() {
    const pelk::logger lg(" client", &name_);
    const pelk::refc_obj<proxy_service> self(this);
    agent_registry& registry = agent_registry::get();
    // What this thread writes for the agent (registration, its runs'
    // callbacks) is the agent user's doing.
    const charged_to_uid charged(uid_);
    log(lg, pelk::fmt<"running ...">());
    bool hello_seen = false;
    try {
        netbuf packet;
        // Only this thread reads fd_ or changes it.
        while (read_next(packet, hello_seen)) {
            std::string command;
            pelk::netbuf_pop_string(packet, command);
            log(lg, pelk::fmt<"got: %1%">(), command);
            if (command == "hello") {
                if (hello_seen) continue;
                int32_t version = 0;
                pelk::netbuf_pop_int32(packet, version);
                if (version != proxy_version) {
                    log(lg, pelk::fmt<"invalid version: %1%">(), std::to_string(version));
                    break;
                }
                if (!packet.empty()) {
                    std::string session;
                    pelk::netbuf_pop_string(packet, session);
                    if (session != session_id()) {
                        log(lg, pelk::fmt<"session mismatch">());
                        break;
                    }
                }
                // Only a valid greeting asks the installed daemon (once per
                // binary); a peer that leaves meanwhile stops waiting.
                bool probed = false;
                {
                    // What the probe logs is of the installed daemon, the service's own.
                    const charged_to_uid service(0);
                    probed = check_proxy_version([this] { return peer_connected(fd_); });
                }
                if (!probed) break;
                // A greeted agent may stay idle as long as it likes. Its place
                // goes back before it is registered, so before the agent it
                // replaces is told anything: a quick successor must find it free.
                slot_.release();
                pelk::refc_obj<proxy_service> old;
                if (!registry.register_agent(self, sessions_per_uid.load(), old)) {
                    log(lg, pelk::fmt<"refused an agent of uid %1%: too many sessions">(), std::to_string(uid_));
                    break;
                }
                hello_seen = true;
                if (old && !(old == self)) {
                    if (const auto hook = before_stopping_replaced.load()) hook();
                    log(lg, pelk::fmt<"stopping old: %1%">(), old->name());
                    netbuf stop;
                    msg::stop_agent(stop);
                    old->send(stop);
                    retire(old);
                }
            } else if (command == "console") {
                bool reported = false;
                pelk::netbuf_pop_bool(packet, reported);
                // Only a change is logged and evaluated.
                if (registry.report_console(self, reported)) log(lg, pelk::fmt<"console: %1%">(), reported ? "true" : "false");
            } else if (command == "cb") {
                if (!hello_seen) throw pelk::error_in("run");
                route(packet);
            } else if (command == "exit" && agent_exit_reason.get()) {
                if (!packet.empty()) {
                    std::string reason;
                    pelk::netbuf_pop_string(packet, reason);
                    if (!reason.empty()) log(lg, pelk::fmt<"exit reason: %1%">(), reason);
                }
            } else {
                log(lg, pelk::fmt<"unknown command: %1%">(), command);
            }
        }
    } catch (const pelk::exception& e) {
        log(lg, pelk::fmt<"failed to handle socket: %1%">(), e.what());
    } catch (...) {
        log(lg, pelk::fmt<"unknown error">());
    }
    slot_.release();
    registry.unregister_agent(self);
    {
        pelk::scoped_lock lock(mutex_);
        cut_ = true;
        out_.clear();
        frames_wait_.store(false);
        if (fd_ != 0) ::close(std::exchange(fd_, 0));
    }
    log(lg, pelk::fmt<"done">());
    fail_runs();
}

void agent_connection::route(netbuf& packet) {
    std::string id;
    pelk::netbuf_pop_string(packet, id);
    const pelk::refc_obj<os_proc_cb> cb = id.empty() ? pelk::refc_obj<os_proc_cb>() : find_run(id);
    if (!cb) {
        log(proxy_logger(), pelk::fmt<"unknown cb: %1%">(), id);
        return;
    }
    std::string event;
    try {
        pelk::netbuf_pop_string(packet, event);
    } catch (...) {
        event.clear();
    }
    // True the first time this run brings the event.
    const auto first = [&](unsigned bit) {
        unsigned& seen = once_seen_[id];
        return !(std::exchange(seen, seen | bit) & bit);
    };
    bool over = false;
    std::string text;
    if (event == "cout") {
        pelk::netbuf_pop_string(packet, text);
        ignoring_failures([&] { cb->output(text); });
    } else if (event == "error") {
        pelk::netbuf_pop_string(packet, text);
        ignoring_failures([&] { cb->error(text.c_str()); });
        over = true;
    } else if (event == "starting") {
        if (first(1)) ignoring_failures([&] { cb->starting(); });
    } else if (event == "session") {
        pelk::netbuf_pop_string(packet, text);
        if (text != session_id() && first(2))
            log(proxy_logger(), pelk::fmt<"invalid session received: %1% expecting: %2%">(), text, session_id());
    } else if (event == "started") {
        uint64_t pid = 0;
        pelk::netbuf_pop_uint64(packet, pid);
        if (first(4)) {
            ignoring_failures([&] { cb->session(session_id()); });
            ignoring_failures([&] { cb->started(pid); });
        }
    } else if (event == "stopped") {
        int32_t code = 0;
        pelk::netbuf_pop_int32(packet, code);
        ignoring_failures([&] { cb->stopped(code); });
        over = true;
    } else {
        log(proxy_logger(), pelk::fmt<"unknown command: %1%">(), event);
    }
    if (!over) return;
    once_seen_.erase(id);
    log(proxy_logger(), pelk::fmt<"removing cb: %1%">(), id);
    remove_run(id);
}

// ---- acceptor ----

namespace {

class acceptor final : public proxy_handler, public ipc_socks {
public:
    explicit acceptor(const std::string& endpoint) : ipc_socks(true, endpoint) {}

    void handle() override;
    bool stop() override {
        wake();
        return ended_.wait_ms(3000);
    }

private:
    void admit(int c);
    void pause_ms(int ms);

    // Given up for a moment when descriptors have run out, to take the
    // connection waiting and close it; handle's thread only.
    pelk::spare_descriptor spare_;
};

const pelk::logger& acceptor_lg() {
    static const pelk::logger l("acceptor");
    return l;
}

// One accepted connection on its way to its handler.
struct admission {
    fd_holder fd;
    int uid;
    greeting_slot slot;
    fd_holder wake;
};

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

void log_out_of_descriptors(int uid) {
    if (uid == -1) {
        PELK_LOG(acceptor_lg(), "refused a connection: out of descriptors");
        return;
    }
    log_for_uid(static_cast<uid_t>(uid), acceptor_lg(), "refused a connection of uid %1%: out of descriptors",
                std::to_string(uid));
}

// The connection taken with the spare descriptor, which closes it: its
// agent learns at once.
void refuse_without_descriptor(int c, void*) { log_out_of_descriptors(peer_uid(c)); }

// The caller's session when its user owns it, else "" (the reason logged).
std::string agent_session(const admission& a) {
    const pelk::logger& lg = acceptor_lg();
    pipe_info caller;
    try {
        daemon_client::read_pipe_info(caller, a.fd.get());
    } catch (...) {
    }
    const auto uid = static_cast<uid_t>(a.uid);
    if (caller.pid <= 0 || caller.session.empty()) {
        write_for_uid(uid, lg, "invalid agent");
        return {};
    }
    // Only the session's own user may serve as its agent.
    uid_t owner = 0;
    if (!detail::get_logind_queries().session_owner(caller.session, owner) || owner != static_cast<uid_t>(a.uid)) {
        log_for_uid(uid, lg, "not the session's owner: uid: %1% sid: %2%", std::to_string(a.uid), caller.session);
        return {};
    }
    log_for_uid(uid, lg, "pid: %1% uid: %2% sid: %3%", std::to_string(caller.pid), std::to_string(a.uid),
                caller.session);
    return caller.session;
}

// On a pool thread of the connection's own: its checks, the wait for its
// "hello" and for the version probe hold up no other connection.
void serve_admitted(void* argument) {
    admission& a = *static_cast<admission*>(argument);
    set_socket_blocking(a.fd.get(), true);
    set_socket_timeouts(a.fd.get(), detail::agent_send_timeout_ms(), 0);
    const auto uid = static_cast<uid_t>(a.uid);
    // The logind queries' lines too are the connecting user's doing.
    const charged_to_uid charged(uid);
    write_for_uid(uid, acceptor_lg(), "checking new sock ...");
    std::string session;
    try {
        session = agent_session(a);
    } catch (const pelk::exception& e) {
        log_for_uid(uid, acceptor_lg(), "error: %1%", e.what());
    } catch (...) {
        write_for_uid(uid, acceptor_lg(), "error: NA");
    }
    if (session.empty()) return;
    std::string name = session;
    if (agent_exit_reason.get()) name += "(" + std::to_string(connection_numbers.fetch_add(1)) + ")";
    pelk::refc_obj<agent_connection> connection(
        new agent_connection(session, a.fd.release(), std::move(name), uid, std::move(a.slot), a.wake.release()));
    connection->serve();
}

void acceptor::handle() {
    set_socket_blocking(fd_, false);
    PELK_LOG(acceptor_lg(), "waiting for clients ...");
    try {
        for (;;) {
            // Whenever none is held: the place a refusal freed may have
            // gone to another thread, and descriptors come back later.
            spare_.refill();
            if (!wait_readable()) break;
            bool wait_first = false;
            const int c = spare_.accept(fd_, &refuse_without_descriptor, nullptr, wait_first);
            if (c >= 0)
                admit(c);
            else if (wait_first)
                pause_ms(100);
        }
    } catch (const pelk::exception& e) {
        PELK_LOG_ARG(acceptor_lg(), str, "error: %1%", e.what());
    } catch (...) {
        PELK_LOG(acceptor_lg(), "error: NA");
    }
    close();
    ended_.post();
    started_.post();
}

// A wake meanwhile ends the pause and is left for the loop to see.
void acceptor::pause_ms(int ms) {
    pollfd p{wake_read_, POLLIN, 0};
    (void)::poll(&p, 1, ms);
}

void acceptor::admit(int c) {
    fd_holder fd(c);
    const int uid = peer_uid(c);
    if (uid == -1) return;
    // Each connection takes a second descriptor; without it, it is refused here.
    fd_holder wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake && out_of_descriptors(errno)) {
        log_out_of_descriptors(uid);
        return;
    }
    if (uid != 0 && !admissions().take(static_cast<uid_t>(uid), 1)) {
        log_for_uid(static_cast<uid_t>(uid), acceptor_lg(), "refused a connection of uid %1%: too many connections",
                    std::to_string(uid));
        return;
    }
    greeting_slot slot = greetings().take(static_cast<uid_t>(uid), c);
    if (!slot) {
        log_for_uid(static_cast<uid_t>(uid), acceptor_lg(), "refused a connection of uid %1%: too many waiting for hello",
                    std::to_string(uid));
        return;
    }
    auto* a = new admission{std::move(fd), uid, std::move(slot), std::move(wake)};
    try {
        pelk::scheduler_pool().post({&serve_admitted, [](void* p) { delete static_cast<admission*>(p); }, a});
    } catch (...) {
        delete a;
    }
}

} // namespace

pelk::refc_obj<proxy_handler> make_acceptor(agent_notify* notify, const std::string& endpoint) {
    agent_registry::get().set_notify(notify);
    return pelk::refc_obj<proxy_handler>(new acceptor(endpoint));
}

void stop_agents(os_sys_v2_agent_proxy* agents) {
    ignoring_failures([&] {
        if (agents) agents->stop();
        pelk::pcall(os_scheduler(), [] { return true; }).wait(400, true);
    });
}

namespace detail {
void set_agent_admission(int total, int per_uid, int64_t replaced_grace, int kept_for_root) {
    greetings().set_limits({total, per_uid, kept_for_root});
    replaced_grace_ms.store(replaced_grace);
}

void set_agent_sessions_per_uid(size_t sessions) { sessions_per_uid.store(sessions); }

void set_before_stopping_replaced(void (*hook)()) { before_stopping_replaced.store(hook); }

void set_agent_connection_pacing(double burst, double per_second) { admissions().reset(burst, per_second); }
} // namespace detail

} // namespace daemon_impl
