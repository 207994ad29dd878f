#include "KAVU_daemon/agent_service.h"

#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/version_probe.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

std::atomic<int32_t> connection_numbers{0};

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
    if (send(packet)) return ctrl;
    if (remove_run(id)) ignoring_failures([&] { cb->error("agent gone"); });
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

agent_connection::agent_connection(std::string session, int fd, std::string name)
    : proxy_service(std::move(session)), fd_(fd), name_(std::move(name)) {}

agent_connection::~agent_connection() {
    const pelk::logger lg(" client", &name_);
    PELK_LOG(lg, "done");
    if (fd_ != 0) ::close(fd_);
}

bool agent_connection::send(netbuf& packet) {
    pelk::scoped_lock lock(mutex_);
    return fd_ != 0 && write_frame(fd_, packet);
}

void agent_connection::serve() {
    const pelk::logger lg(" client", &name_);
    const pelk::refc_obj<proxy_service> self(this);
    agent_registry& registry = agent_registry::get();
    PELK_LOG(lg, "running ...");
    bool hello_seen = false;
    try {
        netbuf packet;
        // Only this thread reads fd_ or changes it.
        while (read_frame(fd_, packet)) {
            std::string command;
            pelk::netbuf_pop_string(packet, command);
            PELK_LOG_ARG(lg, str, "got: %1%", command);
            if (command == "hello") {
                if (hello_seen) continue;
                int32_t version = 0;
                pelk::netbuf_pop_int32(packet, version);
                if (version != proxy_version) {
                    PELK_LOG_ARG(lg, str, "invalid version: %1%", std::to_string(version));
                    break;
                }
                if (!packet.empty()) {
                    std::string session;
                    pelk::netbuf_pop_string(packet, session);
                    if (session != session_id()) {
                        PELK_LOG(lg, "session mismatch");
                        break;
                    }
                }
                const pelk::refc_obj<proxy_service> old = registry.register_agent(self);
                if (old && !(old == self)) {
                    PELK_LOG_ARG(lg, str, "stopping old: %1%", old->name());
                    netbuf stop;
                    msg::stop_agent(stop);
                    old->send(stop);
                }
                hello_seen = true;
                // A greeted agent may stay idle as long as it likes.
                set_socket_timeouts(fd_, detail::agent_send_timeout_ms(), 0);
            } else if (command == "console") {
                bool reported = false;
                pelk::netbuf_pop_bool(packet, reported);
                PELK_LOG_ARG(lg, str, "console: %1%", reported ? "true" : "false");
                registry.report_console(self, reported);
            } else if (command == "cb") {
                if (!hello_seen) throw pelk::error_in("run");
                route(packet);
            } else if (command == "exit" && agent_exit_reason.get()) {
                if (!packet.empty()) {
                    std::string reason;
                    pelk::netbuf_pop_string(packet, reason);
                    if (!reason.empty()) PELK_LOG_ARG(lg, str, "exit reason: %1%", reason);
                }
            } else {
                PELK_LOG_ARG(lg, str, "unknown command: %1%", command);
            }
        }
    } catch (const pelk::exception& e) {
        PELK_LOG_ARG(lg, str, "failed to handle socket: %1%", e.what());
    } catch (...) {
        PELK_LOG(lg, "unknown error");
    }
    registry.unregister_agent(self);
    {
        pelk::scoped_lock lock(mutex_);
        if (fd_ != 0) ::close(std::exchange(fd_, 0));
    }
    PELK_LOG(lg, "done");
    fail_runs();
}

void agent_connection::route(netbuf& packet) {
    std::string id;
    pelk::netbuf_pop_string(packet, id);
    const pelk::refc_obj<os_proc_cb> cb = id.empty() ? pelk::refc_obj<os_proc_cb>() : find_run(id);
    if (!cb) {
        PELK_LOG_ARG(proxy_logger(), str, "unknown cb: %1%", id);
        return;
    }
    std::string event;
    try {
        pelk::netbuf_pop_string(packet, event);
    } catch (...) {
        event.clear();
    }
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
        ignoring_failures([&] { cb->starting(); });
    } else if (event == "session") {
        pelk::netbuf_pop_string(packet, text);
        if (text != session_id())
            log_args(proxy_logger(), "invalid session received: %1% expecting: %2%", text, session_id());
    } else if (event == "started") {
        uint64_t pid = 0;
        pelk::netbuf_pop_uint64(packet, pid);
        ignoring_failures([&] { cb->session(session_id()); });
        ignoring_failures([&] { cb->started(pid); });
    } else if (event == "stopped") {
        int32_t code = 0;
        pelk::netbuf_pop_int32(packet, code);
        ignoring_failures([&] { cb->stopped(code); });
        over = true;
    } else {
        PELK_LOG_ARG(proxy_logger(), str, "unknown command: %1%", event);
    }
    if (!over) return;
    PELK_LOG_ARG(proxy_logger(), str, "removing cb: %1%", id);
    remove_run(id);
}

// ---- acceptor ----

namespace {

class acceptor final : public proxy_handler, public ipc_socks {
public:
    acceptor() : ipc_socks(true) {}

    void handle() override;
    bool stop() override {
        wake();
        return ended_.wait_ms(3000);
    }

private:
    // A connection worth serving, or null (the socket is then closed).
    pelk::refc_obj<agent_connection> admit(int c);
};

const pelk::logger& acceptor_lg() {
    static const pelk::logger l("acceptor");
    return l;
}

void acceptor::handle() {
    set_socket_blocking(fd_, false);
    PELK_LOG(acceptor_lg(), "waiting for clients ...");
    try {
        while (wait_readable()) {
            int c;
            do {
                c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            } while (c < 0 && errno == EINTR);
            if (c < 0) continue;
            pelk::refc_obj<agent_connection> connection = admit(c);
            if (connection) pelk::pcallm(pelk::scheduler_pool(), connection, &agent_connection::serve);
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

pelk::refc_obj<agent_connection> acceptor::admit(int c) {
    const pelk::logger& lg = acceptor_lg();
    struct closer {
        int fd;
        ~closer() {
            if (fd >= 0) ::close(fd);
        }
    } guard{c};
    set_socket_blocking(c, true);
    // Until its hello a peer may not hold the connection open for nothing.
    set_socket_timeouts(c, detail::agent_send_timeout_ms(), detail::agent_hello_timeout_ms());
    PELK_LOG(lg, "checking new sock ...");
    const int uid = peer_uid(c);
    if (uid == -1) return {};
    pipe_info caller;
    try {
        daemon_client::read_pipe_info(caller, c);
    } catch (...) {
    }
    if (caller.pid <= 0 || caller.session.empty()) {
        PELK_LOG(lg, "invalid agent");
        return {};
    }
    // Only the session's own user may serve as its agent.
    uid_t owner = 0;
    if (!detail::get_logind_queries().session_owner(caller.session, owner) || owner != static_cast<uid_t>(uid)) {
        log_args(lg, "not the session's owner: uid: %1% sid: %2%", std::to_string(uid), caller.session);
        return {};
    }
    check_proxy_version();
    log_args(lg, "pid: %1% uid: %2% sid: %3%", std::to_string(caller.pid), std::to_string(uid), caller.session);
    std::string name = caller.session;
    if (agent_exit_reason.get()) name += "(" + std::to_string(connection_numbers.fetch_add(1)) + ")";
    guard.fd = -1;
    return pelk::refc_obj<agent_connection>(new agent_connection(caller.session, c, std::move(name)));
}

} // namespace

pelk::refc_obj<proxy_handler> make_acceptor(agent_notify* notify) {
    agent_registry::get().set_notify(notify);
    return pelk::refc_obj<proxy_handler>(new acceptor);
}

void stop_agents(os_sys_v2_agent_proxy* agents) {
    ignoring_failures([&] {
        if (agents) agents->stop();
        pelk::pcall(os_scheduler(), [] { return true; }).wait(400, true);
    });
}

} // namespace daemon_impl
