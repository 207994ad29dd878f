// Running a command in a user session: the activation child's identity and
// environment, the hand-over to a session's agent, the agent activation with
// a stand-in for busctl, and the watch steps' exit codes.

#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/session_start.h"
#include "KAVU_daemon/sdbus.h"
#include "flag/item.h"
#include "pelk/file.h"
#include "pelk/os_info.h"
#include "pelk/strings.h"
#include "pelk/ptask.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/KAVU_daemon/test_logind.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <sys/ptrace.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using agent_fixture::recording_cb;
using daemon_impl::environment;
using test_support::error_text;

// Polls every 10 ms for ms/10 tries, so the default 20000 gives 2,000 tries, about 20 s plus f's
// own time; f gets no extra try after the last sleep.
template <typename F>
bool eventually(F f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Tests rely on this account having uid 65534, as the activation plan expects.
daemon_impl::user_record nobody() {
    daemon_impl::user_record r;
    daemon_impl::lookup_user(r, "nobody");
    return r;
}

// What a session's graphical process may carry, wanted or not.
environment leader_environment(const std::string& xauthority) {
    // Activation keeps the session and display variables, HOME and PATH, and drops LD_PRELOAD,
    // LD_LIBRARY_PATH and SHELL, as the expected env in the next test shows.
    return {{"DISPLAY", ":5"},
            {"XAUTHORITY", xauthority},
            {"XDG_RUNTIME_DIR", "/run/user/65534"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/user_bus"},
            {"XDG_SESSION_ID", "31"},
            {"XDG_VTNR", "2"},
            {"HOME", nobody().pw.pw_dir},
            {"PATH", "/usr/bin:/bin"},
            {"LD_PRELOAD", "/tmp/evil.so"},
            {"LD_LIBRARY_PATH", "/tmp"},
            {"SHELL", "/bin/evil"}};
}

TEST(Activation, OwnerIdentityAndAllowedEnvironment) {
    const std::string xauth = "/tmp/xauth_root";
    pelk::write_file(xauth, "cookie");  // owned by whoever runs the test, root in the sandbox
    const daemon_impl::user_record owner = nobody();
    const daemon_impl::activation_plan plan =
        daemon_impl::plan_activation(owner.pw, leader_environment(xauth), "com.kavu.daemon");
    EXPECT_EQ(plan.uid, 65534u);
    EXPECT_EQ(plan.gid, owner.pw.pw_gid);
    EXPECT_EQ(plan.argv, (std::vector<std::string>{"/usr/bin/busctl", "--address=unix:path=/tmp/user_bus", "call",
                                                   "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "StartServiceByName", "su", "com.kavu.daemon", "0"}));
    // Expected env is sorted by name and lacks the three dropped variables.
    EXPECT_EQ(plan.env, (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/user_bus", "DISPLAY=:5",
                                                  std::string("HOME=") + owner.pw.pw_dir, "PATH=/usr/bin:/bin",
                                                  "XAUTHORITY=" + xauth, "XDG_RUNTIME_DIR=/run/user/65534",
                                                  "XDG_SESSION_ID=31", "XDG_VTNR=2"}));

    struct row {
        const char* name;
        const char* value;  // nullptr removes it
        const char* error;
    };
    // A missing or absent xauthority file and a missing bus address, or one with a newline, each
    // make plan_activation throw with that text.
    const row rows[] = {
        {"XAUTHORITY", "/tmp/no_such_xauth", "cannot find xauthority file"},
        {"XAUTHORITY", nullptr, "cannot find xauthority file"},
        {"DBUS_SESSION_BUS_ADDRESS", nullptr, "invalid bus address"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a\n", "invalid bus address"},
    };
    for (const auto& r : rows) {
        environment env = leader_environment(xauth);
        if (r.value)
            env[r.name] = r.value;
        else
            env.erase(r.name);
        EXPECT_EQ(error_text([&] { daemon_impl::plan_activation(owner.pw, env, "n"); }), r.error) << r.name;
    }
    ::unlink(xauth.c_str());
}

// The child really drops to the owner, keeps no descriptor of ours and sees
// only the allowed variables.
TEST(Activation, ChildRunsAsOwner) {
    REQUIRE_PRIVATE_ETC();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string out = "/tmp/activation_child";
    const std::string xauth = "/tmp/xauth_child";
    pelk::write_file(xauth, "cookie");
    ::mkdir(out.c_str(), 0777);
    ::chmod(out.c_str(), 0777);
    daemon_impl::activation_plan plan =
        daemon_impl::plan_activation(nobody().pw, leader_environment(xauth), "com.kavu.daemon");
    // The shell reports uid, gid, supplementary groups, whether descriptor 77 is open, and its
    // sorted environment minus PWD, which the shell sets itself.
    plan.argv = {"/bin/sh", "-c",
                 "{ id -u; id -g; id -G; if [ -e /proc/$$/fd/77 ]; then echo kept; else echo closed; fi; "
                 "env | grep -v '^PWD=' | sort; } > " + out + "/report; echo x"};
    // A descriptor of the service that is not marked close-on-exec.
    const int kept = ::open("/dev/null", O_RDONLY);
    // dup2 leaves the new descriptor without close-on-exec, so only the spawn's own closing can
    // keep it from the child.
    ASSERT_EQ(::dup2(kept, 77), 77);
    // The descriptors can be closed right after spawning, since the child already holds its
    // copies.
    const pid_t pid = daemon_impl::spawn_activation(plan);
    ::close(77);
    ::close(kept);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines;
    pelk::split_lines(pelk::read_file(out + "/report"), lines);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "65534");
    EXPECT_EQ(lines[1], std::to_string(nobody().pw.pw_gid));
    // The third line lists supplementary groups; the check fails only when that list is exactly
    // root's group 0.
    EXPECT_EQ(lines[2].find('0') == 0 && lines[2].size() == 1, false) << "root group kept: " << lines[2];
    EXPECT_EQ(lines[3], "closed");
    // Lines after the fourth are the child's environment, compared in order with plan.env; both
    // are sorted.
    const std::vector<std::string> env(lines.begin() + 4, lines.end());
    EXPECT_EQ(env, plan.env);
    fs::remove_all(out);
    ::unlink(xauth.c_str());
}

// What a tracer saw of one activation child under a descriptor limit of
// 65,536 (or the hard limit, when lower and raising it is not allowed): the
// close calls it made before its exec (counted up to a cap) and which of the
// service's descriptors, open without close-on-exec, the program still had.
struct traced_child {
    // Empty when every step went through; otherwise names where it stopped and the wait status.
    std::string failure;  // "" when the trace went through
    // close calls entered before exec, counted up to close_cap.
    int closes = 0;
    // Which service descriptors from service_descriptors were still open at the exec stop.
    std::vector<int> reached;
};

// After this many close calls syscall tracing stops, so a loop over tens of thousands of
// descriptors does not stop at every call; 64 is far above the 4 the test allows.
constexpr int close_cap = 64;

// 65,536 or the hard limit when lower, e.g. a hard limit of 4,096 gives 4,096 and descriptors 2000
// and 4095.
int traced_limit() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return static_cast<int>(std::min<rlim_t>(65536, now.rlim_max));
}

// One above the loop's old reach of 1,024, and the highest the limit allows.
std::vector<int> service_descriptors() { return {2000, traced_limit() - 1}; }

// Makes close_range answer ENOSYS, as on a kernel without it.
bool deny_close_range() {
    // Loads the architecture; any other than x86_64 is allowed without checking the call, then
    // close_range alone gets ENOSYS and every other call passes.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // no_new_privs is set first, as installing a seccomp filter requires it unless the caller has
    // CAP_SYS_ADMIN.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The service's side, in a process of its own that this one traces: the
// limit, its descriptors, then one activation of /bin/true.
[[noreturn]] void service_side(bool without_close_range) {
    // Tracing is requested and the process stops itself, so the parent can set its options before
    // anything below runs; exit codes 10 to 14 tell which step failed.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(10);
    ::raise(SIGSTOP);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes, raised to traced_limit, which never exceeds the hard limit.
    limit.rlim_cur = static_cast<rlim_t>(traced_limit());
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    const int null = ::open("/dev/null", O_RDONLY);
    // The same /dev/null at both high descriptors, left without close-on-exec.
    for (const int fd : service_descriptors())
        if (::dup2(null, fd) != fd) ::_exit(12);
    if (without_close_range && !deny_close_range()) ::_exit(13);
    daemon_impl::activation_plan plan;
    // Group 0 and /bin/true; the plan carries no environment.
    plan.groups = {0};
    plan.argv = {"/bin/true"};
    // The service side exits 0 only when /bin/true ran and succeeded.
    const pid_t child = daemon_impl::spawn_activation(plan);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 14);
}

// ptrace's data argument, a number passed as a pointer.
void* as_data(long value) { return reinterpret_cast<void*>(value); }

traced_child trace_activation(bool without_close_range, bool count_closes) {
    traced_child out;
    // The forked service stops in service_side before doing anything, so the first waitpid below
    // catches that SIGSTOP.
    const pid_t service = ::fork();
    if (service == 0) service_side(without_close_range);
    int status = 0;
    // Until the service forks: its other stops are passed on.
    ::waitpid(service, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, service, nullptr, as_data(PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL));
    ::ptrace(PTRACE_CONT, service, nullptr, nullptr);
    pid_t child = -1;
    // Every stop other than the fork event is resumed, passing on any real signal; plain SIGTRAPs
    // are swallowed.
    while (child < 0) {
        if (::waitpid(service, &status, 0) != service || !WIFSTOPPED(status)) {
            out.failure = "service ended before its fork, status " + std::to_string(status);
            return out;
        }
        // ptrace reports an event stop as SIGTRAP with the event number in the next byte of status
        // >> 8.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
            unsigned long id = 0;
            ::ptrace(PTRACE_GETEVENTMSG, service, nullptr, &id);
            // The event message is the new child's pid; with TRACEFORK that child starts already
            // traced.
            child = static_cast<pid_t>(id);
        } else {
            ::ptrace(PTRACE_CONT, service, nullptr, as_data(WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status)));
        }
    }
    // The child from its first stop to its exec, the service held meanwhile.
    ::waitpid(child, &status, __WALL);
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, as_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    // With TRACESYSGOOD, syscall stops show SIGTRAP | 0x80 and can be told apart from a real
    // SIGTRAP; the service stays stopped at its fork event until released after this loop.
    bool tracing = count_closes;
    ::ptrace(tracing ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, nullptr);
    for (;;) {
        if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
            out.failure = "child ended before its exec, status " + std::to_string(status);
            break;
        }
        int signal = 0;
        // At the exec event the close-on-exec descriptors are already gone, so /proc shows exactly
        // what the new program inherits.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            for (const int fd : service_descriptors())
                if (::access(("/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0)
                    out.reached.push_back(fd);
            ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
            break;
        }
        // Each call stops on entry and on exit; only entries are counted.
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_close && ++out.closes >= close_cap)
                tracing = false;  // enough seen; the rest runs untraced
        } else {
            // Any other stop is a signal, delivered when the child is resumed.
            signal = WSTOPSIG(status);
        }
        ::ptrace(tracing ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, as_data(signal));
    }
    ::ptrace(PTRACE_CONT, service, nullptr, nullptr);
    // The service is resumed and its stops passed on until it exits; its failure is recorded only
    // if the trace itself found none.
    while (::waitpid(service, &status, 0) == service && WIFSTOPPED(status))
        ::ptrace(PTRACE_CONT, service, nullptr, as_data(WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status)));
    if (out.failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        out.failure = "service side failed, status " + std::to_string(status);
    return out;
}

// However high the limit, the child closes the service's descriptors in a
// call or two; where close_range is missing, the loop still reaches the top.
TEST(Activation, ChildClosesDescriptorsWithoutALoopUpToTheLimit) {
    // Without a hard limit above 2000 the first service descriptor could not be opened.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to trace and to drop the identity";
    if (traced_limit() <= 2000) GTEST_SKIP() << "the hard descriptor limit is too low";
    struct row {
        bool without_close_range;
        bool count_closes;
    };
    // With close_range the closes are counted and at most 4 are allowed; without it they are not
    // counted, and only the descriptors that reached the program are checked.
    for (const row r : {row{false, true}, row{true, false}}) {
        SCOPED_TRACE(r.without_close_range ? "without close_range" : "with close_range");
        const traced_child seen = trace_activation(r.without_close_range, r.count_closes);
        ASSERT_EQ(seen.failure, "");
        if (r.count_closes) {
            EXPECT_LE(seen.closes, 4);
        }
        EXPECT_EQ(seen.reached, std::vector<int>{});
    }
}

// Each watch step's report, from a real child of this process.
TEST(WatchSteps, ChildExitCodes) {
    struct row {
        const char* script;
        int32_t code;
    };
    // Worked cases: exit 3 reports 3, SIGTERM reports -15, while SIGKILL and exit 0 both report 0.
    const row rows[] = {{"exit 3", 3}, {"kill -KILL $$", 0}, {"kill -TERM $$", -15}, {"exit 0", 0}};
    for (const auto& r : rows) {
        const pid_t pid = test_logind::spawn({"/bin/sh", "-c", std::string("sleep 0.3; ") + r.script}, true);
        ASSERT_GT(pid, 0);
        // After "stopped" the control is marked done and its pid cleared to 0.
        pelk::refc_obj<recording_cb> cb(new recording_cb);
        pelk::refc_obj<daemon_impl::proc_ctrl> ctrl(new daemon_impl::proc_ctrl(cb));
        ctrl->pid = pid;
        pelk::pcall(daemon_impl::os_scheduler(), [ctrl] { daemon_impl::poll_child(ctrl); });
        ASSERT_TRUE(cb->wait_for("stopped")) << r.script;
        EXPECT_EQ(cb->events(), std::vector<std::string>{"stopped " + std::to_string(r.code)}) << r.script;
        EXPECT_TRUE(ctrl->done);
        EXPECT_EQ(ctrl->pid, 0);
    }
}

class attach_routine : public testing::Test {
protected:
    // Each attach test first enables the v2 OS system that get_os_sys_v2 returns.
    void SetUp() override { daemon_impl::enable_os_sys_v2(); }
};

TEST_F(attach_routine, AdoptedProcessThatEndsReportsZero) {
    const pid_t pid = test_logind::spawn({"/bin/sleep", "0.7"}, true);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    test_support::log_capture logs;
    // The process is adopted by pid with session "31"; events show the session refused, then the
    // start and a stop of 0.
    daemon_impl::get_os_sys_v2()->attach({static_cast<uint64_t>(pid), "31"}, cb, {});
    ASSERT_TRUE(cb->wait_for("started"));
    test_logind::wait_exit(pid);
    ASSERT_TRUE(cb->wait_for("stopped"));
    // With the update flag off the caller's session is not taken; this
    // process has no login session either.
    EXPECT_EQ(cb->events(), (std::vector<std::string>{"session invalid", "started " + std::to_string(pid), "stopped 0"}));
    // The running log line names the pid and an invalid session exactly once.
    EXPECT_EQ(logs.count("running: running_ pid: " + std::to_string(pid) + " sid: invalid"), 1u);
}

TEST_F(attach_routine, DoneControlKillsTheProcess) {
    const pid_t pid = test_logind::spawn({"/bin/sleep", "30"}, true);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    pelk::refc_obj<daemon_impl::proc_ctrl> ctrl(new daemon_impl::proc_ctrl(cb));
    ctrl->pid = pid;
    ctrl->adopt_pidfd(daemon_impl::open_pidfd(pid));
    // A control already marked done before attach_in_session runs gets its process killed,
    // reported as "stopped 9".
    ctrl->done = true;
    pelk::pcall(daemon_impl::os_scheduler(), [ctrl] { daemon_impl::attach_in_session(ctrl, {}, "31"); });
    ASSERT_TRUE(cb->wait_for("stopped"));
    EXPECT_EQ(cb->events().back(), "stopped 9");
    int status = 0;
    // This test process spawned the sleep, so it reaps it here and sees the SIGKILL.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// An agent as the registry holds it, recording what it is asked to run.
class played_agent final : public daemon_impl::proxy_service {
public:
    using proxy_service::proxy_service;
    bool send(netbuf&) override { return true; }
    // Each handed-over run is recorded as "program firstarg session", its callback kept, and the
    // one shared counting control returned; env.at throws if the session key is missing.
    pelk::refc_obj<daemon_impl::os_proc_ctrl> run_control(pelk::refc_obj<daemon_impl::os_proc_cb> cb,
                                                          const environment& env, const std::string& program,
                                                          const std::vector<std::string>& args) override {
        std::lock_guard lock(m);
        runs.push_back(program + " " + (args.empty() ? "" : args[0]) + " " + env.at("session"));
        cbs.push_back(cb);
        return remote;
    }
    std::mutex m;
    std::vector<std::string> runs;                                 // guarded by m
    std::vector<pelk::refc_obj<daemon_impl::os_proc_cb>> cbs;      // guarded by m
    // Its terminated count lets tests see a terminate reach the agent's side.
    pelk::refc_obj<agent_fixture::counting_ctrl> remote{new agent_fixture::counting_ctrl};
};

// The stand-in logind with a session of nobody's whose leader has a
// graphical process under it, and a stand-in busctl recording its calls.
class session_run : public testing::Test {
protected:
    // The recording busctl writes one file per call, named by its pid, so the file count is the
    // number of activations.
    static constexpr const char* activation_log = "/tmp/activations";

    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(test_logind::shared().ready());
        daemon_impl::enable_os_sys_v2();
        pelk::write_file("/tmp/xauth_31", "cookie");
        ::mkdir(activation_log, 0777);
        ::chmod(activation_log, 0777);
        // The script records uid, arguments and sorted environment, then exits 1.
        pelk::write_file("/tmp/fake_busctl",
                         "#!/bin/sh\n{ id -u; echo \"$@\"; env | grep -v '^PWD=' | sort; } > " +
                             std::string(activation_log) + "/$$\n"
                         // As busctl does when nothing took the name.
                         "exit 1\n");
        ::chmod("/tmp/fake_busctl", 0755);
        daemon_impl::detail::set_activation_program("/tmp/fake_busctl");
    }
    // The program override is cleared first; each leader's whole process group is then killed and
    // reaped.
    void TearDown() override {
        daemon_impl::detail::set_activation_program("");
        for (pid_t p : leaders_) {
            ::kill(-p, SIGKILL);
            test_logind::wait_exit(p);
        }
        std::error_code ec;
        fs::remove_all(activation_log, ec);
        for (const char* f : {"/tmp/fake_busctl", "/tmp/xauth_31"}) ::unlink(f);
    }

    // A session whose leader's child carries env.
    void add_session(const std::string& id, environment env) {
        // env -i gives the leader's child only these variables, with XDG_SESSION_ID forced to the
        // session's id.
        env["XDG_SESSION_ID"] = id;
        std::string vars;
        for (const auto& [k, v] : env) vars += k + "=" + v + " ";
        const pid_t leader = test_logind::spawn({"/bin/sh", "-c", "env -i " + vars + "/bin/sleep 30 & wait"}, true);
        ASSERT_GT(leader, 0);
        leaders_.push_back(leader);
        // Ready once the child runs with its own environment, past env's exec.
        ASSERT_TRUE(eventually([&] {
            std::string child = pelk::read_command_output("ps --no-headers -o pid --ppid " + std::to_string(leader));
            pelk::trim(child);
            try {
                return !child.empty() && daemon_impl::read_proc_environ(child).count("XDG_SESSION_ID") == 1;
            } catch (...) {
                return false;
            }
        }));
        // Registered as nobody's (uid 65534) active x11 session on seat0, its Leader the spawned
        // shell.
        ASSERT_TRUE(test_logind::add_session(id, "seat0", 65534, "nobody",
                                             {{"Type", {"s", "x11"}}, {"State", {"s", "active"}}, {"Name", {"s", "nobody"}},
                                              {"Display", {"s", ":5"}}, {"IdleHint", {"b", "false"}},
                                              {"Leader", {"u", std::to_string(leader)}}}));
    }

    std::vector<std::string> activations() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(activation_log)) out.push_back(pelk::read_file(e.path().string()));
        return out;
    }

    // Every run asks for /bin/true with the one argument "a1" in the given session.
    pelk::refc_obj<daemon_impl::os_proc_ctrl> run(const pelk::refc_obj<recording_cb>& cb, const std::string& session) {
        return daemon_impl::get_os_sys_v2()->run_ctrl(cb, {{"session", session}}, "/bin/true", {"a1"});
    }

    std::vector<pid_t> leaders_;
};

// Two runs while the session has no agent: one activation, as the owner,
// with none of the leader's other variables; both end without an agent.
TEST_F(session_run, ActivationAsOwnerThenNoAgent) {
    environment env = leader_environment("/tmp/xauth_31");  // its XDG_SESSION_ID is 31
    add_session("31", env);
    test_support::log_capture logs;
    pelk::refc_obj<recording_cb> first(new recording_cb), second(new recording_cb);
    // Both runs start before the agent could answer; the logs show one start and one wait, so the
    // second run joins the pending activation.
    auto c1 = run(first, "31");
    auto c2 = run(second, "31");
    ASSERT_TRUE(first->wait_for("error"));
    ASSERT_TRUE(second->wait_for("error"));
    EXPECT_EQ(first->events(), std::vector<std::string>{"error agent is not running"});
    EXPECT_EQ(second->events(), std::vector<std::string>{"error agent is not running"});
    EXPECT_EQ(logs.count("run: starting agent in: 31"), 1u);
    EXPECT_EQ(logs.count("run: waiting agent in: 31"), 1u);
    const auto done = activations();
    // One activation file, showing busctl ran as uid 65534 and asked the bus to start the agent's
    // name.
    ASSERT_EQ(done.size(), 1u);
    std::vector<std::string> lines;
    pelk::split_lines(done[0], lines);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "65534");
    EXPECT_EQ(lines[1], "--address=unix:path=/tmp/user_bus call org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus StartServiceByName su " + daemon_impl::agent_dbus_name() + " 0");
    const std::vector<std::string> seen(lines.begin() + 2, lines.end());
    // Its environment equals activation_environment of the leader's variables, so nothing else
    // leaked through.
    EXPECT_EQ(seen, daemon_impl::activation_environment(env));
    EXPECT_EQ(logs.count("agnt: stop: 1"), 1u);
}

TEST_F(session_run, NoXauthorityFileGivesAgentNotRunning) {
    add_session("32", leader_environment("/tmp/no_xauth_here"));
    test_support::log_capture logs;
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    auto c = run(cb, "32");
    ASSERT_TRUE(cb->wait_for("error"));
    EXPECT_EQ(cb->events(), std::vector<std::string>{"error agent is not running"});
    // Planning fails on the missing xauthority file before any process starts, so no activation
    // file appears.
    EXPECT_EQ(logs.count("direct: error: cannot find xauthority file"), 1u);
    EXPECT_EQ(logs.count("agnt: err: cannot start executable"), 1u);
    EXPECT_TRUE(activations().empty());
}

TEST_F(session_run, UnusableTargetsCannotStart) {
    struct row {
        std::string session;
        std::string binary;
        std::string log;
    };
    // A missing program reports "executable not found"; for session 99 only the generic error
    // prefix is checked in the log.
    const row rows[] = {
        {"31", "/tmp/no_such_program", "error: executable not found"},
        {"99", "/bin/true", "error: "},
    };
    for (const auto& r : rows) {
        test_support::log_capture logs;
        pelk::refc_obj<recording_cb> cb(new recording_cb);
        auto c = daemon_impl::get_os_sys_v2()->run_ctrl(cb, {{"session", r.session}}, r.binary, {});
        ASSERT_TRUE(cb->wait_for("error"));
        EXPECT_EQ(cb->events(), std::vector<std::string>{"error cannot start executable"}) << r.session;
        EXPECT_EQ(logs.count("run: " + r.log), 1u) << r.session;
    }
}

// A connected agent gets the command; a terminate of the caller's control
// reaches the agent's control.
TEST_F(session_run, HandsOverToTheSessionsAgent) {
    add_session("33", leader_environment("/tmp/xauth_31"));
    // With an agent registered for "33", the run is handed to it and no busctl call is made.
    pelk::refc_obj<played_agent> agent(new played_agent("33"));
    daemon_impl::agent_registry::get().register_agent(agent);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    auto ctrl = run(cb, "33");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(agent->m);
        return !agent->runs.empty();
    }));
    {
        std::lock_guard lock(agent->m);
        EXPECT_EQ(agent->runs, std::vector<std::string>{"/bin/true a1 33"});
        // The very callback object the caller gave is what the agent received.
        EXPECT_EQ(agent->cbs[0].get_raw(), cb.get_raw());
    }
    // Terminating the caller's control reaches the agent's control once.
    ctrl->terminate();
    EXPECT_TRUE(eventually([&] { return agent->remote->terminated.load() == 1; }));

    // A control terminated while its command was being handed over stops
    // the agent's run at once.
    pelk::refc_obj<recording_cb> cb2(new recording_cb);
    pelk::refc_obj<daemon_impl::proc_ctrl> late(new daemon_impl::proc_ctrl(cb2));
    // Marked done before the hand-over, the control has its agent run terminated at once and keeps
    // no remote.
    late->done = true;
    pelk::pcall(daemon_impl::os_scheduler(), [late] {
        daemon_impl::run_in_session(late, {{"session", "33"}}, "/bin/true", {"a2"}, true);
    }).wait(20000, true);
    EXPECT_EQ(agent->remote->terminated.load(), 2);
    EXPECT_FALSE(late->remote);
    daemon_impl::agent_registry::get().unregister_agent(agent);
    EXPECT_TRUE(activations().empty());
}

// The lock assertion reads the console session's hint for up to 2.5 s;
// without the flag the parameter is ignored.
TEST_F(session_run, AssertLockedConsole) {
    add_session("34", leader_environment("/tmp/xauth_31"));
    // Session 34 is made seat0's active session, so "console" resolves to it.
    ASSERT_TRUE(test_logind::set_property(test_logind::session_path("34"), "org.freedesktop.login1.Session", "Seat",
                                          {"(so)", "seat0", "/org/freedesktop/login1/seat/seat0"}));
    ASSERT_TRUE(test_logind::set_property(test_logind::seat0_path, "org.freedesktop.login1.Seat", "ActiveSession",
                                          {"(so)", "34", test_logind::session_path("34")}));
    ASSERT_TRUE(test_logind::set_properties("34", {{"LockedHint", {"b", "false"}}}));
    pelk::refc_obj<played_agent> agent(new played_agent("34"));
    daemon_impl::agent_registry::get().register_agent(agent);
    // The fail-on-not-locked parameter is present with an empty value; only its presence is
    // passed.
    const environment params{{"session", "console"}, {"DAEMON_fail_on_not_locked", ""}};
    auto runs = [&] {
        std::lock_guard lock(agent->m);
        return agent->runs.size();
    };

    // With the assert-locked flag off, the unlocked session still gets the run.
    flag::testing::pin("2024-10-03 ZIVAREVOZA-1925 assert locked", false);
    pelk::refc_obj<recording_cb> ignored(new recording_cb);
    auto c1 = daemon_impl::get_os_sys_v2()->run_ctrl(ignored, params, "/bin/true", {"a1"});
    EXPECT_TRUE(eventually([&] { return runs() == 1; }));

    flag::testing::pin("2024-10-03 ZIVAREVOZA-1925 assert locked", true);
    pelk::refc_obj<recording_cb> refused(new recording_cb);
    const auto before = std::chrono::steady_clock::now();
    // With the flag on and the session unlocked, the run is refused only after at least 2.5 s, and
    // the agent gets no second run.
    auto c2 = daemon_impl::get_os_sys_v2()->run_ctrl(refused, params, "/bin/true", {"a1"});
    ASSERT_TRUE(refused->wait_for("error"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_EQ(refused->events(), std::vector<std::string>{"error desktop not locked"});
    EXPECT_EQ(runs(), 1u);

    // Once LockedHint is true the run goes through and the callback sees no events.
    ASSERT_TRUE(test_logind::set_properties("34", {{"LockedHint", {"b", "true"}}}));
    pelk::refc_obj<recording_cb> locked(new recording_cb);
    auto c3 = daemon_impl::get_os_sys_v2()->run_ctrl(locked, params, "/bin/true", {"a1"});
    EXPECT_TRUE(eventually([&] { return runs() == 2; }));
    EXPECT_TRUE(locked->events().empty());
    flag::testing::unpin("2024-10-03 ZIVAREVOZA-1925 assert locked");
    daemon_impl::agent_registry::get().unregister_agent(agent);
}

} // namespace
