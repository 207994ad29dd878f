/*
 * Implements the Linux process layer on top of the callback and future interfaces. The
 * first-generation object fails every call with "not implemented". The second-generation object
 * builds a proc_ctrl on the caller's thread and posts the real start or attach onto the serial OS
 * executor, which hands it to the session routines held under routines_mutex. terminate also posts
 * onto that executor, so a control's fields are touched there. get_os_sys and get_os_sys_v2 return
 * the working pair only after enable_os_sys_v2 has run. The rest are helpers the layers share:
 * /proc parsing, user lookup, the graphical-session search, D-Bus naming and self-shutdown.
 */
#include "KAVU_daemon/os_linux.h"

#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/sdbus.h"
#include "KAVU_daemon/session_start.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/child_process.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/logger.h"
#include "pelk/os_info.h"
#include "pelk/ptask.h"
#include "pelk/process_control.h"
#include "pelk/strings.h"
#include "pelk/thread.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace daemon_impl {

namespace {

// live_controls counts controls between constructor and destructor; control_numbers only grows, so
// each control gets its own number.
std::atomic<int32_t> live_controls{0};
std::atomic<int32_t> control_numbers{0};

// fetch_add returns the old value, so the first control is named "proc.0 "; the trailing space
// separates the prefix from the log text.
std::string next_name() { return "proc." + std::to_string(control_numbers.fetch_add(1)) + " "; }

// The default stop hook does nothing, so stop_service_and_exit then only schedules the self-kill.
void no_stop_service() {}

std::mutex routines_mutex;
detail::session_routines routines{&run_in_session, &attach_in_session, &no_stop_service};

// Returns a copy, so the chosen routine runs outside the lock, and a later set_session_routines
// does not change a run already under way.
detail::session_routines current_routines() {
    std::lock_guard<std::mutex> lock(routines_mutex);
    return routines;
}

// The first generation as this system ships it: nothing runs.
class os_sys_impl final : public os_sys {
public:
    pelk::fut<int> run(const std::string&, const environment&, const std::string&,
                       const std::vector<std::string>&) override {
        // Every argument is ignored; the returned future already holds the failure.
        return failed();
    }
    pelk::fut<int> attach(const process&, const environment&) override { return failed(); }

private:
    static pelk::fut<int> failed() {
        pelk::fut<int> f;
        f.set_exception(pelk::exception("not implemented"));
        return f;
    }
};

class os_sys_impl_v2 final : public os_sys_v2 {
public:
    void run(pelk::refc_obj<os_proc_cb> cb, const environment& env, const std::string& program,
             const std::vector<std::string>& args) override {
        // The control is dropped here; the posted task keeps its own reference to it.
        run_ctrl(std::move(cb), env, program, args);
    }

    pelk::refc_obj<os_proc_ctrl> run_ctrl(pelk::refc_obj<os_proc_cb> cb, const environment& env,
                                          const std::string& program, const std::vector<std::string>& args) override {
        // Made on the caller's thread, so charged_to records the caller's charged uid; the posted
        // step charges its log lines to that uid through charged_to_uid.
        pelk::refc_obj<proc_ctrl> ctrl(new proc_ctrl(std::move(cb)));
        pelk::pcall(os_scheduler(), [ctrl, env, program, args] {
            const charged_to_uid charged(ctrl->charged_to);
            current_routines().run(ctrl, env, program, args, true);
        });
        return ctrl;
    }

    void attach(const process& p, pelk::refc_obj<os_proc_cb> cb, const environment& env) override {
        static const pelk::logger lg("running");
        // With no callback there is nothing to report to, so nothing is started.
        if (!cb) return;
        if (p.pid == 0) {
            lg.write(0, "null process provided");
            cb->error("null process provided");
            return;
        }
        // The descriptor pins this very process: signals through it never
        // reach a later process that reuses the pid. One taken earlier (from
        // the caller's socket) is used when given.
        int fd = -1;
        int open_errno = 0;
        // The given descriptor is duplicated with close-on-exec, so the control owns a copy it can
        // close on its own; a process already ended is treated like ESRCH.
        if (p.pidfd) {
            fd = ::fcntl(p.pidfd->get(), F_DUPFD_CLOEXEC, 0);
            if (fd >= 0 && pidfd_ended(fd)) {
                ::close(fd);
                fd = -1;
                open_errno = ESRCH;
            }
        } else if (p.pid <= 0x7fffffff) {
            fd = open_pidfd(static_cast<pid_t>(p.pid));
            if (fd < 0) open_errno = errno;
        } else {
            open_errno = ESRCH;
        }
        // Only ESRCH or EINVAL from opening, or ENOSYS followed by kill(pid, 0) failing with
        // ESRCH, mean the process is gone. Any other failure, such as EPERM, still attaches: the
        // control then has no descriptor and stop_ signals it by pid.
        const bool gone = fd < 0 && (open_errno == ESRCH || open_errno == EINVAL ||
                                     (open_errno == ENOSYS && ::kill(static_cast<pid_t>(p.pid), 0) != 0 && errno == ESRCH));
        if (gone) {
            lg.write(0, "invalid process provided");
            cb->error("invalid process provided");
            return;
        }
        pelk::refc_obj<proc_ctrl> ctrl(new proc_ctrl(std::move(cb)));
        ctrl->pid = static_cast<int32_t>(p.pid);
        if (fd >= 0) ctrl->adopt_pidfd(fd);
        // The session is copied so that the posted step does not depend on the caller's process
        // object.
        const std::string session = p.session;
        pelk::pcall(os_scheduler(), [ctrl, env, session] {
            const charged_to_uid charged(ctrl->charged_to);
            current_routines().attach(ctrl, env, session);
        });
    }
};

// The v2 state is written only inside the call_once; v2_enabled is stored last, so a reader that
// sees true also sees both pointers.
std::atomic<bool> v2_enabled{false};
std::once_flag v2_once;
os_sys* v2_adapter = nullptr;  // set once under v2_once
os_sys_impl_v2* v2_impl = nullptr;

} // namespace

proc_ctrl::proc_ctrl(pelk::refc_obj<os_proc_cb> callback)
    : name(next_name()), charged_to(charged_uid()), cb(std::move(callback)) {
    live_controls.fetch_add(1);
}

proc_ctrl::~proc_ctrl() {
    if (pidfd_ >= 0) ::close(pidfd_);
    live_controls.fetch_sub(1);
}

int32_t proc_ctrl::live_count() { return live_controls.load(); }

// Takes ownership of fd and closes any descriptor adopted earlier.
void proc_ctrl::adopt_pidfd(int fd) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = fd;
}

void proc_ctrl::terminate() {
    // self is captured so that the posted step holds the control until stop_ has run.
    pelk::refc_obj<proc_ctrl> self(this);
    pelk::pcall(os_scheduler(), [self] { self->stop_(); });
}

void proc_ctrl::stop_() {
    const charged_to_uid charged(charged_to);
    const pelk::logger lg("terminate", &name);
    log_args(lg, "stop: %1% pid: %2% ctrl: %3%", std::to_string(done), std::to_string(pid),
             std::to_string(static_cast<bool>(remote)));
    // done makes the stop happen once; a second terminate only logs.
    if (done) return;
    done = true;
    // The remote control is taken out before it is terminated, so it is dropped here; its failures
    // are ignored so that the local kill still follows.
    if (pelk::refc_obj<os_proc_ctrl> r = std::exchange(remote, {})) {
        try {
            r->terminate();
        } catch (...) {
        }
    }
    // pid 0 means no local process is known, so only the remote side is stopped.
    if (pid == 0) return;
    if (pidfd_ >= 0)
        signal_pidfd(pidfd_, SIGKILL);
    else
        ::kill(pid, SIGKILL);
}

void notify_stopped(proc_ctrl& ctrl, int32_t code) {
    // exchange leaves cb null, so a second final notification of either kind finds nothing and
    // does nothing.
    if (pelk::refc_obj<os_proc_cb> cb = std::exchange(ctrl.cb, {})) {
        try {
            cb->stopped(code);
        } catch (...) {
        }
    }
}

void notify_error(proc_ctrl& ctrl, const char* text) {
    if (pelk::refc_obj<os_proc_cb> cb = std::exchange(ctrl.cb, {})) {
        try {
            cb->error(text);
        } catch (...) {
        }
    }
}

void notify_session(const pelk::refc_obj<os_proc_cb>& cb, const std::string& session) {
    // Unlike the final notifications, this keeps the callback, because the session comes before
    // the run ends.
    if (!cb) throw pelk::error_in("get");
    try {
        cb->session(session);
    } catch (...) {
    }
}

void enable_os_sys_v2() {
    // Concurrent callers wait for the first to finish; the objects made here are never freed.
    std::call_once(v2_once, [] {
        v2_impl = new os_sys_impl_v2;
        v2_adapter = os_sys_v2::v1(v2_impl);
        install_logind_queries();
        v2_enabled.store(true);
    });
}

os_sys* get_os_sys() {
    static os_sys_impl first;
    // The stub is a function-local static, built on first call.
    return v2_enabled.load() ? v2_adapter : &first;
}

os_sys_v2* get_os_sys_v2() { return v2_enabled.load() ? v2_impl : nullptr; }

// Only the first line starting with "Uid:" and a tab counts. For example
// "Uid:\t1000\t1001\t1000\t1000" gives five fields and returns "1000"; a different field count
// gives "".
std::string read_proc_uid_from(const std::string& status) {
    std::vector<std::string> lines;
    pelk::split_lines(status, lines);
    for (const auto& line : lines) {
        if (line.rfind("Uid:\t", 0) != 0) continue;
        std::vector<std::string> fields;
        pelk::split_all_any(fields, line, "\t");
        return fields.size() == 5 ? fields[1] : std::string();
    }
    return "";
}

std::string read_proc_uid(const std::string& pid) { return read_proc_uid_from(pelk::read_file("/proc/" + pid + "/status")); }

environment parse_environ(std::string bytes) {
    // bytes is taken by value so that a terminator can be added; with it every find below
    // succeeds.
    if (!bytes.empty() && bytes.back() != '\0') bytes.push_back('\0');
    environment out;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find('\0', at);
        const std::string_view entry(bytes.data() + at, end - at);
        const size_t eq = entry.find('=');
        // The key ends at the first '=', so "X=a=b" gives X → "a=b". Entries without '=', empty
        // entries included, are skipped, and a repeated key keeps its last value.
        if (eq != std::string_view::npos) out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

environment read_proc_environ(const std::string& pid) { return parse_environ(pelk::read_file("/proc/" + pid + "/environ")); }

// Tests every direct child in start order before descending into any of them, one child's subtree
// at a time.
std::string find_gui_leader(const std::string& session_id, const passwd& user, const std::string& parent_pid) {
    static const pelk::logger lg("find_gui_leader");
    // The pid goes to the shell: only digits may.
    if (parent_pid.empty() || parent_pid.find_first_not_of("0123456789") != std::string::npos)
        throw pelk::error_in("find_gui_leader");
    const std::string out =
        pelk::read_command_output("ps --no-headers -o pid --sort=start_time --ppid " + parent_pid);
    std::vector<std::string> lines;
    pelk::split_all_any(lines, out, "\r\n");
    std::vector<std::string> children;
    for (auto& l : lines) {
        pelk::trim(l);
        // Only all-digit lines are kept, so any other text in the output is dropped.
        if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) children.push_back(l);
    }
    static const char* const required[] = {"DISPLAY",         "XAUTHORITY",    "XDG_RUNTIME_DIR",
                                           "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_ID", "XDG_VTNR"};
    for (const auto& child : children) {
        environment env;
        try {
            env = read_proc_environ(child);
        } catch (...) {
            continue;  // ended meanwhile
        }
        // A candidate needs all six variables set to non-empty values, then a matching
        // XDG_SESSION_ID and a HOME equal to the user's directory ("" when pw_dir is null).
        bool candidate = true;
        for (const char* name : required) {
            auto it = env.find(name);
            if (it == env.end() || it->second.empty()) candidate = false;
        }
        if (!candidate) continue;
        if (env["XDG_SESSION_ID"] != session_id) {
            log_args(lg, "skip session: %1%", child);
            continue;
        }
        if (env["HOME"] != (user.pw_dir ? user.pw_dir : "")) {
            log_args(lg, "skip home: %1%", child);
            continue;
        }
        return child;
    }
    for (const auto& child : children) {
        std::string found = find_gui_leader(session_id, user, child);
        if (!found.empty()) return found;
    }
    return "";
}

void lookup_user(user_record& record, const char* name) {
    static const pelk::logger lg("run");
    // sysconf may give -1 when no maximum is set, hence the 16384 fallback. The buffer is kept in
    // record, so pw's strings stay valid for as long as record lives.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    record.buffer.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!record.buffer) throw pelk::exception("cannot alloc");
    passwd* result = nullptr;
    const int rc = ::getpwnam_r(name ? name : "", &record.pw, record.buffer.get(), static_cast<size_t>(size), &result);
    // A null result with rc 0 means there is no such user. A null name is looked up as "".
    if (!result) throw pelk::exception(rc == 0 ? "user not found" : "getpwnam_r error");
    log_args(lg, "have user: %1%,%2% dir: %3%", std::to_string(record.pw.pw_uid), std::to_string(record.pw.pw_gid),
             record.pw.pw_dir ? record.pw.pw_dir : "");
}

void systemctl_daemon_reload() { pelk::system("systemctl", {"daemon-reload"}, 60); }

std::string agent_dbus_name_for(const std::string& service_name) {
    std::string out = "com.";
    for (char c : service_name) {
        // For example "a_b c" becomes "com.a.bc".
        if (c == ' ') continue;
        out.push_back(c == '_' ? '.' : c);
    }
    return out;
}

std::string agent_dbus_name() {
    // display is only an out-parameter of service_name and is not used.
    std::string display;
    return agent_dbus_name_for(daemon_service::installation::get().service_name(display));
}

std::string agent_dbus_service_file(std::string& name) {
    name = agent_dbus_name();
    return "/usr/share/dbus-1/services/" + name + ".service";
}

// Both the real and the effective uid must be 0, so a setuid-root binary started by a user gives
// false.
bool is_root_process() { return ::geteuid() == 0 && ::getuid() == 0; }

void stop_service_and_exit() {
    try {
        current_routines().stop_service();
        // The kill comes 2 s after the hook returns, on a detached thread. If the hook or the
        // thread's creation throws, the failure is dropped and no kill is scheduled.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            pelk::kill_self(false);
        }).detach();
    } catch (...) {
    }
}

void* load_symbol(void* library, const char* name) {
    void* p = ::dlsym(library, name);
    // A symbol whose value is null throws as well.
    if (!p) throw pelk::error_in("get_proc");
    return p;
}

namespace detail {
void set_session_routines(const session_routines& r) {
    std::lock_guard<std::mutex> lock(routines_mutex);
    // Each member is replaced on its own: a null member restores its default and does not keep the
    // current value.
    routines.run = r.run ? r.run : &run_in_session;
    routines.attach = r.attach ? r.attach : &attach_in_session;
    routines.stop_service = r.stop_service ? r.stop_service : &no_stop_service;
}
} // namespace detail

} // namespace daemon_impl
