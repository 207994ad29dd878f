/*
 * Runs restart-and-resume and administrative mode as chains of asynchronous steps, each posted
 * with a counted socket reference so the socket outlives pending tasks. Enabling goes through
 * step1 to step4: look for an agent the host already runs, require a daemon package, install the
 * service on the process pool, install the package, then start the agent through the daemon
 * client. The socket's restart_running flag carries the state; each step rechecks it, so a disable
 * in between ends the chain. Admin mode installs the service with the operator's credentials and
 * the module package, then signals a stream restart.
 */
#include "plugins/desktop/src/restart_resume.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/plugin_tasks.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "plugins/common/host_values.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/socket_services.h"

namespace desktop {

namespace {

const pelk::logger desktop_log("desktop");

using socket_ref = pelk::refc_obj<desktop_socket>;

const char* const enabled_message =
    "[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> restart and resume "
    "support.</font>";
const char* const disabled_message = "[output=html]<b>disabled</b> restart and resume support.";

pelk::scheduler executor_of(desktop_socket& socket) { return socket.executor().get_scheduler(); }

// The host's agent arguments for key; false when it has none.
bool host_agent_args(desktop_socket& socket, const std::string& key, veskjson::element& out) {
    auto host_session = socket.session().host_session();
    if (!host_session) return false;
    // Only a zero return counts as success; out is filled through the element writer table.
    return host_session->agent_args(&plugin::string_reader_table, &key, &plugin::element_writer_table, &out) == 0;
}

// The host's daemon package file; "" when it has none.
std::string host_package_path(desktop_socket& socket) {
    auto host_session = socket.session().host_session();
    if (!host_session) return "";
    std::string path;
    // A non-zero return is treated like a missing package, so callers deal with a single
    // empty-string case.
    if (host_session->package_path(&plugin::string_writer_table, &path) != 0) return "";
    return path;
}

// Dropping the observer before watching again leaves exactly one watch on "restart_enabled" even
// when enabled runs twice.
void enabled(desktop_socket& socket) {
    socket.send_flag_command("handles", "restart_active", true);
    socket.session().show_host_message(enabled_message);
    socket.drop_restart_observer();
    socket.watch_restart_enabled();
    desktop_log.write(0, "monitoring restart_enabled in root");
}

void disable(desktop_socket& socket, bool announce) {
    // Returns at once unless the flag is set, so repeated disables stop the host's restart and
    // message the peer at most once per enable.
    if (!socket.restart_running()) return;
    desktop_log.write(0, "disabling restart&resume");
    socket.set_restart_running(false);
    if (auto host_session = socket.session().host_session()) host_session->stop_restart();
    socket.drop_restart_observer();
    if (announce) {
        socket.send_flag_command("handles", "restart_active", false);
        socket.session().show_host_message(disabled_message);
    }
}

void post_disable(desktop_socket& socket, bool announce) {
    // The counted reference keeps the socket alive until the posted task runs, even if the
    // caller's reference goes first.
    socket_ref self(&socket);
    pelk::pcall(executor_of(socket), [self, announce] { disable(*self, announce); });
}

// Package id and runtime known: the host's arguments for this runtime start
// the package's agent command as a named instance.
void step4(const socket_ref& self, const std::string& package_id, const std::string& runtime) {
    desktop_socket& socket = *self;
    // Rechecked after each asynchronous hop: a disable while a package was installing has cleared
    // the flag, and the chain ends here.
    if (!socket.restart_running()) return;
    veskjson::element args;
    // These failures only clear the flag: unlike disable, they make no stop_restart call, drop no
    // observer and send nothing to the peer.
    if (package_id.empty() || !host_agent_args(socket, runtime, args)) {
        socket.set_restart_running(false);
        desktop_log.write(0, "enabling restart&resume failed");
        return;
    }
    // A null answer for the runtime means the agent already runs, so it is announced without
    // starting another.
    if (args.is_null()) {
        desktop_log.write(0, "restart&resume already running");
        enabled(socket);
        return;
    }
    std::string id, command;
    const veskjson::element* opts = args.find("opts");
    const veskjson::element* id_value = args.find("id");
    const veskjson::element* command_value = args.find("command");
    // The arguments must be an object with string "id" and "command" values and an object "opts".
    // Anything else disables quietly, which still calls the host's stop_restart because the flag
    // is set.
    if (!args.object_ptr() || !id_value || !id_value->get_string(id) || !command_value ||
        !command_value->get_string(command) || !opts || !opts->object_ptr()) {
        desktop_log.write(0, "invalid agent args");
        disable(socket, false);
        return;
    }
    std::map<std::string, std::string> params;
    // Options with non-string values are dropped rather than failing the start.
    for (const auto& [name, value] : *opts->object_ptr()) {
        std::string text;
        if (value.get_string(text)) params[name] = text;
    }
    // With no "session" option, insert_or_assign overwrites any "session_switch" from opts. For
    // example, opts {"a":"1"} reach the daemon as {"a":"1","session_switch":"1"}.
    if (!opts->object_ptr()->count("session")) params.insert_or_assign("session_switch", std::string("1"));
    try {
        // The result code is not examined: only an exception counts as a failed start.
        int32_t code = 0;
        (void)daemon_client::get_ifc()->start(id, package_id, command, params, code, nullptr);
    } catch (const pelk::exception& e) {
        desktop_log.log_str("daemon start failed: %1%", e.message());
        disable(socket, false);
        return;
    } catch (...) {
        desktop_log.write(0, "daemon start failed: NA");
        disable(socket, false);
        return;
    }
    desktop_log.write(0, "restart&resume started");
    enabled(socket);
}

void step3(const socket_ref& self, const std::string& runtime) {
    desktop_socket& socket = *self;
    desktop_log.log_str("restart&resume step2, runtime: %1%", runtime);
    if (!socket.restart_running()) return;
    // The runtime is what ensure_service_installed_async produced; an empty one ends the chain
    // without a disable.
    if (runtime.empty()) {
        socket.set_restart_running(false);
        desktop_log.write(0, "enabling restart&resume failed - no runtime");
        return;
    }
    // The package path is read again here, so a package that disappeared since step1 also ends the
    // chain.
    const std::string package = host_package_path(socket);
    if (package.empty()) {
        socket.set_restart_running(false);
        desktop_log.write(0, "enabling restart&resume failed - no daemon package");
        return;
    }
    pelk::pcall(executor_of(socket),
                [self, runtime](std::string package_id) { step4(self, package_id, runtime); },
                daemon_service::ensure_package_installed_async(package));
}

// On the process pool: the service may take long to install.
void step2(const socket_ref& self) {
    try {
        // A missing runner or a failing ioctl is ignored; the service install goes ahead either
        // way.
        if (auto runner = self->stream_runner(false)) (void)runner->ioctl("proxy_reboot_init", "");
    } catch (...) {
    }
    desktop_log.write(0, "calling restart&resume step2");
    // An empty netbuf goes as the credentials, unlike admin_mode, which passes the operator's.
    pelk::pcall(executor_of(*self), [self](std::string runtime) { step3(self, runtime); },
                daemon_service::ensure_service_installed_async(netbuf()));
}

void step1(const socket_ref& self) {
    desktop_socket& socket = *self;
    if (socket.restart_running()) return;
    desktop_log.write(0, "enabling restart&resume");
    veskjson::element args;
    // Agent arguments for the empty key mean the host already runs the agent, so the install steps
    // are skipped and only the announcement is posted.
    if (host_agent_args(socket, "", args)) {
        desktop_log.write(0, "restart&resume already running");
        socket.set_restart_running(true);
        pelk::pcall(executor_of(socket), [self] { enabled(*self); });
        return;
    }
    const std::string package = host_package_path(socket);
    if (package.empty()) {
        desktop_log.write(0, "no daemon package to use");
        // Thrown before the flag is set, so a later enable can try again.
        throw pelk::error_in("restart_n_resume_enable_step1");
    }
    desktop_log.log_str("daemon package: %1%", package);
    socket.set_restart_running(true);
    // The flag is set before the work leaves the executor, so a second enable or a disable sees
    // the chain as running.
    pelk::pcall(pelk::scheduler_pool(), [self] { step2(self); });
}

void admin_step_b(desktop_socket& socket, const std::string& package_id) {
    if (package_id.empty()) {
        desktop_log.write(0, "enabling admin mode failed");
        return;
    }
    socket.restart_signal();
}

void admin_step_a(const socket_ref& self, const std::string& runtime) {
    if (runtime.empty()) {
        desktop_log.write(0, "enabling admin mode failed");
        return;
    }
    // Without a stream runner there is nothing to restart, so the module package install is
    // skipped silently.
    if (!self->stream_runner(false)) return;
    pelk::pcall(executor_of(*self), [self](std::string package_id) { admin_step_b(*self, package_id); },
                daemon_service::ensure_package_installed_async(daemon_service::module_package_path()));
}

void admin_mode(desktop_socket& socket, netbuf& credentials) {
    socket_ref self(&socket);
    pelk::pcall(executor_of(socket), [self](std::string runtime) { admin_step_a(self, runtime); },
                daemon_service::ensure_service_installed_async(credentials));
}

} // namespace

void enable_restart(desktop_socket& socket) {
    if (!socket.restart_allowed()) {
        desktop_log.write(0, "restart&resume is not allowed");
        return;
    }
    socket_ref self(&socket);
    pelk::pcall(executor_of(socket), [self] { step1(self); });
}

void disable_restart(desktop_socket& socket) { post_disable(socket, false); }

void restart_enabled_notified(desktop_socket& socket, const plugin::state& root) {
    desktop_log.write(0, "changed");
    veskjson::element value;
    int64_t number = -1;
    // Only a value read as integer 0 disables; a missing, non-integer or non-zero value is
    // ignored. The disable is posted because this runs on the host's thread, and announce is true
    // so the peer is told.
    if (root.get("restart_enabled", value) && value.get_int(number) && number == 0) post_disable(socket, true);
}

void install_restart_services() {
    socket_services& s = services();
    s.enable_restart = &enable_restart;
    s.disable_restart = &disable_restart;
    // Plain function pointers in the shared services; calling this again just overwrites them.
    s.admin_mode = &admin_mode;
}

} // namespace desktop
