/*
 * Runs a package command inside a user's logind session, or adopts a process already running
 * there, and watches it until it ends. When the session's agent is registered, the command is
 * handed to it. When no agent is registered, a child is forked as the session's owner; it asks the
 * session bus to start the agent, and the command is re-run once that activation completes.
 * Activations are kept per session id, so concurrent requests for one session wait on the same
 * completion. The watch steps re-post themselves on the OS executor until the process is gone,
 * then report the stop.
 */
#include "KAVU_daemon/session_start.h"

#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/console_watcher.h"
#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_proc.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/sdbus.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/child_process.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/ptask.h"
#include "pelk/timer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace daemon_impl {

namespace {

// Milliseconds between watch steps, and before the first registry check after an activation ends.
constexpr int32_t watch_interval_ms = 500;
constexpr int64_t lock_wait_ms = 2500;
const char* const default_activation_program = "/usr/bin/busctl";

// The mutex lets set_activation_program and the activations use activation_program from different
// threads.
std::mutex program_mutex;
std::string activation_program = default_activation_program;  // guarded by program_mutex

// Returns a copy, so no lock is held while the caller uses the path.
std::string current_activation_program() {
    std::lock_guard<std::mutex> lock(program_mutex);
    return activation_program;
}

// Runs f on the OS executor delay_ms from now.
template <typename F>
void post_later(int32_t delay_ms, F f) {
    // The timer future completes at the tick deadline, and the pcall then runs f on os_scheduler,
    // ignoring the int. A delay of 500 at tick 10000 runs f at about tick 10500.
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, pelk::tick_ms() + delay_ms, nullptr);
    pelk::pcall(os_scheduler(), [f = std::move(f)](int) mutable { f(); }, due);
}

// A path counts only when it is non-empty and names an existing, executable regular file.
bool usable_program(const std::string& path) {
    return !path.empty() && exists(path) && is_file(path) && is_executable(path);
}

// Session id -> completion of the activation running for it. OS executor only.
std::map<std::string, pelk::fut<bool>>& starting_agents() {
    // The table is allocated once and never deleted, so it is not torn down at exit while tasks
    // may still use it.
    static auto* table = new std::map<std::string, pelk::fut<bool>>;
    return *table;
}

// Completes done once the session's agent is registered, checking every
// 100 ms, or when the checks are used up.
void complete_when_registered(const std::string& session, pelk::fut<bool> done, int32_t checks_left) {
    // Each check is a separate task, 100 ms after the previous one; 50 checks cover up to 5 s. The
    // future is completed with false whether the agent appeared or the checks ran out. The re-run
    // then looks in the registry itself.
    post_later(100, [session, done, checks_left]() mutable {
        if (checks_left <= 0 || agent_registry::get().find_agent(session))
            done.set_value(false);
        else
            complete_when_registered(session, done, checks_left - 1);
    });
}

// The callback of one activation process.
class agnt final : public os_proc_cb {
public:
    // name is declared before lg_, so it is initialised first and lg_ can keep its address.
    agnt(std::string n, std::string session) : name(std::move(n)), session_(std::move(session)), lg_("agnt", &name) {}
    ~agnt() override {
        lg_.write(0, "done");
        // Copies are taken because the posted task runs after this object is gone.
        pelk::fut<bool> d = done;
        // The bus answers the activation once the agent owns its name, which
        // is before it has connected; an activation that succeeded gives the
        // agent up to 5 s more to register before the waiting runs go again.
        const bool activated = activated_;
        const std::string session = session_;
        ignoring_failures([&] {
            post_later(watch_interval_ms, [d, activated, session]() mutable {
                if (activated && !agent_registry::get().find_agent(session))
                    complete_when_registered(session, d, 50);
                else
                    d.set_value(false);
            });
        });
    }
    void error(const char* text) override { log_args(lg_, "err: %1%", std::string(text ? text : "")); }
    void started(uint64_t pid) override { log_args(lg_, "start: %1%", std::to_string(pid)); }
    void stopped(int32_t code) override {
        log_args(lg_, "stop: %1%", std::to_string(code));
        // Only exit code 0 counts as a successful activation for the destructor's follow-up
        // checks.
        activated_ = code == 0;
    }
    void output(const std::string& text) override { log_args(lg_, "cout: %1%", text); }

    const std::string name;
    pelk::fut<bool> done;

private:
    const std::string session_;
    bool activated_ = false;  // OS executor only
    const pelk::logger lg_;
};

struct session_leader {
    user_record user;
    environment env;
};

// The owner's record and the environment of the session's graphical process.
void find_session_leader(session_leader& out, const session_info& target, const pelk::logger& lg) {
    // Looks up the owner's account and asks logind for the session leader's pid, where 0 means
    // none. It then finds the graphical process under that leader and reads its environment.
    lookup_user(out.user, target.user.c_str());
    const uint32_t leader = sdbus_helper::get()->get_leader({target.id, target.path});
    if (leader == 0) throw pelk::exception("cannot find leader");
    log_args(lg, "session leader: %1%", std::to_string(leader));
    const std::string gui = find_gui_leader(target.id, out.user.pw, std::to_string(leader));
    if (gui.empty()) throw pelk::exception("cannot find gui leader");
    log_args(lg, "gui leader: %1%", gui);
    out.env = read_proc_environ(gui);
}

bool has_control_bytes(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Step 6d: the activation process as the session's owner.
void start_activation(const pelk::refc_obj<proc_ctrl>& actl, const session_info& target) {
    // Any failure, from the program check to the spawn, is logged and reported to the control as
    // cannot start executable.
    const pelk::logger lg("direct", &actl->name);
    try {
        const std::string program = current_activation_program();
        if (!usable_program(program)) throw pelk::exception("executable not found");
        session_leader found;
        find_session_leader(found, target, lg);
        activation_plan plan = plan_activation(found.user.pw, found.env, agent_dbus_name());
        // plan_activation puts the default program into argv[0]; the configured program replaces
        // it here.
        plan.argv.front() = program;
        const pid_t pid = spawn_activation(plan);
        log_args(lg, "have pid : %1%", std::to_string(pid));
        // With a pidfd, the control signals and watches this exact process even if its pid is
        // reused. A negative fd leaves the control on the bare pid.
        const int fd = open_pidfd(pid);
        if (fd >= 0) actl->adopt_pidfd(fd);
        if (actl->cb) {
            notify_session(actl->cb, target.id);
            ignoring_failures([&] { actl->cb->started(static_cast<uint64_t>(pid)); });
        }
        actl->pid = pid;
        // A control cancelled while the child was being set up gets the child killed at once. The
        // poll_child step posted next still reaps it.
        if (actl->done) ::kill(pid, SIGKILL);
        post_later(watch_interval_ms, [actl] { poll_child(actl); });
    } catch (...) {
        log_args(lg, "error: %1%", failure_text(std::current_exception()));
        notify_error(*actl, "cannot start executable");
    }
}

// Reads the console session's lock hint until it is set or 2.5 s passed.
bool wait_locked() {
    static const pelk::logger lg("sdbus_is_locked");
    // Wall-clock time measures the 2.5 s. With 100 ms sleeps this gives about 25 reads at most.
    const int64_t since = pelk::realtime_ms();
    for (;;) {
        if (pelk::realtime_ms() - since >= lock_wait_ms) return false;
        bool locked = false;
        pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
        // While no console session path is known, the read is skipped and the loop only waits out
        // the deadline.
        if (!h->console_path.empty()) {
            try {
                locked = h->get_bool_property({"", h->console_path}, "LockedHint");
                log_args(lg, "screen locked: %1%", std::to_string(locked));
            } catch (...) {
                lg.write(0, "checking for screenf locked failed, non critical");
            }
        }
        if (locked) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void hand_over(const pelk::refc_obj<proc_ctrl>& ctrl, const pelk::refc_obj<proxy_service>& agent,
               const environment& params, const std::string& binary, const std::vector<std::string>& args) {
    // The lock check applies only when the flag is set and the caller passed
    // DAEMON_fail_on_not_locked. The command is then refused unless the console session locks
    // within 2.5 s.
    if (daemon_flags::assert_locked.get() && params.count("DAEMON_fail_on_not_locked") && !wait_locked()) {
        notify_error(*ctrl, "desktop not locked");
        return;
    }
    // The local copy keeps the callback alive after the control's own reference is cleared below,
    // once the agent has it.
    pelk::refc_obj<os_proc_cb> cb = ctrl->cb;
    console().monitor(params, ctrl, cb);
    pelk::refc_obj<os_proc_ctrl> remote = agent->run_control(cb, params, binary, args);
    ctrl->cb = {};
    if (!remote) return;
    // A control cancelled during the hand-over gets its remote process terminated. Otherwise the
    // control keeps the remote for a later cancellation.
    if (ctrl->done)
        ignoring_failures([&] { remote->terminate(); });
    else
        ctrl->remote = remote;
}

} // namespace

// Walks the fixed list, which is in ascending order, so the output is sorted too. Names the leader
// lacks are left out, so the result has at most eight entries.
std::vector<std::string> activation_environment(const environment& leader_env) {
    static const char* const allowed[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME", "PATH", "XAUTHORITY",
                                          "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "XDG_VTNR"};
    std::vector<std::string> out;
    for (const char* name : allowed) {
        const auto it = leader_env.find(name);
        if (it != leader_env.end()) out.push_back(std::string(name) + "=" + it->second);
    }
    return out;
}

activation_plan plan_activation(const passwd& owner, const environment& leader_env, const std::string& bus_name) {
    const auto get = [&](const char* name) {
        const auto it = leader_env.find(name);
        return it == leader_env.end() ? std::string() : it->second;
    };
    // The session's display must be there; its file's owner no longer
    // decides who the child runs as.
    const std::string xauthority = get("XAUTHORITY");
    // An empty or missing XAUTHORITY file means there is no usable display, so the plan is refused
    // before any fork.
    if (xauthority.empty() || !pelk::file_exists(xauthority)) throw pelk::exception("cannot find xauthority file");
    struct stat st {};
    if (::stat(xauthority.c_str(), &st) != 0) throw pelk::exception("cannot find env owner");
    const std::string address = get("DBUS_SESSION_BUS_ADDRESS");
    // An address holding a control byte, such as a newline, is refused before it reaches the
    // child's arguments.
    if (address.empty() || has_control_bytes(address)) throw pelk::exception("invalid bus address");

    activation_plan plan;
    plan.uid = owner.pw_uid;
    plan.gid = owner.pw_gid;
    // When the buffer is too small, getgrouplist fails and sets n to the count it needs. The next
    // try uses n, or doubles the size if n did not grow: 100 groups fail at 64 and fit on the
    // second try. After four failures only the primary group is kept.
    int count = 64;
    for (int tries = 0; tries < 4; ++tries) {
        plan.groups.resize(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(owner.pw_name ? owner.pw_name : "", owner.pw_gid, plan.groups.data(), &n) >= 0) {
            plan.groups.resize(static_cast<size_t>(n));
            break;
        }
        count = n > count ? n : count * 2;
        if (tries == 3) plan.groups.assign(1, owner.pw_gid);
    }
    // Asks the bus daemon to start bus_name through StartServiceByName, with signature su and
    // flags 0.
    plan.argv = {default_activation_program, "--address=" + address, "call", "org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName", "su", bus_name, "0"};
    plan.env = activation_environment(leader_env);
    return plan;
}

pid_t spawn_activation(const activation_plan& plan) {
    // The pointer arrays are built before the fork because the child must not allocate. The
    // strings stay owned by plan, which outlives the exec.
    std::vector<char*> argv;
    for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int top = pelk::get_dtable_size();
    const pid_t pid = ::fork();
    if (pid < 0) throw pelk::exception("fork failed");
    if (pid > 0) return pid;
    // The child: only async-signal-safe calls from here. Nothing of the
    // service's reaches the session; one call, whatever the limit.
    pelk::close_descriptors(nullptr, 0, top);
    // Groups and gid are changed first, because after setuid to a user the process can no longer
    // change them.
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(plan.gid) != 0 ||
        ::setuid(plan.uid) != 0)
        ::_exit(126);
    // Root is never kept by accident: a child meant for a user must not get it back.
    if (plan.uid != 0 && ::setuid(0) == 0) ::_exit(126);
    // Stdout and stderr go to /dev/null, then stdin reads from it. Failures here exit with 1 and
    // 2, apart from 126 for the identity and 127 for the exec.
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(1);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

void run_in_session(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& binary,
                    const std::vector<std::string>& args, bool may_start_agent) {
    const pelk::logger lg("run", &ctrl->name);
    try {
        if (!usable_program(binary)) throw pelk::exception("executable not found");
        const auto named = params.find("session");
        const std::string wanted = named == params.end() ? std::string() : named->second;
        pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
        // An empty or "console" session parameter selects the active console session. Any other
        // value is looked up by that name.
        const session_info target = wanted.empty() || wanted == "console"
                                        ? h->active_console_session_info()
                                        : h->get_session_info(h->get_session(wanted));
        if (pelk::refc_obj<proxy_service> agent = agent_registry::get().find_agent(target.id)) {
            hand_over(ctrl, agent, params, binary, args);
            return;
        }
        // The completions shown in this file all pass false, so a re-run that still finds no agent
        // ends in an error instead of another activation.
        if (!may_start_agent) {
            notify_error(*ctrl, "agent is not running");
            return;
        }
        pelk::fut<bool> done;
        auto& table = starting_agents();
        // A request for a session whose activation is still running shares that activation's
        // future instead of starting another one.
        const auto running = table.find(target.id);
        if (running != table.end()) {
            log_args(lg, "waiting agent in: %1%", target.id);
            done = running->second;
        } else {
            log_args(lg, "starting agent in: %1%", target.id);
            session_leader found;
            find_session_leader(found, target, lg);
            // The callback's done future is the one stored in the table, and the callback's
            // destructor completes it.
            pelk::refc_obj<agnt> cb(new agnt(ctrl->name, target.id));
            done = cb->done;
            table[target.id] = done;
            pelk::refc_obj<proc_ctrl> actl(new proc_ctrl(cb));
            // Dropping this reference leaves the callback's lifetime to actl, so done completes
            // once actl releases the callback.
            cb = {};
            start_activation(actl, target);
            // Runs on the completing thread, before the re-runs posted below.
            const std::string id = target.id;
            // Removing the entry lets a later request start a fresh activation instead of joining
            // a finished one.
            pelk::pcall(pelk::inline_scheduler(), [id](bool) { starting_agents().erase(id); }, done);
        }
        // The re-run carries the control's uid charge and takes the future's value as
        // may_start_agent.
        pelk::pcall(os_scheduler(), [ctrl, params, binary, args](bool again) {
            const charged_to_uid charged(ctrl->charged_to);
            run_in_session(ctrl, params, binary, args, again);
        }, done);
    } catch (...) {
        log_args(lg, "error: %1%", failure_text(std::current_exception()));
        notify_error(*ctrl, "cannot start executable");
    }
}

void attach_in_session(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& session) {
    static const pelk::logger lg("running");
    pelk::refc_obj<os_proc_cb> cb = ctrl->cb;
    try {
        // The caller's word or the process's logind session, never its environment.
        std::string sid = !session.empty() && daemon_flags::daemon_v2_update.get() ? session : session_of_pid(ctrl->pid);
        // An empty id is replaced by "invalid" before it is logged and passed to notify_session.
        if (sid.empty()) sid = "invalid";
        log_args(lg, "running_ pid: %1% sid: %2%", std::to_string(ctrl->pid), sid);
        console().monitor(params, ctrl, cb);
        ctrl->cb = cb;
        notify_session(cb, sid);
        cb->started(static_cast<uint64_t>(ctrl->pid));
        // A control cancelled before the attach is killed at once. If the process is confirmed
        // gone, the stop is reported with code 9 and no watch starts.
        if (ctrl->done) {
            bool gone = false;
            if (ctrl->pidfd() >= 0) {
                signal_pidfd(ctrl->pidfd(), SIGKILL);
                // The kill lands a moment later; give it that moment.
                pollfd p{ctrl->pidfd(), POLLIN, 0};
                // poll returns 1 once the pidfd turns readable, which happens when the process
                // ends. A return of 0 after 200 ms leaves the process to the watch.
                gone = ::poll(&p, 1, 200) == 1;
            } else {
                ::kill(ctrl->pid, SIGKILL);
                // Without a pidfd, signal 0 failing with ESRCH means the pid no longer exists.
                gone = ::kill(ctrl->pid, 0) != 0 && errno == ESRCH;
            }
            if (gone) {
                pelk::pcall(os_scheduler(), [ctrl] { notify_stopped(*ctrl, 9); });
                return;
            }
        }
        post_later(watch_interval_ms, [ctrl] { poll_attached(ctrl); });
    } catch (...) {
        log_args(lg, "error: %1%", failure_text(std::current_exception()));
        // On failure the control drops the callback, and the callback gets one error notice.
        ctrl->cb = {};
        if (cb) ignoring_failures([&] { cb->error("invalid process provided"); });
    }
}

void poll_child(pelk::refc_obj<proc_ctrl> ctrl) {
    // A pid of 0 means the process was already reaped, so nothing is reported or posted.
    if (ctrl->pid == 0) return;
    const charged_to_uid charged(ctrl->charged_to);
    int status = 0;
    pid_t r = -1;
    // waitpid is retried only when interrupted, for at most 101 calls.
    for (int calls = 0; calls < 101; ++calls) {
        r = ::waitpid(ctrl->pid, &status, WNOHANG);
        if (r >= 0 || errno != EINTR) break;
    }
    // A waitpid error ends the watch, and errno is reported as the stop code.
    if (r < 0) {
        const int e = errno;
        ctrl->pid = 0;
        ctrl->done = true;
        notify_stopped(*ctrl, e);
        return;
    }
    // A return of 0 under WNOHANG means the child still runs, so the step posts itself again.
    if (r != ctrl->pid) {
        post_later(watch_interval_ms, [ctrl] { poll_child(ctrl); });
        return;
    }
    ctrl->pid = 0;
    ctrl->done = true;
    int32_t code = 0;
    // The code is the exit status when the child exited. A kill by SIGKILL gives 0, and any other
    // signal gives minus its number: SIGTERM (15) gives -15.
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        code = WTERMSIG(status) == SIGKILL ? 0 : -WTERMSIG(status);
    notify_stopped(*ctrl, code);
}

void poll_attached(pelk::refc_obj<proc_ctrl> ctrl) {
    const charged_to_uid charged(ctrl->charged_to);
    // An adopted process is not this daemon's child, so its end is seen through the pidfd or
    // through signal 0. Its exit status is unknown, so the stop is reported with 0.
    const bool gone = ctrl->pid == 0 || (ctrl->pidfd() >= 0 ? pidfd_ended(ctrl->pidfd())
                                                            : ::kill(ctrl->pid, 0) != 0 && errno == ESRCH);
    if (!gone) {
        post_later(watch_interval_ms, [ctrl] { poll_attached(ctrl); });
        return;
    }
    ctrl->done = true;
    ctrl->pid = 0;
    notify_stopped(*ctrl, 0);
}

namespace detail {
void set_activation_program(const std::string& path) {
    std::lock_guard<std::mutex> lock(program_mutex);
    // An empty path restores the default program.
    activation_program = path.empty() ? default_activation_program : path;
}
} // namespace detail

} // namespace daemon_impl
