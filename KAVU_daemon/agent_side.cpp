/*
 * The agent process's side of the agent channel: a servant connects to the service's endpoint,
 * greets it, and turns incoming frames into starting, terminating or stopping local program runs.
 * servant::handle reads frames in a loop and passes each to proxy_agent::received, which keeps a
 * table of runs by id under the agent's mutex. Each run gets a tmp_cb that sends the program's
 * events back as "cb" frames through proxy_agent_impl and the servant's socket. A run's error or
 * stop removes it from the table, and the loop's end detaches the servant so that later events are
 * dropped. stop() wakes the loop and waits for it to end.
 */
#include "KAVU_daemon/agent_side.h"

#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/process_runner.h"
#include "KAVU_daemon/version_probe.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/packet.h"

#include <functional>
#include <unistd.h>

namespace daemon_impl {

namespace {

// Stands in for a run's control while it is being started, so that a
// terminate arriving meanwhile is remembered.
class tmp_ctrl final : public os_proc_ctrl {
public:
    // Takes the agent's run-table mutex, so a terminate recorded here and the swap of the
    // placeholder for the real control in received() are ordered by one lock.
    explicit tmp_ctrl(pelk::rec_mutex& mutex) : mutex_(mutex) {}
    void terminate() override {
        pelk::scoped_lock lock(mutex_);
        requested_ = true;
    }
    bool requested() {
        pelk::scoped_lock lock(mutex_);
        return requested_;
    }

private:
    pelk::rec_mutex& mutex_;
    bool requested_ = false;  // guarded by mutex_
};

// Each event of one run becomes one "cb" frame; the run's end detaches it.
class tmp_cb final : public proxy_proc_cb {
public:
    // Holds a reference to the agent until the run ends, so that events can reach the service
    // while the run lives.
    tmp_cb(std::string id, pelk::refc_obj<proxy_agent> agent) : id_(std::move(id)), agent_(std::move(agent)) {}

    // The program starts only once the service has heard so: after the
    // service cut the stream off, or once it has ended, nothing starts, and
    // a run the service reports failed never ran.
    void starting() override {
        netbuf p;
        pelk::netbuf_push_cstring(p, "starting");
        // Throwing here ends the start; the other events just drop a frame that could not be
        // delivered.
        if (!deliver(p)) throw pelk::exception("service gone");
    }
    void session(const std::string& s) override {
        netbuf p;
        pelk::netbuf_push_string(p, s);
        event("session", p);
    }
    void started(uint64_t pid) override {
        log_args(proxy_logger(), "started: %1%", std::to_string(pid));
        netbuf p;
        pelk::netbuf_push_uint64(p, pid);
        event("started", p);
    }
    void output(const std::string& text) override {
        netbuf p;
        pelk::netbuf_push_string(p, text);
        event("cout", p);
    }
    void error(const char* text) override {
        netbuf p;
        pelk::netbuf_push_cstring(p, text ? text : "");
        event("error", p);
        // An error ends the run: detach() drops the agent and removes the id from its table, so
        // any later event finds no agent and is dropped.
        detach();
    }
    void stopped(int32_t code) override {
        log_args(proxy_logger(), "exit: %1%", std::to_string(code));
        netbuf p;
        pelk::netbuf_push_int32(p, code);
        event("stopped", p);
        detach();
    }

    void send_event(netbuf& packet) override { deliver(packet); }

private:
    // Appends the id after whatever the caller pushed, then hands the frame to the agent. Any
    // failure, including a detached agent, is swallowed and reported as false.
    bool deliver(netbuf& packet) noexcept {
        bool sent = false;
        ignoring_failures([&] {
            pelk::netbuf_push_string(packet, id_);
            pelk::refc_obj<proxy_agent> agent = take_agent(false);
            sent = agent && agent->send_callback(packet);
        });
        return sent;
    }
    void event(const char* name, netbuf& p) {
        pelk::netbuf_push_cstring(p, name);
        send_event(p);
    }

    // clear moves the reference out, so only the first detach() removes the run. Otherwise the
    // reference is copied, so that the send happens outside the lock.
    pelk::refc_obj<proxy_agent> take_agent(bool clear) {
        pelk::scoped_lock lock(mutex_);
        return clear ? std::move(agent_) : agent_;
    }

    void detach() {
        pelk::refc_obj<proxy_agent> agent = take_agent(true);
        if (agent) agent->remove_run(id_);
    }

    const std::string id_;
    pelk::rec_mutex mutex_;
    pelk::refc_obj<proxy_agent> agent_;  // guarded by mutex_; null once the run is over
};

class proxy_agent_impl final : public proxy_agent {
public:
    using starter = std::function<pelk::refc_obj<os_proc_ctrl>(pelk::refc_obj<os_proc_cb>, const std::string&,
                                                               const std::vector<std::string>&)>;
    proxy_agent_impl(pelk::refc_obj<servant> owner, starter start)
        : starter_(std::move(start)), servant_(std::move(owner)) {}

    pelk::refc_obj<os_proc_ctrl> start(pelk::refc_obj<os_proc_cb> cb, const environment&, const std::string& program,
                                       const std::vector<std::string>& args) override {
        // The environment is not handed to the starter; servant::start_program runs the program
        // with the agent's own environment.
        return starter_(std::move(cb), program, args);
    }

    bool send_callback(netbuf& packet) override {
        bool sent = false;
        ignoring_failures([&] {
            pelk::netbuf_push_cstring(packet, "cb");
            pelk::refc_obj<servant> owner;
            {
                // The servant is copied under the lock and used outside it, so a send that blocks
                // on the socket does not hold the run table. If the servant is null after
                // detach_servant(), the frame is dropped and false is returned.
                pelk::scoped_lock lock(mutex_);
                owner = servant_;
            }
            if (!owner) return;
            owner->send(packet);
            sent = true;
        });
        return sent;
    }

    // The loop's end: no event is sent any more, the table is dropped.
    void detach_servant() {
        // Both are moved into locals, so their references are released at return, after the lock
        // is let go. Dropping the servant also breaks the reference the agent holds to it.
        pelk::refc_obj<servant> owner;
        std::map<std::string, pelk::refc_obj<os_proc_ctrl>> runs;
        {
            pelk::scoped_lock lock(mutex_);
            owner = std::move(servant_);
            runs.swap(runs_);
        }
    }

private:
    const starter starter_;
    pelk::refc_obj<servant> servant_;  // guarded by mutex_
};

} // namespace

void proxy_agent::received(netbuf& packet) {
    std::string id;
    std::string command;
    pelk::netbuf_pop_string(packet, id);
    // An empty id addresses the agent itself. Only "stop_agent" acts; anything else is dropped
    // after the log line.
    if (id.empty()) {
        PELK_LOG(proxy_logger(), "empty id");
        pelk::netbuf_pop_string(packet, command);
        if (command != "stop_agent") return;
        std::map<std::string, pelk::refc_obj<os_proc_ctrl>> runs;
        {
            pelk::scoped_lock lock(mutex_);
            // Swapping the table out first lets the runs be terminated without the mutex held, and
            // any later remove_run() for them finds nothing.
            runs.swap(runs_);
        }
        for (auto& entry : runs) ignoring_failures([&] { entry.second->terminate(); });
        // The exception leaves received() and ends servant::handle's read loop, which records
        // "stopping agent" as the reason for its exit message.
        throw pelk::exception("stopping agent");
    }
    pelk::refc_obj<os_proc_ctrl> running;
    {
        pelk::scoped_lock lock(mutex_);
        const auto it = runs_.find(id);
        if (it != runs_.end()) running = it->second;
    }
    // For a known id only "terminate" is understood: the run is terminated and then dropped from
    // the table.
    if (running) {
        ignoring_failures([&] {
            pelk::netbuf_pop_string(packet, command);
            if (command != "terminate") {
                PELK_LOG_ARG(proxy_logger(), str, "unknown command: %1%", command);
                return;
            }
            running->terminate();
            remove_run(id);
        });
        return;
    }
    // An unknown id must carry "run", followed by the program, its arguments and its environment.
    pelk::netbuf_pop_string(packet, command);
    if (command != "run") {
        log_args(proxy_logger(), "unknown id: %1% or cmd: %2%", id, command);
        return;
    }
    std::string program;
    std::vector<std::string> args;
    environment env;
    pelk::netbuf_pop_string(packet, program);
    netbuf::pop_string_vector(packet, args);
    netbuf::pop_string_map(packet, env);
    // The placeholder goes in before start(), so a terminate arriving meanwhile finds the id and
    // is recorded on the placeholder instead of being taken for an unknown run.
    pelk::refc_obj<tmp_ctrl> placeholder(new tmp_ctrl(mutex_));
    pelk::refc_obj<os_proc_cb> cb(new tmp_cb(id, pelk::refc_obj<proxy_agent>(this)));
    {
        pelk::scoped_lock lock(mutex_);
        runs_[id] = placeholder;
    }
    pelk::refc_obj<os_proc_ctrl> ctrl = start(cb, env, program, args);
    bool terminate_now = false;
    {
        pelk::scoped_lock lock(mutex_);
        const auto it = runs_.find(id);
        // If the id is gone or holds something else, the new control is not stored. This happens
        // after a stop_agent swap, or when the run's error or stop removed it during the start.
        if (it == runs_.end() || !(it->second == pelk::refc_obj<os_proc_ctrl>(placeholder))) return;
        it->second = ctrl;
        // requested() locks the same recursive mutex that is already held here.
        terminate_now = placeholder->requested();
    }
    // A terminate that came while starting is carried out now, outside the lock, on the real
    // control.
    if (terminate_now && ctrl) ignoring_failures([&] { ctrl->terminate(); });
}

void proxy_agent::remove_run(const std::string& id) {
    // Declared before the lock, so the removed control is released only after the mutex is let go.
    pelk::refc_obj<os_proc_ctrl> gone;
    pelk::scoped_lock lock(mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    gone = std::move(it->second);
    runs_.erase(it);
}

servant::servant(const std::string& session) : servant(session, agent_endpoint_name()) {}

servant::servant(const std::string& session, const std::string& endpoint)
    : ipc_socks(false, endpoint), session_(session) {
    // Sends on the agent socket are bounded by the agent send time-out.
    set_socket_timeouts(fd_, detail::agent_send_timeout_ms(), 0);
}

void servant::check_version() { check_proxy_version(); }

pelk::refc_obj<os_proc_ctrl> servant::start_program(pelk::refc_obj<os_proc_cb> cb, const std::string& program,
                                                    const std::vector<std::string>& args) {
    // The program runs with the agent's own environment.
    return run_process(std::move(cb), program, args, "");
}

pelk::refc_obj<servant> make_servant(const std::string& session) {
    static const pelk::logger lg("servant");
    try {
        pelk::refc_obj<servant> s(new servant(session));
        // Logs are flushed after construction whether it succeeds or fails; a failure is also
        // logged and rethrown.
        ignoring_failures([] { pelk::log_flush(); });
        return s;
    } catch (const pelk::exception& e) {
        PELK_LOG_ARG(lg, str, "error: %1%", e.what());
        ignoring_failures([] { pelk::log_flush(); });
        throw;
    } catch (...) {
        PELK_LOG(lg, "error: na");
        ignoring_failures([] { pelk::log_flush(); });
        throw;
    }
}

void servant::handle() {
    static const pelk::logger lg("servant");
    // The agent holds a reference to this servant until detach_servant() below drops it.
    pelk::refc_obj<proxy_agent_impl> agent(new proxy_agent_impl(
        pelk::refc_obj<servant>(this),
        [this](pelk::refc_obj<os_proc_cb> cb, const std::string& program, const std::vector<std::string>& args) {
            return start_program(std::move(cb), program, args);
        }));
    std::string reason;
    PELK_LOG_ARG(lg, str, "starting: %1%", std::to_string(::getuid()));
    bool greeted = false;
    try {
        check_version();
        set_socket_blocking(fd_, true);
        const int uid = peer_uid(fd_);
        PELK_LOG_ARG(lg, str, "checking uid: %1%", std::to_string(uid));
        // Only a peer running as uid 0 is greeted and served. Any other peer ends the handler
        // without a hello or an exit message.
        if (uid == 0) {
            greeted = true;
            netbuf hello;
            msg::hello(hello, session_);
            send(hello);
            started_.post();
            netbuf frame;
            while (read_frame_wakeable(frame)) agent->received(frame);
        }
    } catch (const pelk::exception& e) {
        PELK_LOG_ARG(lg, str, "error handling: %1%", e.what());
        reason = e.what();
    } catch (...) {
        PELK_LOG(lg, "unknown error");
        reason = "na";
    }
    // An exit message follows only a greeting. It carries the error text only when
    // agent_exit_reason is set, and a failure to send it is ignored.
    if (greeted) {
        PELK_LOG_ARG(lg, str, "done: %1%", std::to_string(::getuid()));
        netbuf last;
        msg::exit(last, agent_exit_reason.get() ? &reason : nullptr);
        ignoring_failures([&] { send(last); });
    }
    agent->detach_servant();
    ended_.post();
    // started_ is posted here too, so wait_started() does not sit out its 5 s when the peer was
    // never greeted or the setup threw.
    started_.post();
}

bool servant::stop() {
    static const pelk::logger lg("servant");
    PELK_LOG(lg, "got stop");
    // wake() interrupts the wakeable read. The result tells whether the handler ended within 3 s.
    wake();
    return ended_.wait_ms(3000);
}

void servant::wait_started() {
    static const pelk::logger lg("servant");
    try {
        // Any exception from the wait is logged, not passed on.
        started_.wait_ms(5000);
    } catch (...) {
        PELK_LOG(lg, "not started - possible bug");
    }
}

void servant::set_console(bool is_console) {
    netbuf p;
    msg::console(p, is_console);
    send(p);
}

} // namespace daemon_impl
