/*
 * Runs both sides of agents mode. On the service side, init_accept loads the sdbus helper, makes
 * the acceptor with hooks that only log, and writes the D-Bus service file whose Exec line starts
 * this executable with --service-agent. start then schedules the acceptor's loop and its stop,
 * follows the seat console, and opens the daemon bus to watch seat0. stop deletes the file and
 * stops the acceptor. On the agent side, agent_main claims the agent's name on the user bus, takes
 * a per-session lock, copies DISPLAY and XAUTHORITY from the session's GUI leader, watches its own
 * session, and serves the connection to the service until it ends.
 */
#include "KAVU_daemon/agents_mode.h"

#include "KAVU_daemon/console_watcher.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_proc.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/sdbus.h"
#include "KAVU_daemon/version_probe.h"
#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/fs.h"
#include "pelk/lock_file.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

// Built on first use, so the logger exists whenever a function here first needs it, whatever the
// order of static initialization.
const pelk::logger& agent_lg() {
    static const pelk::logger l("agent");
    return l;
}

// The owner hooks the agent machinery calls.
class tmp final : public agent_notify {
public:
    // Only logs, as "have <session>" when an agent appears and "gone <session>" when it leaves.
    void agent_changed(const std::string& session, bool present) override {
        static const pelk::logger lg("agents");
        log_args(lg, "%1% %2%", std::string(present ? "have" : "gone"), session);
    }
    // An empty session name and false: these hooks report no console session and ask for none to
    // be kept.
    std::string console_session() override { return ""; }
    bool keeps_console() override { return false; }
};

// One instance for the whole process, never deleted, so the pointer handed to make_acceptor stays
// valid.
agent_notify* hooks() {
    static tmp* const t = new tmp;  // the registry keeps it for the process's life
    return t;
}

void write_service_file(const std::string& path, const std::string& text) {
    // O_NOFOLLOW refuses a link planted at the path, and O_TRUNC replaces an older file's text
    // whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw pelk::exception("cannot open " + path);
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write counts as failure. fchmod sets 0644 again because the mode given to open
    // applies only when the file is created, and the umask reduces it.
    const bool ok = n == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    // The descriptor is closed before the throw, so a failure does not keep it open.
    if (!ok) throw pelk::exception("cannot write " + path);
}

// The agent's bus of its user, with the agent's name; made once.
std::once_flag user_bus_once;
pelk::refc_obj<sdbus_helper>* user_bus = nullptr;  // set once under user_bus_once; kept to process exit
// Holds the first attempt's exception. The lambda always returns normally, so call_once marks the
// flag done and every later call rethrows this same failure.
std::exception_ptr user_bus_failure;

void open_user_bus() {
    std::call_once(user_bus_once, [] {
        try {
            pelk::refc_obj<sdbus_helper> h(new sdbus_helper);
            h->load();
            sd::bus* b = nullptr;
            // A negative return is a failure, and so is a zero return that gave no bus.
            if (h->fn.bus_open_user(&b) < 0 || !b) throw daemon_client::make_error("cannot open user bus", 334);
            h->bus = b;
            const int r = h->fn.bus_request_name(b, agent_dbus_name().c_str(), 0);
            if (r < 0) {
                // The negative result is logged negated, e.g. -17 as 17, before error 341 is
                // thrown.
                log_args(agent_lg(), "cannot acquire service name: %1%", std::to_string(-r));
                throw daemon_client::make_error("cannot acquire service name", 341);
            }
            // Reached only when both the bus and the name were obtained, so a non-null user_bus
            // means the name is held; this copy keeps the helper alive to process exit.
            user_bus = new pelk::refc_obj<sdbus_helper>(h);
        } catch (...) {
            user_bus_failure = std::current_exception();
        }
    });
    if (!user_bus) std::rethrow_exception(user_bus_failure);
}

// A lock file at a name others may create first: only a regular file of
// ours with one link is used.
bool trusted_lock_name(const std::string& path) {
    struct stat st {};
    // A missing file is acceptable because the lock will create it; any other lstat error refuses
    // the name.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // lstat does not follow links, so a link here is not a regular file. One link rules out a hard
    // link to another file of ours.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return true;
    log_args(agent_lg(), "refusing lock file: %1%", path);
    return false;
}

// Finds the session's leader process, then the GUI leader for the session's user, and copies its
// DISPLAY and XAUTHORITY into this process's environment, which programs started with the agent's
// own environment then receive.
void adopt_display(const std::string& session) {
    pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
    const session_info info = h->get_session_info(h->get_session(session));
    user_record user;
    lookup_user(user, info.user.c_str());
    const uint32_t leader = h->get_leader({info.id, info.path});
    // A leader of 0 means none was found.
    if (leader == 0) throw pelk::exception("cannot find leader");
    log_args(agent_lg(), "session leader: %1%", std::to_string(leader));
    const std::string gui = find_gui_leader(info.id, user.pw, std::to_string(leader));
    if (gui.empty()) throw pelk::exception("cannot find gui leader");
    log_args(agent_lg(), "gui leader: %1%", gui);
    const environment env = read_proc_environ(gui);
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        const auto it = env.find(name);
        if (it == env.end() || it->second.empty()) continue;
        const char* own = std::getenv(name);
        // Only a non-empty value that differs from the agent's current one is set. For example,
        // DISPLAY=:1 in the GUI leader with the agent's DISPLAY unset sets it to :1; an unset
        // variable compares as empty.
        if (it->second == (own ? own : "")) continue;
        log_args(agent_lg(), "set env: %1%", std::string(name));
        ::setenv(name, it->second.c_str(), 1);
    }
}

// Watches this process's own login session on a system bus connection of its own. A daemon_bus
// already set means the watch is running, and a process outside any session has nothing to watch.
void watch_own_session() {
    static const pelk::logger lg("sdbus");
    pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
    if (h->daemon_bus) return;
    const std::string sid = session_of_pid(::getpid());
    if (sid.empty()) return;
    log_args(lg, "starting %1% ...", sid);
    h->own_session = h->get_session(sid);
    sd::bus* b = nullptr;
    const int rc = h->fn.bus_open_system(&b);
    // Only logged: the agent runs on without the session watch.
    if (rc < 0 || !b) {
        log_args(lg, "cannot open system bus for daemon sdbus err: %1%", std::to_string(rc));
        return;
    }
    h->daemon_bus = b;
    log_args(lg, "waiting for %1% ...", h->own_session.path);
    h->watch_properties(h->own_session.path.c_str(), &sdbus_helper::on_session_changed);
    // The event loop runs on the pool, so this returns while session changes reach
    // on_session_changed.
    pelk::pcallm(pelk::scheduler_pool(), h, &sdbus_helper::event_loop);
}

} // namespace

// Example: bus name n and exe /opt/x give the lines "[D-BUS Service]", "Name=n" and "Exec='/opt/x'
// --service-agent", followed by an empty line.
std::string agent_service_file_text(const std::string& bus_name, const std::string& exe) {
    return "[D-BUS Service]\nName=" + bus_name + "\nExec='" + exe + "' --service-agent\n\n";
}

void os_sys_agents_impl::init_accept() {
    agent_lg().write(0, "starting ...");
    { pelk::refc_obj<sdbus_helper> h = sdbus_helper::get(); }
    // The block above only fetches the helper and drops it. That loads the library, so a failure
    // there reaches the caller before the acceptor exists.
    acceptor_ = make_acceptor(hooks());
    try {
        std::string name;
        // The bus name comes back through name and goes into the file's Name line.
        const std::string path = agent_dbus_service_file(name);
        log_args(agent_lg(), "installing dbus agent: %1% oname: %2%", path, name);
        write_service_file(path, agent_service_file_text(name, pelk::get_exe_path()));
    } catch (...) {
        // Any failure writing the file is only logged; the acceptor made above is kept.
        log_args(agent_lg(), "error occurred while trying to install dbus: %1%", failure_text(std::current_exception()));
    }
}

bool os_sys_agents_impl::start() {
    static const pelk::logger lg("sdbus");
    if (acceptor_) {
        // The stop goes to the global queue scheduler and the accept loop to the pool, so start
        // does not block on either.
        pelk::pcallm(pelk::global_queue_scheduler(true), acceptor_, &proxy_handler::stop);
        pelk::pcallm(pelk::scheduler_pool(), acceptor_, &proxy_handler::handle);
    }
    follow_seat_console();
    pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
    // A bus already opened, e.g. by an earlier start, makes this return true without a second seat
    // watch.
    if (h->daemon_bus) return true;
    lg.write(0, "starting ...");
    if (!h->open_daemon_bus()) {
        lg.write(0, "cannot open system bus for daemon sdbus");
        return false;
    }
    const bool watching = h->watch_properties("/org/freedesktop/login1/seat/seat0", &sdbus_helper::on_seat_changed);
    pelk::pcallm(pelk::scheduler_pool(), h, &sdbus_helper::event_loop);
    // The loop is scheduled even when the watch failed; only the result tells the caller.
    return watching;
}

void os_sys_agents_impl::stop() {
    agent_lg().write(0, "stopping ...");
    // acceptor_ is cleared first, so a second stop finds none and throws error_in("get") after
    // trying the delete again.
    pelk::refc_obj<proxy_handler> a = std::exchange(acceptor_, {});
    ignoring_failures([] {
        std::string name;
        pelk::delete_file(agent_dbus_service_file(name));
    });
    if (!a) throw pelk::error_in("get");
    a->stop();
}

os_sys_agents_impl& agents() {
    // Made on first use and never deleted, so no destructor runs for it at process exit.
    static os_sys_agents_impl* const impl = new os_sys_agents_impl;
    return *impl;
}

std::string agent_lock_path(const std::string& session, uid_t uid) {
    const std::string name = agent_dbus_name() + "." + session + ".lock";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat st {};
    // Example: session 3 and uid 1000 give /run/user/1000/<bus name>.3.lock when that path is a
    // directory owned by 1000, else /tmp/<bus name>.3.lock. lstat keeps a link in the folder's
    // place from counting.
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return runtime + "/" + name;
    return "/tmp/" + name;
}

std::unique_ptr<pelk::lock_file> take_agent_lock(const std::string& path) {
    // Checked before locking, so nothing is created or opened at an untrusted name.
    if (!trusted_lock_name(path)) return nullptr;
    auto lock = std::make_unique<pelk::lock_file>(path);
    // Checked again on the locked name: it may have been swapped meanwhile.
    if (!lock->is_locked() || !trusted_lock_name(path)) return nullptr;
    return lock;
}

// The steps run in order: user bus name, lock, display, session watch, servant. The stop and the
// exit log are queued on the global queue scheduler and wait_started on the pool, and then handle
// blocks this thread until the connection ends.
int agent_main(const std::vector<std::string>& args) {
    const pelk::logger& lg = agent_lg();
    if (!daemon_service::installation::get().daemon_v2_enabled()) {
        lg.write(0, "agent proxy v2 not enabled");
        return 1581;
    }
    if (print_proxy_version(args)) return 1;
    std::unique_ptr<pelk::lock_file> lock;
    try {
        // Any failure from here on ends the agent with 1621.
        open_user_bus();
        const std::string sid = session_of_pid(::getpid());
        lock = take_agent_lock(agent_lock_path(sid, ::geteuid()));
        if (!lock) throw pelk::exception("cannot lock agent in this session");
        try {
            adopt_display(sid);
        } catch (...) {
        }
        // A failure in adopt_display is dropped above, and the agent runs with the environment it
        // was started with.
        watch_own_session();
        pelk::refc_obj<servant> s = make_servant(sid);
        pelk::pcallm(pelk::global_queue_scheduler(true), s, &servant::stop);
        pelk::pcall(pelk::global_queue_scheduler(true), [] { agent_lg().write(0, "got exit"); });
        pelk::pcallm(pelk::scheduler_pool(), s, &servant::wait_started);
        s->handle();
        lg.write(0, "exit");
    } catch (...) {
        // errno is saved before releasing the lock and logging can change it.
        const int e = errno;
        lock.reset();
        log_args(lg, "error: %1% (%2%)", failure_text(std::current_exception()),
                 pelk::number_to_text(static_cast<uint32_t>(e), 16, ' ', 0));
        return 1621;
    }
    return 0;
}

} // namespace daemon_impl
