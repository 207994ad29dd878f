// The Linux process layer on live processes: /proc readers, the graphical
// leader search, attach and terminate, users, systemd reload.

#include "tests/support/eventually.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/file.h"
#include "pelk/semaphore.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Exercises the Linux process layer against live processes and on plain text. It covers parsing of
// /proc status and environ text, lookups of users and symbols, the root check, a systemctl stub
// found on PATH, attach and terminate through pidfds, runs charged to a uid, one-shot
// notifications, the search for a session's graphical leader in a process tree, and stopping the
// service. The spawned helper owns a child in a process group of its own, so even a failed
// assertion kills and reaps the child and everything it started. recording_cb stores each callback
// event as text under a mutex and posts a semaphore, so a test can wait for the first event.
// attach_test calls enable_os_sys_v2 once for the suite and clears the session routines after each
// test.
extern char** environ;

namespace {

using daemon_impl::environment;
using test_support::error_text;

// A spawned program killed and reaped when the object goes.
class spawned {
public:
    // Each runs in a process group of its own, which goes with it.
    explicit spawned(const std::vector<std::string>& args, char** env = environ) {
        // The pointers refer into args, which must outlive the spawn call; posix_spawn takes
        // non-const char pointers but does not write through them.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Process group 0 makes the child the leader of a new group whose id is its own pid, which
        // is why the destructor can signal -pid and reach grandchildren, such as the shells in the
        // GuiLeader test.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // On failure pid is set to -1, so the tests' ASSERT_GT catches it and the destructor sends
        // no signal.
        if (::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), env) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    spawned(const spawned&) = delete;
    spawned& operator=(const spawned&) = delete;
    ~spawned() {
        // reap() leaves pid at -1, so a child that was already reaped is not signalled again by a
        // pid the system may have reused.
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            reap();
        }
    }
    int reap() {
        int status = 0;
        // Only EINTR is retried; any other waitpid error ends the loop and returns status 0.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
    pid_t pid = -1;
};

using test_support::eventually;

// Records what a process reports.
class recording_cb final : public daemon_impl::os_proc_cb {
public:
    // A null text is recorded as a bare "error:".
    void error(const char* text) override { add(std::string("error:") + (text ? text : "")); }
    void started(uint64_t pid) override { add("started:" + std::to_string(pid)); }
    void stopped(int32_t code) override { add("stopped:" + std::to_string(code)); }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    pelk::semaphore got{2147483647, 0};

private:
    // The semaphore is posted after the lock is released, so a thread woken by got finds the event
    // already in events().
    void add(const std::string& e) {
        {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(e);
        }
        got.post();
    }
    std::mutex m_;
    std::vector<std::string> events_;
};

// A uid comes back only when the Uid line has exactly four tab-separated fields, and it is the
// first of them: "1000\t1001\t1002\t1003" gives "1000", even without a trailing newline. Three or
// five fields, spaces, or no Uid line give "".
TEST(ProcStatus, UidLine) {
    const std::pair<std::string, std::string> rows[] = {
        {"Name:\tx\nUid:\t1000\t1000\t1000\t1000\nGid:\t5\t5\t5\t5\n", "1000"},
        {"Uid:\t1000\t1001\t1002\t1003", "1000"},
        {"Uid:\t1000\t1000\t1000\n", ""},
        {"Uid:\t1000\t1000\t1000\t1000\t7\n", ""},
        {"Uid: 1000 1000 1000 1000\n", ""},
        {"Name:\tx\n", ""},
        {"", ""},
    };
    for (const auto& [status, uid] : rows) EXPECT_EQ(daemon_impl::read_proc_uid_from(status), uid) << status;
    EXPECT_EQ(daemon_impl::read_proc_uid(std::to_string(::getpid())), std::to_string(::getuid()));
    // No process has this pid, so the read of its /proc entry throws.
    EXPECT_NE(error_text([] { daemon_impl::read_proc_uid("999999999"); }), "no exception");
}

TEST(ProcEnviron, EntriesSplitAtFirstEquals) {
    using namespace std::string_literals;
    // Entries are split at the first '=': "B=x=y" keeps "x=y". "NOEQ" has no '=' and is dropped, a
    // later A replaces the earlier one, and "C=" keeps an empty value.
    EXPECT_EQ(daemon_impl::parse_environ("A=1\0B=x=y\0NOEQ\0A=2\0C="s),
              (environment{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
    // The last entry without its zero byte still counts.
    EXPECT_EQ(daemon_impl::parse_environ("A=1\0LAST=v"s), (environment{{"A", "1"}, {"LAST", "v"}}));
    EXPECT_EQ(daemon_impl::parse_environ(""), environment{});

    // A live process's environment, as given at its start.
    std::string e1 = "XAUTHORITY=/a=b", e2 = "EMPTY=";
    // The environment array handed to posix_spawn must end with a null pointer.
    char* env[] = {e1.data(), e2.data(), nullptr};
    spawned p({"/bin/sleep", "30"}, env);
    ASSERT_GT(p.pid, 0);
    const environment expected{{"XAUTHORITY", "/a=b"}, {"EMPTY", ""}};
    // Read repeatedly until it matches, since just after the spawn the child may not yet have
    // taken its new program's environment.
    EXPECT_TRUE(eventually([&] { return daemon_impl::read_proc_environ(std::to_string(p.pid)) == expected; }));
}

TEST(AgentName, DotsForUnderscoresNoSpaces) {
    // Underscores become dots, spaces are dropped and "com." is put in front: "my_svc_x y" gives
    // "com.my.svc.xy".
    EXPECT_EQ(daemon_impl::agent_dbus_name_for("my_svc_x y"), "com.my.svc.xy");
    std::string name;
    // The bus name is handed back through the argument, beside the returned service file path.
    EXPECT_EQ(daemon_impl::agent_dbus_service_file(name), "/usr/share/dbus-1/services/com.kavu.daemon.service");
    EXPECT_EQ(name, "com.kavu.daemon");
}

TEST(LookupUser, NobodyAndUnknown) {
    daemon_impl::user_record u;
    daemon_impl::lookup_user(u, "nobody");
    EXPECT_EQ(u.pw.pw_uid, 65534u);
    EXPECT_STREQ(u.pw.pw_name, "nobody");
    daemon_impl::user_record v;
    // An unknown name throws rather than leaving the record empty.
    EXPECT_EQ(error_text([&] { daemon_impl::lookup_user(v, "no_such_user_kavu"); }), "user not found");
}

TEST(LoadSymbol, MissingIsGetProc) {
    // A null file name gives a handle to the program itself and the libraries it has loaded, so
    // malloc resolves through it.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    EXPECT_NE(daemon_impl::load_symbol(self, "malloc"), nullptr);
    EXPECT_EQ(error_text([&] { daemon_impl::load_symbol(self, "no_such_symbol_kavu"); }), ":Error in 'get_proc'");
}

TEST(RootProcess, BothIdsMustBeRoot) {
    // Only an effective root can call setresuid with these ids.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(daemon_impl::is_root_process());
    // Real uid nobody, effective still root: not a root process.
    const int status = test_support::run_forked([] {
        // Sets only the real uid to nobody, keeping effective and saved root. Exit code 2 marks a
        // failed setresuid, 1 a wrong answer.
        if (::setresuid(65534, 0, 0) != 0) return 2;
        return daemon_impl::is_root_process() ? 1 : 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0));
}

TEST(SystemdReload, RunsSystemctlFromPath) {
    test_support::temp_dir dir;
    const std::string record = (dir / "calls").string();
    const std::string script = (dir / "systemctl").string();
    // The stub appends its arguments to the record file, so the file shows exactly how systemctl
    // was called.
    pelk::write_file(script, "#!/bin/sh\necho \"$@\" >> " + record + "\n");
    ::chmod(script.c_str(), 0755);
    // getenv can return null, so an unset PATH is saved as empty in order to be restored.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    // The temporary directory comes first on PATH, so the stub is found before any real systemctl;
    // PATH is restored right after so later tests see the real one.
    daemon_impl::systemctl_daemon_reload();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(pelk::read_file(record), "daemon-reload\n");
}

class attach_test : public testing::Test {
protected:
    static void SetUpTestSuite() { daemon_impl::enable_os_sys_v2(); }
    // Removes the routines a test installed, so keep is not called in a later test.
    void TearDown() override { daemon_impl::detail::set_session_routines({}); }

    // The control the attach routine was given.
    static inline std::mutex m;
    static inline pelk::refc_obj<daemon_impl::proc_ctrl> attached;  // guarded by m
    static inline pelk::semaphore routine_ran{2147483647, 0};
    // The attach routine under test: it stores the control it was given and posts routine_ran, so
    // the test can wait before reading attached.
    static void keep(pelk::refc_obj<daemon_impl::proc_ctrl> ctrl, const environment&, const std::string&) {
        {
            std::lock_guard<std::mutex> lock(m);
            attached = ctrl;
        }
        routine_ran.post();
    }
};

TEST_F(attach_test, RefusesNullAndDeadPids) {
    auto* v2 = daemon_impl::get_os_sys_v2();
    ASSERT_NE(v2, nullptr);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    // Pid 0 is refused at once: the event is already there when attach returns, without any
    // waiting.
    v2->attach({0, "2"}, cb, {});
    EXPECT_EQ(cb->events(), std::vector<std::string>{"error:null process provided"});

    spawned gone({"/bin/true"});
    const pid_t pid = gone.pid;
    // Reaping makes the pid refer to no process.
    gone.reap();
    pelk::refc_obj<recording_cb> cb2(new recording_cb);
    v2->attach({static_cast<uint64_t>(pid), "2"}, cb2, {});
    EXPECT_EQ(cb2->events(), std::vector<std::string>{"error:invalid process provided"});
}

// A descriptor taken while the caller was connected outlives its pid: once
// that process ended, attach refuses it even if the pid were reused.
TEST_F(attach_test, GivenDescriptorOfEndedProcess) {
    spawned p({"/bin/sleep", "30"});
    ASSERT_GT(p.pid, 0);
    // The pidfd is taken while the process is alive, and ref shares ownership of it.
    const int fd = daemon_impl::open_pidfd(p.pid);
    ASSERT_GE(fd, 0);
    auto ref = std::make_shared<const daemon_impl::pid_fd>(fd);
    EXPECT_FALSE(daemon_impl::pidfd_ended(fd));
    ::kill(p.pid, SIGKILL);
    p.reap();
    EXPECT_TRUE(daemon_impl::pidfd_ended(fd));
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    // The pid given is this test's own, which is alive; refusal shows that the ended descriptor
    // decides, not the pid.
    daemon_impl::get_os_sys_v2()->attach({static_cast<uint64_t>(::getpid()), "2", ref}, cb, {});
    EXPECT_EQ(cb->events(), std::vector<std::string>{"error:invalid process provided"});
}

TEST(PeerPidfd, TakenFromTheCallersSocket) {
    int sv[2];
    // Both ends belong to this process, so the peer of sv[0] is the test itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    daemon_impl::pid_fd_ref ref = daemon_impl::peer_pidfd(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    // An empty ref means the kernel gave no peer pidfd, and the test cannot go on.
    if (!ref) GTEST_SKIP() << "the kernel offers no SO_PEERPIDFD";
    // It names this process: a signal 0 through it reaches us.
    EXPECT_EQ(daemon_impl::signal_pidfd(ref->get(), 0), 0);
    EXPECT_FALSE(daemon_impl::pidfd_ended(ref->get()));
}

TEST_F(attach_test, TerminateKillsOnceThroughPidfd) {
    // Only the attach routine is set; the other two stay null.
    daemon_impl::detail::set_session_routines({nullptr, &keep, nullptr});
    spawned p({"/bin/sleep", "30"});
    ASSERT_GT(p.pid, 0);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    test_support::log_capture logs;
    daemon_impl::get_os_sys_v2()->attach({static_cast<uint64_t>(p.pid), "2"}, cb, {});
    ASSERT_TRUE(routine_ran.wait_ms(10000));
    pelk::refc_obj<daemon_impl::proc_ctrl> ctrl;
    {
        std::lock_guard<std::mutex> lock(m);
        // Exchanging empties the static, so it holds no control once the test ends.
        ctrl = std::exchange(attached, {});
    }
    EXPECT_EQ(ctrl->pid, p.pid);
    EXPECT_GE(ctrl->pidfd(), 0);
    // Each of the two calls logs one line, the first with "stop: 0" and the second with "stop: 1".
    // The child still dies by a single SIGKILL, and the callback gets no event from either call.
    ctrl->terminate();
    ctrl->terminate();
    const int status = p.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string first = ctrl->name + "terminate: stop: 0 pid: " + std::to_string(ctrl->pid) + " ctrl: 0";
    const std::string second = ctrl->name + "terminate: stop: 1 pid: " + std::to_string(ctrl->pid) + " ctrl: 0";
    EXPECT_TRUE(eventually([&] { return logs.count(second) == 1; }));
    EXPECT_EQ(logs.count(first), 1u);
    EXPECT_TRUE(cb->events().empty());
}

// Without a usable session the user-session layer refuses the start.
TEST_F(attach_test, RunWithoutSessionCannotStart) {
    // Taken before the run, so the check after the scope shows that the failed run left no control
    // alive.
    const int32_t live = daemon_impl::proc_ctrl::live_count();
    {
        pelk::refc_obj<recording_cb> cb(new recording_cb);
        auto ctrl = daemon_impl::get_os_sys_v2()->run_ctrl(cb, {}, "/bin/true", {});
        ASSERT_TRUE(cb->got.wait_ms(10000));
        EXPECT_EQ(cb->events(), std::vector<std::string>{"error:cannot start executable"});
    }
    EXPECT_TRUE(eventually([&] { return daemon_impl::proc_ctrl::live_count() == live; }));
    // The first generation answers through the adapter now.
    pelk::fut<int> f = daemon_impl::get_os_sys()->run("id", {}, "/tmp/no_such_program", {});
    EXPECT_EQ(error_text([&] { f.wait(10000, false); }), "cannot start executable");
}

// A run asked for on a user's behalf: the lines of its steps, on the OS
// executor and later, are that user's.
TEST_F(attach_test, ARunsLinesAreChargedToWhoeverAskedForIt) {
    test_support::log_capture logs;
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    pelk::refc_obj<daemon_impl::os_proc_ctrl> ctrl;
    {
        // The charge covers only the run_ctrl call; the check below shows that lines logged later,
        // on the OS executor, still carry uid 65534.
        const daemon_impl::charged_to_uid charged(65534);
        ctrl = daemon_impl::get_os_sys_v2()->run_ctrl(cb, {}, "/bin/true", {});
    }
    ASSERT_TRUE(cb->got.wait_ms(10000));
    ctrl->terminate();
    // Waiting for the terminate line makes sure every step of the run has logged before the lines
    // are taken.
    EXPECT_TRUE(eventually([&] { return logs.count("terminate: stop: ") == 1; }));
    const auto lines = logs.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("run: error: ") != std::string::npos; }));
    for (const auto& line : lines) EXPECT_EQ(line.rfind("uid 65534: ", 0), 0u) << line;
}

TEST(Notify, FinalOnlyOnce) {
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    pelk::refc_obj<daemon_impl::proc_ctrl> ctrl(new daemon_impl::proc_ctrl(cb));
    // The session note adds no event here. The first stop is final: the error and the second stop
    // after it are dropped, and a session note after it throws.
    daemon_impl::notify_session(ctrl->cb, "4");
    daemon_impl::notify_stopped(*ctrl, 3);
    daemon_impl::notify_error(*ctrl, "late");
    daemon_impl::notify_stopped(*ctrl, 4);
    EXPECT_EQ(cb->events(), std::vector<std::string>{"stopped:3"});
    EXPECT_EQ(error_text([&] { daemon_impl::notify_session(ctrl->cb, "4"); }), ":Error in 'get'");
}

TEST(GuiLeader, GrandchildFoundDepthFirst) {
    test_support::temp_dir dir;
    daemon_impl::user_record nobody;
    daemon_impl::lookup_user(nobody, "nobody");
    const std::string home = nobody.pw.pw_dir;
    // Every child gets these variables; HOME matches nobody's home unless a child overrides it.
    const std::string vars = "DISPLAY=:5 XAUTHORITY=/x XDG_RUNTIME_DIR=/run/user/65534 "
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/b XDG_VTNR=2 HOME=" + home + " ";
    const std::string leader_file = (dir / "leader").string();
    const std::string other_file = (dir / "other").string();
    const std::string elsewhere_file = (dir / "elsewhere").string();
    // Children: one of another session, one of another home, and a plain
    // shell whose child is the session's process. Each says its pid once it
    // has its environment.
    const std::string script =
        "env -i " + vars + "XDG_SESSION_ID=9 sh -c 'echo $$ > " + other_file + "; exec sleep 30' & "
        "env -i " + vars + "XDG_SESSION_ID=5 HOME=/elsewhere sh -c 'echo $$ > " + elsewhere_file +
        "; exec sleep 30' & "
        "sh -c 'env -i " + vars + "XDG_SESSION_ID=5 sh -c \"echo \\$\\$ > " + leader_file +
        "; exec sleep 30\" & wait' & wait";
    // The shell to search from. The leader is a grandchild under a plain shell with no session
    // variables, so the search must go more than one level down.
    spawned root({"/bin/sh", "-c", script});
    ASSERT_GT(root.pid, 0);
    // Waits for each child to be the one the search is to find or skip: on a
    // loaded machine one may not have its environment yet long after another.
    std::map<std::string, std::string> pids;
    for (const std::string& file : {leader_file, other_file, elsewhere_file}) {
        ASSERT_TRUE(eventually([&] {
            try {
                std::string pid = pelk::read_file(file);
                // echo writes the newline last, so text without it may still be partly written.
                if (pid.empty() || pid.back() != '\n') return false;
                pid.pop_back();
                // The variable appears only once env -i has started the shell with its own
                // environment.
                if (daemon_impl::read_proc_environ(pid).count("XDG_SESSION_ID") != 1) return false;
                pids[file] = pid;
                return true;
            } catch (...) {
                return false;
            }
        })) << file;
    }
    test_support::log_capture logs;
    // Only the grandchild has both session "5" and nobody's home; the other two are each logged
    // once with the reason they were skipped.
    EXPECT_EQ(daemon_impl::find_gui_leader("5", nobody.pw, std::to_string(root.pid)), pids[leader_file]);
    EXPECT_EQ(logs.count("skip session: " + pids[other_file]), 1u);
    EXPECT_EQ(logs.count("skip home: " + pids[elsewhere_file]), 1u);
    EXPECT_EQ(logs.count("skip home: "), 1u);
    // No process in the tree belongs to session "6", so the result is empty.
    EXPECT_EQ(daemon_impl::find_gui_leader("6", nobody.pw, std::to_string(root.pid)), "");
    // A pid text that is not a number makes the search throw.
    EXPECT_NE(error_text([&] { daemon_impl::find_gui_leader("5", nobody.pw, "1; true"); }), "no exception");
}

TEST(StopService, StopsTheLoopThenKillsItself) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer starts no threads in a forked child of a threaded process";
#endif
    // Static, so the lambda, which captures nothing, can still reach the pipe.
    static int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto started = std::chrono::steady_clock::now();
    const int status = test_support::run_forked([] {
        // The third routine writes one byte, showing the parent that it ran in the child.
        daemon_impl::detail::set_session_routines({nullptr, nullptr, [] { (void)!::write(pipe_fds[1], "s", 1); }});
        // The sleep and return 0 are reached only if the call returns; the expected SIGKILL status
        // shows that it did not.
        daemon_impl::stop_service_and_exit();
        ::sleep(20);
        return 0;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(pipe_fds[1]);
    char c = 0;
    EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // At least about two seconds pass between the start and the kill.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
}

} // namespace
