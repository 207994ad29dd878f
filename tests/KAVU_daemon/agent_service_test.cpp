// The service end of the channel: the real acceptor with real agents (the
// agent program as nobody) and with agents the test plays on raw sockets.

#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/command_line.h"
#include "KAVU_daemon/console_watcher.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/clock.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptors.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <sstream>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <algorithm>
#include <thread>

// Present under a sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using agent_fixture::counted_probe;
using agent_fixture::fake_logind;
using agent_fixture::next_frame;
using agent_fixture::pop_string;
using agent_fixture::recording_cb;
using daemon_impl::agent_registry;
using daemon_impl::proxy_service;

constexpr const char* exit_reason_flag = "2025-03-26 LIB-1543 kill loginwindow if launch agent does not start";

class quiet_notify final : public daemon_impl::agent_notify {
public:
    void agent_changed(const std::string&, bool) override {}
    std::string console_session() override { return ""; }
    bool keeps_console() override { return false; }
};

// An agent the test plays: a connection to the agent endpoint as root.
struct raw_agent {
    daemon_impl::ipc_socks socket{false};
    int fd() const { return socket.socket_fd(); }

    void send(netbuf& p) { agent_fixture::send_packet(fd(), p); }
    void hello(const std::string& session = "s1", int32_t version = daemon_impl::proxy_version) {
        netbuf p;
        daemon_impl::msg::hello(p, session, version);
        send(p);
    }
    void cb(const std::string& id, const std::string& event, const std::function<void(netbuf&)>& fields = {}) {
        netbuf p;
        if (fields) fields(p);
        daemon_impl::msg::cb(p, event, id);
        send(p);
    }
};

// A process of another user playing agents on raw sockets. Its body runs once
// the test has said "go"; the two talk in lines over two pipes.
class user_process {
public:
    user_process(uid_t uid, const std::function<void(user_process&)>& body) {
        int to_child[2], to_test[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_test, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            ::close(to_child[1]);
            ::close(to_test[0]);
            in_ = to_child[0];
            out_ = to_test[1];
            // Nothing else of the service's: a pipe of a version probe under
            // way would otherwise never see its end.
            const unsigned low = static_cast<unsigned>(std::min(in_, out_));
            const unsigned high = static_cast<unsigned>(std::max(in_, out_));
            for (const auto& [from, to] : {std::pair{3u, low - 1}, {low + 1, high - 1}, {high + 1, ~0u}})
                if (from <= to) ::close_range(from, to, 0);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            if (line() == "go") body(*this);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(to_test[1]);
        in_ = to_test[0];
        out_ = to_child[1];
    }
    user_process(const user_process&) = delete;
    user_process& operator=(const user_process&) = delete;
    ~user_process() {
        ::close(in_);
        ::close(out_);
        end();
    }
    pid_t pid() const { return pid_; }
    // Kills the process and waits for it: its connections are gone.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
    }

    void say(const std::string& text) { (void)!::write(out_, (text + "\n").data(), text.size() + 1); }
    // The other side's next line; "" when it ended or said nothing for ms.
    std::string line(int ms = 60000) {
        std::string text;
        for (;;) {
            pollfd p{in_, POLLIN, 0};
            char c = 0;
            if (::poll(&p, 1, ms) != 1 || ::read(in_, &c, 1) != 1 || c == '\n') return text;
            text += c;
        }
    }

    // A connection to the agent endpoint; -1 when it cannot be made.
    static int connect_endpoint() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/tmp/kavu_daemon_hlp.ipc");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        return -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

size_t entries_of(const char* folder) {
    size_t n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Runs that have had their last event: "stopped N" or "error ...".
size_t ended(const std::vector<pelk::refc_obj<recording_cb>>& cbs) {
    size_t n = 0;
    for (const auto& cb : cbs) {
        const auto e = cb->events();
        n += !e.empty() && (e.back().rfind("stopped ", 0) == 0 || e.back().rfind("error ", 0) == 0);
    }
    return n;
}

class AgentService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp and /opt/kavu_daemon";
        agent_fixture::install_matching_daemon();
        fake_logind::install("s1", 0, "");
        daemon_impl::detail::set_agent_socket_timeouts_ms(5000, 600);
        acceptor_ = daemon_impl::make_acceptor(&notify());
        loop_ = std::thread([a = acceptor_] { a->handle(); });
    }
    void TearDown() override {
        if (!loop_.joinable()) return;
        EXPECT_TRUE(acceptor_->stop());
        loop_.join();
        agents_.clear();
        raw_.clear();
        // Every handler ends once its agent has gone.
        EXPECT_TRUE(wait_for([] { return !agent_registry::get().find_agent("s1"); }));
        agent_registry::get().set_notify(nullptr);
        fake_logind::uninstall();
        daemon_impl::detail::set_agent_socket_timeouts_ms(30000, 30000);
        daemon_impl::detail::set_agent_admission(32, 4, 3000);
        daemon_impl::detail::set_agent_sessions_per_uid(16);
        daemon_impl::detail::set_before_stopping_replaced(nullptr);
        daemon_impl::detail::set_uid_log_budget(64 * 1024, 1024);
        daemon_impl::detail::set_users_log_budget(256 * 1024, 4 * 1024);
        daemon_impl::detail::set_agent_connection_pacing(32, 4);
        flag::testing::unpin(exit_reason_flag);
        agent_fixture::remove_daemon_script();
    }

    static bool wait_for(const std::function<bool()>& done, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // The registered connection of s1 other than not; null after 10 s.
    static pelk::refc_obj<proxy_service> registered(const pelk::refc_obj<proxy_service>& not_this = {}) {
        pelk::refc_obj<proxy_service> c;
        // Each connection is probed first, by starting a program.
        wait_for(
            [&] {
                c = agent_registry::get().find_agent("s1");
                return c && !(c == not_this);
            },
            60000);
        return c && !(c == not_this) ? c : pelk::refc_obj<proxy_service>();
    }

    raw_agent& connect() {
        raw_.push_back(std::make_unique<raw_agent>());
        return *raw_.back();
    }

    // Every process in a session of its own, which nobody owns but the test's;
    // count of nobody's agents may greet at once. The registry's and the pool's
    // own first costs come with a first agent of the test's.
    void sessions_of_their_own(int count) {
        daemon_impl::detail::set_logind_queries(
            {[](pid_t pid) { return "p" + std::to_string(pid); },
             [](const std::string& s, uid_t& owner) {
                 owner = s == "p" + std::to_string(::getpid()) ? 0 : agent_fixture::nobody;
                 return s.starts_with("p");
             },
             [] { return std::string(); }});
        daemon_impl::detail::set_agent_sessions_per_uid(count);
        daemon_impl::detail::set_agent_admission(2 * count, 2 * count, 3000);
        daemon_impl::detail::set_agent_connection_pacing(1000, 1000);
        connect().hello("p" + std::to_string(::getpid()));
        ASSERT_TRUE(wait_for([] { return bool(agent_registry::get().find_agent("p" + std::to_string(::getpid()))); }, 60000));
    }

    test_support::child_process& start_agent() {
        // A real agent runs its version probe before its hello, which on a
        // loaded machine can take longer than the short wait the tests of
        // silent peers want.
        daemon_impl::detail::set_agent_socket_timeouts_ms(daemon_impl::detail::agent_send_timeout_ms(), 10000);
        agents_.push_back(std::make_unique<test_support::child_process>(
            std::vector<std::string>{AGENT_RUNNER, "agent", "s1", "nobody"},
            (dir_ / ("agent" + std::to_string(agents_.size()))).string()));
        return *agents_.back();
    }

    // Handlers may still be telling it after a test: it lives as long as the process.
    static quiet_notify& notify() {
        static quiet_notify* const n = new quiet_notify;
        return *n;
    }
    pelk::refc_obj<daemon_impl::proxy_handler> acceptor_;
    std::thread loop_;
    test_support::temp_dir dir_;
    std::vector<std::unique_ptr<test_support::child_process>> agents_;
    std::vector<std::unique_ptr<raw_agent>> raw_;
};

TEST_F(AgentService, RealAgentRunsProgramsForTheService) {
    fake_logind::install("s1", agent_fixture::nobody, "");
    test_support::child_process& first = start_agent();
    const auto agent = registered();
    ASSERT_TRUE(agent);

    pelk::refc_obj<recording_cb> cb(new recording_cb);
    ASSERT_TRUE(agent->run_control(cb, {}, "/bin/sh", {"-c", "echo out; exit 3"}));
    ASSERT_TRUE(cb->wait_for("stopped"));
    auto events = cb->events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "starting");
    EXPECT_EQ(events[1], "session s1");
    EXPECT_NE(events[2], "started 0");
    EXPECT_EQ(events[2].rfind("started ", 0), 0u);
    EXPECT_EQ(events[3], "output out\n");
    EXPECT_EQ(events[4], "stopped 3");

    pelk::refc_obj<recording_cb> sleeper(new recording_cb);
    const auto ctrl = agent->run_control(sleeper, {}, "/bin/sleep", {"30"});
    ASSERT_TRUE(ctrl);
    ASSERT_TRUE(sleeper->wait_for("started"));
    ctrl->terminate();
    ASSERT_TRUE(sleeper->wait_for("stopped"));
    EXPECT_EQ(sleeper->events().back(), "stopped 0");

    // A second agent of the session takes over; the first is told to stop.
    start_agent();
    const auto second = registered(agent);
    ASSERT_TRUE(second);
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(AgentService, AgentOfAnotherUserIsRefused) {
    fake_logind::install("s1", agent_fixture::nobody, "");
    test_support::log_capture log;
    raw_agent& a = connect();
    EXPECT_TRUE(agent_fixture::closed_within(a.fd(), 5000));
    EXPECT_EQ(log.count("not the session's owner: uid: 0 sid: s1"), 1u);
    // And without a session there is no agent at all.
    fake_logind::install("", 0, "");
    raw_agent& b = connect();
    EXPECT_TRUE(agent_fixture::closed_within(b.fd(), 5000));
    EXPECT_EQ(log.count("invalid agent"), 1u);
    EXPECT_FALSE(agent_registry::get().find_agent("s1"));
}

TEST_F(AgentService, InvalidGreetingsEndTheConnection) {
    struct entry {
        const char* name;
        std::function<void(raw_agent&)> send;
    };
    const entry cases[] = {
        {"wrong version", [](raw_agent& a) { a.hello("s1", 305441709); }},
        {"other session", [](raw_agent& a) { a.hello("s2"); }},
        {"cb first", [](raw_agent& a) { a.cb("1_1", "starting"); }},
        {"empty frame",
         [](raw_agent& a) {
             netbuf p;
             a.send(p);
         }},
    };
    for (const auto& c : cases) {
        raw_agent& a = connect();
        c.send(a);
        EXPECT_TRUE(agent_fixture::closed_within(a.fd(), 5000)) << c.name;
        EXPECT_FALSE(agent_registry::get().find_agent("s1")) << c.name;
    }
}

TEST_F(AgentService, HelloWithoutSessionIsAcceptedAndASecondOneIgnored) {
    raw_agent& a = connect();
    netbuf p;
    pelk::netbuf_push_int32(p, daemon_impl::proxy_version);
    pelk::netbuf_push_cstring(p, "hello");
    a.send(p);
    const auto c = registered();
    ASSERT_TRUE(c);
    a.hello("s2");  // would be a mismatch, but is not looked at
    a.hello("s1", 1);
    EXPECT_FALSE(agent_fixture::closed_within(a.fd(), 300));
    EXPECT_EQ(agent_registry::get().find_agent("s1"), c);
}

TEST_F(AgentService, EventsAreMappedToTheRunsCallbacks) {
    raw_agent& a = connect();
    a.hello();
    const auto c = registered();
    ASSERT_TRUE(c);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    const auto ctrl = c->run_control(cb, {{"K", "V"}}, "/bin/prog", {"x", "y"});
    ASSERT_TRUE(ctrl);
    netbuf run;
    ASSERT_TRUE(next_frame(a.fd(), run));
    const std::string id = pop_string(run);
    EXPECT_EQ(pop_string(run), "run");
    EXPECT_EQ(pop_string(run), "/bin/prog");
    std::vector<std::string> args;
    netbuf::pop_string_vector(run, args);
    EXPECT_EQ(args, (std::vector<std::string>{"x", "y"}));

    test_support::log_capture log;
    a.cb(id, "starting");
    a.cb(id, "session", [](netbuf& p) { pelk::netbuf_push_cstring(p, "elsewhere"); });
    a.cb(id, "started", [](netbuf& p) { pelk::netbuf_push_uint64(p, 7); });
    a.cb(id, "cout", [](netbuf& p) { pelk::netbuf_push_cstring(p, "a"); });
    a.cb(id, "odd");
    a.cb(id, "stopped", [](netbuf& p) { pelk::netbuf_push_int32(p, 0); });
    a.cb(id, "error", [](netbuf& p) { pelk::netbuf_push_cstring(p, "late"); });
    a.cb("never_sent", "starting");
    ASSERT_TRUE(wait_for([&] { return log.count("unknown cb: never_sent") == 1; }));
    EXPECT_EQ(cb->events(), (std::vector<std::string>{"starting", "session s1", "started 7", "output a", "stopped 0"}));
    EXPECT_EQ(log.count("invalid session received: elsewhere expecting: s1"), 1u);
    EXPECT_EQ(log.count("unknown command: odd"), 1u);
    EXPECT_EQ(log.count("unknown cb: " + id), 1u);

    // Terminate sends once, with the run's id.
    ctrl->terminate();
    ctrl->terminate();
    netbuf term;
    ASSERT_TRUE(next_frame(a.fd(), term));
    EXPECT_EQ(pop_string(term), id);
    EXPECT_EQ(pop_string(term), "terminate");
    EXPECT_FALSE(next_frame(a.fd(), term, 200));
}

TEST_F(AgentService, WhatAnAgentRepeatsIsHeardOnceAndItsLogIsBounded) {
    flag::testing::pin(exit_reason_flag, true);
    raw_agent& a = connect();
    a.hello();
    const auto c = registered();
    ASSERT_TRUE(c);
    pelk::refc_obj<recording_cb> cb(new recording_cb);
    ASSERT_TRUE(c->run_control(cb, {}, "/bin/prog", {}));
    netbuf run;
    ASSERT_TRUE(next_frame(a.fd(), run));
    const std::string id = pop_string(run);

    test_support::log_capture log;
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 100; ++i) {
        const std::string name = big + std::to_string(i);
        a.cb(id, "starting");
        a.cb(id, "started", [](netbuf& p) { pelk::netbuf_push_uint64(p, 7); });
        a.cb(id, "session", [](netbuf& p) { pelk::netbuf_push_cstring(p, "elsewhere"); });
        a.cb(name, "starting");
        a.hello();
        netbuf odd;
        pelk::netbuf_push_string(odd, name);
        a.send(odd);
        netbuf bye;
        daemon_impl::msg::exit(bye, &name);
        a.send(bye);
    }
    a.cb(id, "stopped", [](netbuf& p) { pelk::netbuf_push_int32(p, 0); });
    ASSERT_TRUE(cb->wait_for("stopped"));
    EXPECT_EQ(cb->events(), (std::vector<std::string>{"starting", "session s1", "started 7", "stopped 0"}));
    EXPECT_EQ(log.count("invalid session received: elsewhere expecting: s1"), 1u);
    size_t bytes = 0;
    for (const auto& line : log.take()) bytes += line.size() + 1;
    EXPECT_LT(bytes, 1000000u);
}

TEST_F(AgentService, ATerminatedRunWhoseFrameStillWaitsNeverReachesTheAgent) {
    raw_agent& a = connect();
    a.hello();
    const auto c = registered();
    ASSERT_TRUE(c);
    // The agent reads nothing for now: the first runs fill its socket, the
    // others wait whole in the service; each is terminated at once.
    const daemon_impl::environment env{{"BIG", std::string(64 * 1024, 'e')}};
    constexpr int count = 16;
    std::vector<pelk::refc_obj<recording_cb>> cbs;
    std::vector<pelk::refc_obj<daemon_impl::os_proc_ctrl>> ctrls;
    for (int i = 0; i < count; ++i) {
        cbs.emplace_back(new recording_cb);
        ctrls.push_back(c->run_control(cbs.back(), env, "/bin/prog", {std::to_string(i)}));
        ASSERT_TRUE(ctrls.back()) << i;
    }
    for (const auto& ctrl : ctrls) ctrl->terminate();
    // A run taken back ends at once, without a start; the others wait for the agent.
    std::vector<int> reached;
    for (int i = 0; i < count; ++i) {
        const auto events = cbs[static_cast<size_t>(i)]->events();
        if (events.empty())
            reached.push_back(i);
        else
            EXPECT_EQ(events, (std::vector<std::string>{"error process already stopped"})) << i;
    }
    EXPECT_LT(reached.size(), static_cast<size_t>(count) / 2);
    // The agent reads: the runs not taken back, in order, then their terminates.
    std::vector<int> runs;
    std::map<std::string, int> run_of_id;
    std::vector<int> terminated;
    for (netbuf p; next_frame(a.fd(), p, 2000);) {
        const std::string id = pop_string(p);
        const std::string command = pop_string(p);
        if (command == "run") {
            pop_string(p);
            std::vector<std::string> args;
            netbuf::pop_string_vector(p, args);
            ASSERT_EQ(args.size(), 1u);
            runs.push_back(std::stoi(args[0]));
            run_of_id[id] = runs.back();
        } else {
            ASSERT_EQ(command, "terminate");
            ASSERT_TRUE(run_of_id.count(id)) << "a terminate for a run never sent";
            terminated.push_back(run_of_id[id]);
        }
    }
    EXPECT_EQ(runs, reached);
    EXPECT_EQ(terminated, reached);
}

TEST_F(AgentService, AnAgentThatLeavesItsFramesUnreadHoldsNoSenderUp) {
    daemon_impl::detail::set_agent_socket_timeouts_ms(3000, 600);
    raw_agent& a = connect();
    a.hello();
    const auto c = registered();
    ASSERT_TRUE(c);
    // Runs with a large environment, as the OS layer starts them, until
    // what waits for the agent reaches its bound; the agent reads nothing.
    const daemon_impl::environment env{{"BIG", std::string(16 * 1024, 'e')}};
    int64_t longest_ms = 0;
    std::vector<pelk::refc_obj<recording_cb>> waiting;
    pelk::refc_obj<recording_cb> refused;
    for (int i = 0; i < 400 && !refused; ++i) {
        pelk::refc_obj<recording_cb> cb(new recording_cb);
        const int64_t begin = pelk::tick_ms();
        const bool sent = static_cast<bool>(c->run_control(cb, env, "/bin/prog", {}));
        longest_ms = std::max(longest_ms, pelk::tick_ms() - begin);
        if (sent)
            waiting.push_back(cb);
        else
            refused = cb;
    }
    ASSERT_TRUE(refused);
    EXPECT_LT(longest_ms, 1000);
    EXPECT_EQ(refused->events(), (std::vector<std::string>{"error agent busy"}));
    // 2 MiB wait beside what the socket took.
    EXPECT_GT(waiting.size(), 2u * 1024 / 16);
    // Taking nothing for the send time-out, it is cut off: its runs fail,
    // and a later one at once.
    EXPECT_TRUE(wait_for([] { return !agent_registry::get().find_agent("s1"); }));
    EXPECT_TRUE(wait_for([&] { return ended(waiting) == waiting.size(); }));
    for (const auto& cb : waiting) EXPECT_EQ(cb->events(), (std::vector<std::string>{"error agent gone"}));
    pelk::refc_obj<recording_cb> late(new recording_cb);
    EXPECT_FALSE(c->run_control(late, env, "/bin/prog", {}));
    EXPECT_EQ(late->events(), (std::vector<std::string>{"error agent gone"}));
    // It can tell nothing more.
    netbuf p;
    daemon_impl::msg::console(p, true);
    EXPECT_FALSE(daemon_impl::write_frame(a.fd(), p));
}

TEST_F(AgentService, AgentGoneFailsItsRunsAndLaterRuns) {
    raw_agent& a = connect();
    a.hello();
    const auto c = registered();
    ASSERT_TRUE(c);
    pelk::refc_obj<recording_cb> waiting(new recording_cb);
    ASSERT_TRUE(c->run_control(waiting, {}, "/bin/prog", {}));
    raw_.clear();
    ASSERT_TRUE(waiting->wait_for("error"));
    EXPECT_EQ(waiting->events(), (std::vector<std::string>{"error agent gone"}));
    ASSERT_TRUE(wait_for([] { return !agent_registry::get().find_agent("s1"); }));

    pelk::refc_obj<recording_cb> late(new recording_cb);
    EXPECT_FALSE(c->run_control(late, {}, "/bin/prog", {}));
    EXPECT_EQ(late->events(), (std::vector<std::string>{"error agent gone"}));
}

TEST_F(AgentService, LargeRunsGoOutInPiecesAndTheAgentKeepsItsPrograms) {
    fake_logind::install("s1", agent_fixture::nobody, "");
    start_agent();
    const auto agent = registered();
    ASSERT_TRUE(agent);
    pelk::refc_obj<recording_cb> earlier(new recording_cb);
    ASSERT_TRUE(agent->run_control(earlier, {}, "/bin/sh", {"-c", "sleep 6; echo finished"}));
    ASSERT_TRUE(earlier->wait_for("started"));

    // Each larger than what the socket takes at once; the agent reads.
    std::vector<pelk::refc_obj<recording_cb>> runs;
    for (const size_t kib : {220, 400, 900, 300}) {
        runs.emplace_back(new recording_cb);
        const daemon_impl::environment env{{"BIG", std::string(kib * 1024, 'e')}};
        EXPECT_TRUE(agent->run_control(runs.back(), env, "/bin/sh", {"-c", "exit 0"})) << kib;
    }
    ASSERT_TRUE(wait_for([&] { return ended(runs) == runs.size(); }, 60000));
    for (auto& cb : runs) EXPECT_EQ(cb->events().back(), "stopped 0");
    EXPECT_EQ(agent_registry::get().find_agent("s1"), agent);
    ASSERT_TRUE(wait_for([&] { return ended({earlier}) == 1; }, 60000));
    const auto events = earlier->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "output finished\n");
    EXPECT_EQ(events.back(), "stopped 0");
}

// A real agent stopped (SIGSTOP) while 60 runs with 4 KiB environments are
// sent, each program leaving a file. A short stop delays the burst; one
// past the send bound cuts the agent off. Either way each run ends, refused
// at once or later, and a program ran exactly when its run was reported
// stopped.
TEST_F(AgentService, RunsToAStoppedAgentEndAsTheyWent) {
    struct entry {
        const char* name;
        int64_t bound_ms;
        bool past_bound;
    };
    const entry cases[] = {{"busy 2 s", 5000, false}, {"stopped past the bound", 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_impl::detail::set_agent_socket_timeouts_ms(c.bound_ms, 600);
        fake_logind::install("s1", agent_fixture::nobody, "");
        const pelk::refc_obj<proxy_service> before = agent_registry::get().find_agent("s1");
        test_support::child_process& runner = start_agent();
        const auto agent = registered(before);
        ASSERT_TRUE(agent);
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        const std::filesystem::path marks = dir_ / (std::string("marks") + (c.past_bound ? "1" : "0"));
        ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
        ASSERT_EQ(::chown(marks.c_str(), agent_fixture::nobody, agent_fixture::nobody), 0);

        ASSERT_EQ(::kill(runner.pid(), SIGSTOP), 0);
        const daemon_impl::environment env{{"FILL", std::string(4096, 'e')}};
        std::vector<pelk::refc_obj<recording_cb>> runs;
        size_t refused = 0;
        for (int i = 0; i < 60; ++i) {
            runs.emplace_back(new recording_cb);
            const std::string mark = (marks / std::to_string(i)).string();
            refused += !agent->run_control(runs.back(), env, "/bin/sh", {"-c", "echo > " + mark});
        }
        if (c.past_bound)
            EXPECT_TRUE(wait_for([&] { return !(agent_registry::get().find_agent("s1") == agent); }, 60000));
        else
            std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_EQ(::kill(runner.pid(), SIGCONT), 0);

        EXPECT_TRUE(wait_for([&] { return ended(runs) == runs.size(); }, 60000));
        // A cut-off agent ends, and so do the programs it started: count once it has.
        if (!(agent_registry::get().find_agent("s1") == agent)) runner.wait();
        size_t stopped = 0;
        for (const auto& cb : runs) stopped += cb->events().back().rfind("stopped ", 0) == 0;
        EXPECT_EQ(entries_of(marks.c_str()), stopped) << refused << " refused";
        if (!c.past_bound) {
            // The honest burst is delivered late, not lost.
            EXPECT_EQ(stopped, runs.size());
            EXPECT_EQ(agent_registry::get().find_agent("s1"), agent);
        }
    }
}

TEST_F(AgentService, NewerConnectionOfTheSessionStopsTheOlder) {
    flag::testing::pin(exit_reason_flag, true);
    test_support::log_capture log;
    raw_agent& first = connect();
    first.hello();
    const auto c1 = registered();
    ASSERT_TRUE(c1);
    raw_agent& second = connect();
    second.hello();
    ASSERT_TRUE(registered(c1));
    netbuf stop;
    ASSERT_TRUE(next_frame(first.fd(), stop));
    EXPECT_EQ(pop_string(stop), "");
    EXPECT_EQ(pop_string(stop), "stop_agent");
    // The stopped agent still says why it ends; its connection is closed
    // soon after, whatever the agent does.
    const std::string reason = "stopping agent";
    netbuf bye;
    daemon_impl::msg::exit(bye, &reason);
    first.send(bye);
    EXPECT_TRUE(wait_for([&] { return log.count("exit reason: stopping agent") == 1; }));
    EXPECT_TRUE(agent_fixture::closed_within(first.fd(), 15000));
    EXPECT_FALSE(agent_fixture::closed_within(second.fd(), 300));
}

TEST_F(AgentService, ManyGreetedConnectionsOfOneSessionLeaveTheServiceBounded) {
    fake_logind::install("s1", agent_fixture::nobody, "");
    daemon_impl::detail::set_agent_connection_pacing(1000, 1000);
    const size_t fds = entries_of("/proc/self/fd");
    const size_t threads = entries_of("/proc/self/task");
    constexpr int count = 300;
    // Each connection greets and is registered (its predecessor is told to
    // stop) before the next one comes; all stay open on nobody's side.
    user_process agents(agent_fixture::nobody, [](user_process& p) {
        std::vector<int> open;
        for (int i = 0; i < count; ++i) {
            if (i == 1) {
                p.say("first");
                if (p.line() != "more") return;
            }
            const int fd = user_process::connect_endpoint();
            netbuf hello;
            daemon_impl::msg::hello(hello, "s1");
            if (fd < 0 || !daemon_impl::write_frame(fd, hello)) return p.say("cannot connect " + std::to_string(i));
            open.push_back(fd);
            netbuf stop;
            if (i > 0 && !(next_frame(open[i - 1], stop, 60000) && pop_string(stop).empty() && pop_string(stop) == "stop_agent"))
                return p.say("no stop for " + std::to_string(i - 1));
        }
        p.say("ready");
        if (p.line(300000) != "count") return;
        int closed = 0;
        for (int fd : open) closed += agent_fixture::closed_within(fd, 100);
        p.say(std::to_string(closed));
    });
    agents.say("go");
    ASSERT_EQ(agents.line(), "first");
    ASSERT_TRUE(registered());
    agents.say("more");
    // Each connection is probed by starting a program: slow on a busy machine.
    ASSERT_EQ(agents.line(480000), "ready");
    size_t fds_now = 0, threads_now = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            fds_now = entries_of("/proc/self/fd");
            threads_now = entries_of("/proc/self/task");
            // Far below the one descriptor and one thread per connection.
            return fds_now <= fds + 32 && threads_now <= threads + 32;
        },
        120000))
        << "descriptors " << fds << " -> " << fds_now << ", threads " << threads << " -> " << threads_now;
    // Asked before the count: nobody's process ends once it has counted,
    // and its agent with it.
    EXPECT_TRUE(agent_registry::get().find_agent("s1"));
    agents.say("count");
    // Every connection but the session's agent, and perhaps the one it
    // replaced while that is still in its grace time.
    EXPECT_GE(std::stoi("0" + agents.line()), count - 2);
}

TEST_F(AgentService, AnAgentsGreetingPlaceIsFreeBeforeTheAgentItReplacesIsTold) {
    // One place per uid: a third connection finds one only once the second
    // has given its place back.
    daemon_impl::detail::set_agent_admission(32, 1, 3000);
    // The agent replaced is told to stop long after the registration.
    daemon_impl::detail::set_before_stopping_replaced([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); });
    test_support::log_capture log;
    raw_agent& a = connect();
    a.hello();
    const auto first = registered();
    ASSERT_TRUE(first);
    raw_agent& b = connect();
    b.hello();
    const auto second = registered(first);
    ASSERT_TRUE(second);
    // b is registered and a not yet told: the uid's place is free again.
    raw_agent& c = connect();
    c.hello();
    EXPECT_TRUE(wait_for([&] {
        const auto now = agent_registry::get().find_agent("s1");
        return now && !(now == first) && !(now == second);
    }));
    EXPECT_EQ(log.count("too many waiting for hello"), 0u);
    // Each replaced agent is told to stop all the same.
    for (raw_agent* told : {&a, &b}) {
        netbuf stop;
        ASSERT_TRUE(next_frame(told->fd(), stop));
        EXPECT_EQ(pop_string(stop), "");
        EXPECT_EQ(pop_string(stop), "stop_agent");
    }
}

// What the process holds of its memory: the allocator's count under a
// sanitizer, else the resident pages (a buffer that is made is filled).
size_t memory_in_use() {
    if (&__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// In a forked agent: a connection to the endpoint that has greeted as the
// process's own session; the process ends on failure.
int greeted_connection() {
    const int fd = user_process::connect_endpoint();
    netbuf hello;
    daemon_impl::msg::hello(hello, "p" + std::to_string(::getpid()));
    if (fd < 0 || !daemon_impl::write_frame(fd, hello)) ::_exit(1);
    return fd;
}

// In a forked agent: waits until the service has read all it sent, then
// says so with a byte on done.
void say_when_read(int fd, int done) {
    for (int unread = 1; unread != 0;) {
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0) ::_exit(1);
        ::usleep(1000);
    }
    (void)!::write(done, "r", 1);
}

TEST_F(AgentService, FramesAnnouncedAndNotSentCostLittle) {
    constexpr int count = 32;
    sessions_of_their_own(count);
    const size_t before = memory_in_use();
    // Each agent greets, then announces a frame of the largest size and
    // sends nothing more.
    std::vector<pid_t> pids;
    user_process agents(agent_fixture::nobody, [](user_process& p) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int fd = user_process::connect_endpoint();
                netbuf hello;
                daemon_impl::msg::hello(hello, "p" + std::to_string(::getpid()));
                const uint32_t announced = pelk::ipc_frame_limit;
                if (fd >= 0 && daemon_impl::write_frame(fd, hello)) (void)!::write(fd, &announced, sizeof announced);
                ::pause();
                ::_exit(0);
            }
            list += std::to_string(pid) + " ";
        }
        p.say(list);
        p.line(600000);
    });
    agents.say("go");
    std::istringstream list(agents.line());
    for (pid_t pid; list >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), static_cast<size_t>(count));
    for (const pid_t pid : pids)
        ASSERT_TRUE(wait_for([&] { return bool(agent_registry::get().find_agent("p" + std::to_string(pid))); }, 120000)) << pid;
    // The frames' heads follow the greetings at once; a buffer of their
    // announced size would show within moments.
    size_t now = 0;
    wait_for([&] { return (now = memory_in_use()) >= before + 4 * 1024 * 1024; }, 2000);
    EXPECT_LT(now, before + 4 * 1024 * 1024) << "from " << before << " to " << now;
    agents.end();
    for (const pid_t pid : pids)
        EXPECT_TRUE(wait_for([&] { return !agent_registry::get().find_agent("p" + std::to_string(pid)); }, 30000)) << pid;
}

TEST_F(AgentService, WhatOneUsersAgentsMakeTheServiceHoldIsAtMostTwiceWhatTheySent) {
    constexpr int count = 16;
    constexpr size_t sent = 512 * 1024;
    sessions_of_their_own(count);
    const size_t before = memory_in_use();
    // Each agent greets, announces a frame of the largest size and sends
    // half of it, then says so once the service has read it all.
    std::vector<pid_t> pids;
    user_process agents(agent_fixture::nobody, [](user_process& p) {
        int done[2];
        if (::pipe2(done, O_CLOEXEC) != 0) return;
        std::string list;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int fd = greeted_connection();
                std::string part(4 + sent, 'm');
                const uint32_t announced = pelk::ipc_frame_limit;
                std::memcpy(part.data(), &announced, sizeof announced);
                for (size_t at = 0; at < part.size();) {
                    const ssize_t n = ::write(fd, part.data() + at, part.size() - at);
                    if (n <= 0) ::_exit(1);
                    at += static_cast<size_t>(n);
                }
                say_when_read(fd, done[1]);
                ::pause();
                ::_exit(0);
            }
            list += std::to_string(pid) + " ";
        }
        p.say(list);
        int read_all = 0;
        for (char c; read_all < count && ::read(done[0], &c, 1) == 1;) ++read_all;
        p.say(read_all == count ? "read" : "short");
        p.line(600000);
    });
    agents.say("go");
    std::istringstream list(agents.line());
    for (pid_t pid; list >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), static_cast<size_t>(count));
    ASSERT_EQ(agents.line(), "read");
    const size_t now = memory_in_use();
    RecordProperty("held_kib", std::to_string((now - std::min(now, before)) / 1024));
    EXPECT_LE(now, before + 2 * count * sent) << "from " << before << " to " << now;
    agents.end();
    for (const pid_t pid : pids)
        EXPECT_TRUE(wait_for([&] { return !agent_registry::get().find_agent("p" + std::to_string(pid)); }, 30000)) << pid;
}

// What the allocator has handed out and not had back: what the service
// holds, however the allocator keeps its pages.
size_t heap_in_use() {
    if (&__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// One user's agents send frames of the largest size, then go quiet, or stop
// 2 bytes into a next frame's length: within 2 s the service gives back the
// room those frames took, with no byte more coming.
TEST_F(AgentService, AgentsThatGoQuietAfterLargeFramesLeaveTheServiceHoldingLittle) {
    constexpr int count = 16;
    constexpr int frames = 4;
    constexpr size_t slack = 64 * 1024;  // a connection's kept room
    // Sixteen agents forked at once may greet late on a loaded machine.
    daemon_impl::detail::set_agent_socket_timeouts_ms(daemon_impl::detail::agent_send_timeout_ms(), 10000);
    sessions_of_their_own(count);
    struct row {
        const char* name;
        std::string tail;
    };
    for (const row& r : {row{"quiet after whole frames", ""}, row{"2 bytes into a next length", std::string("\x10\x00", 2)}}) {
        std::vector<pid_t> pids;
        user_process agents(agent_fixture::nobody, [&r](user_process& p) {
            int go[2], done[2];
            if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
            std::string list;
            for (int i = 0; i < count; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    const int fd = greeted_connection();
                    // An event of no run the service knows: read, then dropped.
                    netbuf event;
                    pelk::netbuf_push_string(event, std::string(pelk::ipc_frame_limit - 64, 'e'));
                    daemon_impl::msg::cb(event, "cout", "none");
                    char c;
                    if (::read(go[0], &c, 1) != 1) ::_exit(1);
                    for (int f = 0; f < frames; ++f)
                        if (!daemon_impl::write_frame(fd, event)) ::_exit(1);
                    if (::write(fd, r.tail.data(), r.tail.size()) != static_cast<ssize_t>(r.tail.size())) ::_exit(1);
                    say_when_read(fd, done[1]);
                    ::pause();
                    ::_exit(0);
                }
                list += std::to_string(pid) + " ";
            }
            p.say(list);
            if (p.line(600000) != "send") return;
            for (int i = 0; i < count; ++i) (void)!::write(go[1], "g", 1);
            int read_all = 0;
            for (char c; read_all < count && ::read(done[0], &c, 1) == 1;) ++read_all;
            p.say(read_all == count ? "read" : "short");
            p.line(600000);
        });
        agents.say("go");
        std::istringstream list(agents.line());
        for (pid_t pid; list >> pid;) pids.push_back(pid);
        ASSERT_EQ(pids.size(), static_cast<size_t>(count)) << r.name;
        for (const pid_t pid : pids)
            ASSERT_TRUE(wait_for([&] { return bool(agent_registry::get().find_agent("p" + std::to_string(pid))); }, 120000))
                << pid;
        const size_t before = heap_in_use();
        agents.say("send");
        ASSERT_EQ(agents.line(), "read") << r.name;
        const auto read_at = std::chrono::steady_clock::now();
        // What it held at a few moments after, for the record.
        std::string record;
        size_t at_two = 0;
        for (const int ms : {50, 2000, 5000}) {
            std::this_thread::sleep_until(read_at + std::chrono::milliseconds(ms));
            const size_t now = heap_in_use();
            if (ms == 2000) at_two = now;
            record += std::to_string(ms) + "ms:" + std::to_string((now - std::min(now, before)) / 1024) + "KiB ";
        }
        RecordProperty(r.tail.empty() ? "held_after_quiet" : "held_after_two_bytes", record);
        EXPECT_LE(at_two, before + count * slack) << r.name << ": from " << before << " to " << at_two << "; " << record;
        agents.end();
        for (const pid_t pid : pids)
            EXPECT_TRUE(wait_for([&] { return !agent_registry::get().find_agent("p" + std::to_string(pid)); }, 30000)) << pid;
    }
}

using test_support::descriptors_used_up;

// Connects a socket made beforehand (connecting takes no new descriptor of
// the test's) and sees the service close it within 5 s.
bool refused_at_once(int fd) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/kavu_daemon_hlp.ipc");
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && agent_fixture::closed_within(fd, 5000);
}

TEST_F(AgentService, AConnectionIsRefusedPlainlyWhenDescriptorsRunOut) {
    // An agent served first: the acceptor is running, with what it holds in reserve.
    raw_agent& first = connect();
    first.hello();
    const auto served = registered();
    ASSERT_TRUE(served);
    test_support::log_capture log;
    // None for the connection's socket; one for it but none for its second.
    for (const int left_free : {0, 1}) {
        SCOPED_TRACE(left_free);
        // Made before: connecting takes no new descriptor of the test's.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        {
            const descriptors_used_up used(left_free);
            EXPECT_TRUE(refused_at_once(fd));
        }
        ::close(fd);
        EXPECT_EQ(log.count("refused a connection of uid 0: out of descriptors"), static_cast<size_t>(left_free + 1));
        EXPECT_EQ(agent_registry::get().find_agent("s1"), served);
    }
    // With descriptors again, the next agent is served.
    raw_agent& next = connect();
    next.hello();
    EXPECT_TRUE(registered(served));
}

// An acceptor that started while no descriptor was free takes its spare
// once they come back, and so still refuses plainly at the next exhaustion.
TEST_F(AgentService, TheSpareDescriptorIsTakenAgainOnceDescriptorsComeBack) {
    ASSERT_TRUE(acceptor_->stop());
    loop_.join();
    acceptor_ = daemon_impl::make_acceptor(&notify());
    test_support::log_capture log;
    {
        const descriptors_used_up used(0);
        loop_ = std::thread([a = acceptor_] { a->handle(); });
        ASSERT_TRUE(wait_for([&] { return log.count("waiting for clients ...") == 1; }));
    }
    // The acceptor waits; an agent served wakes it.
    const size_t before = test_support::dev_null_descriptors();
    connect().hello();
    ASSERT_TRUE(registered());
    EXPECT_TRUE(wait_for([&] { return test_support::dev_null_descriptors() == before + 1; }));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    {
        const descriptors_used_up used(0);
        EXPECT_TRUE(refused_at_once(fd));
    }
    ::close(fd);
    EXPECT_EQ(log.count("refused a connection of uid 0: out of descriptors"), 1u);
}

TEST_F(AgentService, ConnectionsWaitingForHelloAreSharedFairlyAndRootKeepsItsPlaces) {
    // Four places for users other than root, two per uid; one kept for root.
    daemon_impl::detail::set_agent_admission(5, 2, 3000, 1);
    daemon_impl::detail::set_agent_socket_timeouts_ms(5000, 30000);
    test_support::log_capture log;
    // Connections that never greet; how many the service has closed when asked.
    const auto silent = [](int count) {
        return [count](user_process& p) {
            std::vector<int> open;
            for (int i = 0; i < count; ++i) {
                open.push_back(user_process::connect_endpoint());
                // In order: the service takes places back newest first.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            p.say("connected");
            if (p.line(120000) != "count") return;
            int closed = 0;
            for (int fd : open) closed += agent_fixture::closed_within(fd, 100);
            p.say(std::to_string(closed));
            p.line(120000);
        };
    };
    const auto refused = [&](uid_t uid) {
        return log.count("refused a connection of uid " + std::to_string(uid) + ": too many waiting for hello");
    };
    std::vector<std::unique_ptr<user_process>> users;
    const auto start = [&](uid_t uid, int count, const std::string& session) {
        users.push_back(std::make_unique<user_process>(uid, silent(count)));
        fake_logind::put_in_session(users.back()->pid(), session, uid);
        users.back()->say("go");
        return users.back()->line() == "connected";
    };
    // nobody's third is over its own two; 1001's two fill the others' four.
    ASSERT_TRUE(start(agent_fixture::nobody, 3, "s2"));
    EXPECT_TRUE(wait_for([&] { return refused(agent_fixture::nobody) == 1; }));
    ASSERT_TRUE(start(1001, 2, "s3"));
    // A third user takes one place back (nobody's newest); a second one
    // would leave it more than the others.
    ASSERT_TRUE(start(1002, 2, "s4"));
    EXPECT_TRUE(wait_for([&] { return refused(1002) == 1; }));
    const auto closed = [&](size_t user) {
        users[user]->say("count");
        return users[user]->line();
    };
    EXPECT_EQ(closed(0), "2");
    EXPECT_EQ(closed(1), "0");
    EXPECT_EQ(closed(2), "1");
    // Root's agent gets in all the while.
    connect().hello();
    EXPECT_TRUE(registered());
    EXPECT_EQ(refused(0), 0u);
    EXPECT_EQ(refused(1001), 0u);

    // Places come back when their connections end (each logs "done" twice;
    // the one taken back has ended already).
    users[0]->end();
    ASSERT_TRUE(wait_for([&] { return log.count("s2 client: done") == 4; }));
    users[0] = std::make_unique<user_process>(agent_fixture::nobody, silent(1));
    fake_logind::put_in_session(users[0]->pid(), "s2", agent_fixture::nobody);
    users[0]->say("go");
    ASSERT_EQ(users[0]->line(), "connected");
    EXPECT_EQ(closed(0), "0");
    EXPECT_EQ(refused(agent_fixture::nobody), 1u);
}

TEST_F(AgentService, AgentsOfOneUserAreRegisteredInALimitedNumberOfSessions) {
    daemon_impl::detail::set_agent_sessions_per_uid(3);
    test_support::log_capture log;
    // An agent greeting from its own session; after "again", a second one
    // of the same session.
    const auto agent = [](const std::string& session) {
        return [session](user_process& p) {
            std::vector<int> open{user_process::connect_endpoint()};
            netbuf hello;
            daemon_impl::msg::hello(hello, session);
            if (open.back() < 0 || !daemon_impl::write_frame(open.back(), hello)) return p.say("cannot connect");
            p.say("greeted");
            if (p.line(120000) != "again") return;
            open.push_back(user_process::connect_endpoint());
            netbuf again;
            daemon_impl::msg::hello(again, session);
            if (open.back() < 0 || !daemon_impl::write_frame(open.back(), again)) return p.say("cannot connect");
            p.say("greeted");
            p.line(120000);
        };
    };
    std::map<std::string, std::unique_ptr<user_process>> sessions;
    for (const std::string session : {"s11", "s12", "s13", "s14"}) {
        auto& p = sessions[session] = std::make_unique<user_process>(1001, agent(session));
        fake_logind::put_in_session(p->pid(), session, 1001);
        p->say("go");
        ASSERT_EQ(p->line(), "greeted") << session;
        if (session == "s14") continue;
        ASSERT_TRUE(wait_for([&] { return static_cast<bool>(agent_registry::get().find_agent(session)); }, 60000))
            << session;
    }
    EXPECT_TRUE(wait_for([&] { return log.count("refused an agent of uid 1001: too many sessions") == 1; }, 60000));
    EXPECT_FALSE(agent_registry::get().find_agent("s14"));
    // A new agent of a session that has one takes its place as before.
    const auto s11 = agent_registry::get().find_agent("s11");
    sessions["s11"]->say("again");
    ASSERT_EQ(sessions["s11"]->line(), "greeted");
    EXPECT_TRUE(wait_for([&] {
        const auto now = agent_registry::get().find_agent("s11");
        return now && !(now == s11);
    }, 60000));
    // Root's agent is not counted among them.
    connect().hello();
    EXPECT_TRUE(registered());
    // A session whose agent went leaves room for another.
    sessions["s12"]->end();
    ASSERT_TRUE(wait_for([] { return !agent_registry::get().find_agent("s12"); }));
    sessions["s14"]->say("again");
    ASSERT_EQ(sessions["s14"]->line(), "greeted");
    EXPECT_TRUE(wait_for([] { return static_cast<bool>(agent_registry::get().find_agent("s14")); }, 60000));
    EXPECT_EQ(log.count("refused an agent of uid 1001: too many sessions"), 1u);
}

// Counts the owner checks, one per connection let in.
struct counted_owner {
    static inline std::atomic<int> queries{0};
    static bool query(const std::string& s, uid_t& out) {
        ++queries;
        return fake_logind::session_owner(s, out);
    }
};

TEST_F(AgentService, ConnectionsOfOneUserAreBoundedAndLoggedWithinItsBudget) {
    counted_owner::queries = 0;
    daemon_impl::detail::set_logind_queries({&fake_logind::session_of_pid, &counted_owner::query, &fake_logind::active_seat0});
    test_support::log_capture log;
    // Five thousand connections of nobody, who owns no session, one after
    // the other: each is closed by the service before the next comes.
    user_process many(agent_fixture::nobody, [](user_process& p) {
        for (int i = 0; i < 5000; ++i) {
            const int fd = user_process::connect_endpoint();
            if (fd < 0 || !agent_fixture::closed_within(fd, 10000)) return p.say("not closed " + std::to_string(i));
            ::close(fd);
        }
        p.say("done");
        p.line(120000);
    });
    const auto begin = std::chrono::steady_clock::now();
    many.say("go");
    ASSERT_EQ(many.line(120000), "done");
    // A burst of 32, then 4 a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LE(counted_owner::queries.load(), 32 + 4 * (seconds.count() + 1));
    size_t bytes = 0;
    for (const auto& line : log.take()) bytes += line.size() + 1;
    EXPECT_LT(bytes, 200000u);
    // Root's agent still gets in.
    connect().hello();
    EXPECT_TRUE(registered());
    many.say("end");
}

TEST_F(AgentService, ConnectionsThatNeverGreetDoNotHoldUpAnotherSessionsAgent) {
    daemon_impl::detail::set_agent_socket_timeouts_ms(5000, 30000);
    // A slow installed daemon: each accepted connection is probed for 2 s.
    agent_fixture::remove_daemon_script();
    agent_fixture::install_daemon_script("sleep 2; echo version=305441708; exit 1");
    user_process silent(agent_fixture::nobody, [](user_process& p) {
        std::vector<int> open;
        for (int i = 0; i < 15; ++i) open.push_back(user_process::connect_endpoint());
        p.say("connected");
        for (int i = 0; i < 25; ++i) open.push_back(user_process::connect_endpoint());
        p.line(120000);
    });
    fake_logind::put_in_session(silent.pid(), "s2", agent_fixture::nobody);
    silent.say("go");
    ASSERT_EQ(silent.line(), "connected");

    // Root's agent of s1 comes after nobody's silent ones of s2.
    const auto begin = std::chrono::steady_clock::now();
    connect().hello();
    EXPECT_TRUE(wait_for([] { return static_cast<bool>(agent_registry::get().find_agent("s1")); }, 60000));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Its own probe takes 2 s; far below the 30 s a silent peer may take to greet.
    EXPECT_LT(waited, 10000);
    silent.say("end");
}

TEST_F(AgentService, ConnectingAndClosingForTenSecondsStartsTheProbeOnlyOnce) {
    fake_logind::install("s1", agent_fixture::nobody, "");
    const counted_probe probe;
    probe.install("run", "sleep 0.3\n");
    // nobody's connections come four at a time (the cap of those waiting for
    // hello); every other one greets before it closes.
    user_process flood(agent_fixture::nobody, [](user_process& p) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int made = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<int> open;
            for (int i = 0; i < 4; ++i) {
                const int fd = user_process::connect_endpoint();
                if (fd < 0) continue;
                open.push_back(fd);
                netbuf hello;
                daemon_impl::msg::hello(hello, "s1");
                if (++made % 2 == 0) (void)daemon_impl::write_frame(fd, hello);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int fd : open) ::close(fd);
        }
        p.say(std::to_string(made));
    });
    flood.say("go");
    EXPECT_GT(std::stoi("0" + flood.line()), 100);
    flood.end();
    // An agent that stays is still served.
    fake_logind::install("s1", 0, "");
    connect().hello();
    EXPECT_TRUE(registered());
    EXPECT_GE(probe.runs(), 1u);
    EXPECT_LE(probe.runs(), 3u);
}

TEST_F(AgentService, ReplacingTheInstalledDaemonRunsTheProbeAgain) {
    const std::string path = "/opt/kavu_daemon/kavu_daemon";
    const counted_probe probe;
    probe.install("a");
    pelk::refc_obj<proxy_service> last;
    const auto greet = [&] {
        connect().hello();
        last = registered(last);
        return static_cast<bool>(last);
    };
    ASSERT_TRUE(greet());
    ASSERT_TRUE(greet());
    EXPECT_EQ(probe.runs(), 1u);

    struct stat before {};
    // Each way changes one thing the identity of the file holds.
    struct entry {
        const char* name;
        std::function<void()> replace;
    };
    const auto rewrite = [&](const std::string& text, const timespec* mtime) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
            ASSERT_EQ(::futimens(fd, times), 0);
        }
        ::close(fd);
    };
    const entry cases[] = {
        {"new file", [&] { probe.install("b"); }},
        {"same inode and size, other time",
         [&] {
             const timespec later{before.st_mtim.tv_sec + 7, before.st_mtim.tv_nsec};
             rewrite(counted_probe::script("c"), &later);
         }},
        {"same inode and time, other size",
         [&] { rewrite(counted_probe::script("dd"), &before.st_mtim); }},
    };
    size_t runs = probe.runs();
    for (const auto& c : cases) {
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        c.replace();
        ASSERT_TRUE(greet()) << c.name;
        EXPECT_EQ(probe.runs(), ++runs) << c.name;
        ASSERT_TRUE(greet()) << c.name;
        EXPECT_EQ(probe.runs(), runs) << c.name;
    }
}

TEST_F(AgentService, ClosedConnectionStopsWaitingForTheProbe) {
    test_support::log_capture log;
    const counted_probe probe;
    probe.install("slow", "sleep 3\n");
    {
        raw_agent& gone = connect();
        gone.hello();
        ASSERT_TRUE(wait_for([&] { return probe.runs() == 1; }));
        raw_.clear();
    }
    // Its handler ends while the probe still runs.
    EXPECT_TRUE(wait_for([&] { return log.count("s1 client: done") >= 1; }, 1500));
    // The next agent takes the answer of that one run.
    connect().hello();
    EXPECT_TRUE(registered());
    EXPECT_EQ(probe.runs(), 1u);
}

TEST_F(AgentService, SilentPeerIsDroppedButAGreetedIdleAgentIsKept) {
    raw_agent& silent = connect();
    raw_agent& greeted = connect();
    greeted.hello();
    ASSERT_TRUE(registered());
    EXPECT_TRUE(agent_fixture::closed_within(silent.fd(), 5000));
    EXPECT_FALSE(agent_fixture::closed_within(greeted.fd(), 1200));
    EXPECT_TRUE(agent_registry::get().find_agent("s1"));
}

TEST_F(AgentService, OversizedFrameEndsTheConnection) {
    raw_agent& a = connect();
    a.hello();
    ASSERT_TRUE(registered());
    const uint32_t length = 1048577;
    ASSERT_EQ(::write(a.fd(), &length, 4), 4);
    EXPECT_TRUE(agent_fixture::closed_within(a.fd(), 5000));
}

TEST_F(AgentService, ConnectionsAreNumberedAndExitReasonsLoggedWhenTheFlagIsOn) {
    flag::testing::pin(exit_reason_flag, true);
    test_support::log_capture log;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        raw_agent& a = connect();
        const size_t before = i;
        ASSERT_TRUE(wait_for([&] { return log.count(" client: running ...") == before + 1; }));
        (void)a;
    }
    for (const auto& line : log.take()) {
        const size_t at = line.find(" client: running ...");
        if (at != std::string::npos) names.push_back(line.substr(0, at));
    }
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(names[0].rfind("s1(", 0), 0u) << names[0];
    const int n = std::stoi(names[0].substr(3));
    EXPECT_EQ(names[0], "s1(" + std::to_string(n) + ")");
    EXPECT_EQ(names[1], "s1(" + std::to_string(n + 1) + ")");
    EXPECT_EQ(names[2], "s1(" + std::to_string(n + 2) + ")");

    raw_agent& last = *raw_.back();
    last.hello();
    netbuf bye;
    daemon_impl::msg::exit(bye, &names[0]);
    last.send(bye);
    ASSERT_TRUE(wait_for([&] { return log.count("exit reason: " + names[0]) == 1; }));
}

// logind's seat0 as slow as a D-Bus round trip, and counted.
struct slow_seat0 {
    static inline std::atomic<int> queries{0};
    static std::string query() {
        ++queries;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return fake_logind::active_seat0();
    }
};

// The bytes of one frame on the socket.
std::string frame_bytes(netbuf& p) {
    const std::string bytes = p.to_string();
    const auto length = static_cast<uint32_t>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + bytes;
}

bool write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

TEST_F(AgentService, ConsoleFloodOfOneAgentIsFoldedAndHoldsUpNoOtherSession) {
    daemon_impl::detail::reset_console_watcher();
    slow_seat0::queries = 0;
    daemon_impl::detail::set_logind_queries({&fake_logind::session_of_pid, &fake_logind::session_owner, &slow_seat0::query});
    raw_agent& root = connect();
    root.hello();
    ASSERT_TRUE(registered());
    // Root's agent of s3 says console when told.
    user_process third(0, [](user_process& p) {
        const int fd = user_process::connect_endpoint();
        netbuf hello;
        daemon_impl::msg::hello(hello, "s3");
        if (fd < 0 || !daemon_impl::write_frame(fd, hello)) return;
        if (p.line(300000) != "console") return;
        netbuf console;
        daemon_impl::msg::console(console, true);
        (void)daemon_impl::write_frame(fd, console);
        p.line(300000);
    });
    fake_logind::put_in_session(third.pid(), "s3", 0);
    third.say("go");
    ASSERT_TRUE(wait_for([] { return static_cast<bool>(agent_registry::get().find_agent("s3")); }, 60000));
    test_support::log_capture log;

    // nobody's agent of s2 sends a million console reports: the first half
    // changing every time (ending with true), the second half all the same.
    constexpr int frames = 1000000;
    constexpr int per_chunk = 1000;
    user_process flood(agent_fixture::nobody, [](user_process& p) {
        const int fd = user_process::connect_endpoint();
        netbuf hello;
        daemon_impl::msg::hello(hello, "s2");
        if (fd < 0 || !daemon_impl::write_frame(fd, hello)) return p.say("cannot connect");
        netbuf yes, no;
        daemon_impl::msg::console(yes, true);
        daemon_impl::msg::console(no, false);
        const std::string t = frame_bytes(yes), f = frame_bytes(no);
        std::string changing, same;
        for (int i = 0; i < per_chunk; ++i) {
            changing += i % 2 ? t : f;
            same += t;
        }
        for (int i = 0; i < frames; i += per_chunk) {
            if (i == frames / 4) p.say("changing");
            if (i == frames * 3 / 4) p.say("same");
            if (!write_all(fd, i < frames / 2 ? changing : same)) return p.say("cannot write");
        }
        p.say("sent");
        p.line(300000);
    });
    fake_logind::put_in_session(flood.pid(), "s2", agent_fixture::nobody);
    flood.say("go");

    // Meanwhile the console really moves, to s1 and then to s3, whose
    // agents say so.
    ASSERT_EQ(flood.line(), "changing");
    fake_logind::set_seat0("s1");
    netbuf mine;
    daemon_impl::msg::console(mine, true);
    root.send(mine);
    EXPECT_TRUE(wait_for([] { return daemon_impl::console().is_console_session("s1"); }, 1000));
    ASSERT_EQ(flood.line(300000), "same");
    fake_logind::set_seat0("s3");
    third.say("console");
    EXPECT_TRUE(wait_for([] { return daemon_impl::console().is_console_session("s3"); }, 1000));

    ASSERT_EQ(flood.line(300000), "sent");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int queries = slow_seat0::queries.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Nothing left to do a second after the last frame.
    EXPECT_EQ(slow_seat0::queries.load(), queries);
    EXPECT_LT(queries, 1000);
    size_t bytes = 0;
    for (const auto& line : log.take()) bytes += line.size() + 1;
    EXPECT_LT(bytes, 1000000u);
    EXPECT_TRUE(daemon_impl::console().is_console_session("s3"));
    flood.say("end");
    third.say("end");
    daemon_impl::detail::reset_console_watcher();
}

// The bytes one line takes in a log file: stamp, blank, the line with each
// control byte and backquote written as three, line feed.
size_t bytes_in_file(std::string_view line) {
    size_t n = 20 + 1 + 1;
    for (char c : line) n += static_cast<unsigned char>(c) < 0x20 || c == '`' ? 3 : 1;
    return n;
}

// Sums what goes to the log writer while on; passes every line on.
struct written_bytes {
    static inline std::atomic<bool> on{false};
    static inline std::atomic<size_t> bytes{0};
    static int count(const char* line, size_t length, int, void*) {
        if (on) bytes += bytes_in_file(std::string_view(line, length));
        return 1;
    }
};

// logind's seat0, with the line the real query writes for each answer.
struct logging_seat0 {
    static std::string query() {
        const std::string s = fake_logind::active_seat0();
        pelk::logger("sdbus_console").log_str("console %1%,/org/freedesktop/login1/session/" + s, s);
        return s;
    }
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(AgentService, OneUsersFloodLeavesTheServicesLogAndStaysWithinItsBudget) {
    // The service's logs, in a folder of the test's.
    const std::string folder = dir_.path().string();
    daemon_tool::set_service_logs(folder);
    pelk::log_set_stderr_echo(false);
    // Three minutes of budget in a fifteenth of the time: each budget
    // fills that much faster.
    constexpr int full_seconds = 180;
    constexpr int scale = 12;
    daemon_impl::detail::set_uid_log_budget(64 * 1024, 1024 * scale);
    daemon_impl::detail::set_users_log_budget(256 * 1024, 4 * 1024 * scale);
    daemon_impl::detail::set_logind_queries({&fake_logind::session_of_pid, &fake_logind::session_owner, &logging_seat0::query});
    const std::string before = "the last line before the flood";
    pelk::logger("service").log(before);
    pelk::log_flush();
    pelk::set_log_filter(&written_bytes::count);

    // nobody's agent of s2 sends commands of 60 control bytes and a counter,
    // and switches its console report every 20th frame.
    user_process flood(agent_fixture::nobody, [](user_process& p) {
        const int fd = user_process::connect_endpoint();
        netbuf hello;
        daemon_impl::msg::hello(hello, "s2");
        if (fd < 0 || !daemon_impl::write_frame(fd, hello)) return p.say("cannot connect");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(full_seconds / scale);
        const std::string noise(60, '\x01');
        for (uint64_t i = 0; std::chrono::steady_clock::now() < end;) {
            std::string chunk;
            for (int k = 0; k < 100; ++k, ++i) {
                netbuf frame;
                if (i % 20 == 0) daemon_impl::msg::console(frame, i % 40 == 0);
                else pelk::netbuf_push_string(frame, noise + std::to_string(i));
                chunk += frame_bytes(frame);
            }
            if (!write_all(fd, chunk)) return p.say("cannot write");
        }
        p.say("sent");
        p.line(300000);
    });
    fake_logind::put_in_session(flood.pid(), "s2", agent_fixture::nobody);
    written_bytes::bytes = 0;
    written_bytes::on = true;
    const auto begin = std::chrono::steady_clock::now();
    flood.say("go");
    EXPECT_EQ(flood.line(1000 * full_seconds / scale + 60000), "sent");
    // Its connection goes; the handler ends with what was still queued.
    flood.end();
    EXPECT_TRUE(wait_for([] { return !agent_registry::get().find_agent("s2"); }, 60000));
    pelk::log_flush();
    written_bytes::on = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    pelk::set_log_filter(nullptr);
    pelk::log_set_path("");
    pelk::log_set_users_path("");

    const double budget = 64 * 1024 + 1024.0 * scale * seconds;
    EXPECT_LE(static_cast<double>(written_bytes::bytes.load()), 1.25 * budget)
        << "budget " << budget << " bytes in " << seconds << " s";
    const std::string own = file_text(folder + "/kavu_daemon.out");
    EXPECT_NE(own.find(before), std::string::npos) << own.size() << " bytes";
    // Neither the commands nor the console queries they cause are there.
    EXPECT_EQ(own.find("`01`01"), std::string::npos);
    EXPECT_EQ(own.find("sdbus_console"), std::string::npos);
    const std::string users = file_text(folder + "/kavu_daemon_users.out");
    EXPECT_NE(users.find(" uid 65534: s2 client: got: `01`01"), std::string::npos);
    EXPECT_NE(users.find(" uid 65534: sdbus_console: console "), std::string::npos);
    EXPECT_LE(users.size(), 1048576u);
}

TEST_F(AgentService, StoppingTheAgentsClosesTheEndpoint) {
    class agents_object final : public daemon_impl::os_sys_v2_agent_proxy {
    public:
        explicit agents_object(daemon_impl::proxy_handler& a) : acceptor(a) {}
        void stop() override { stopped = acceptor.stop(); }
        daemon_impl::proxy_handler& acceptor;
        bool stopped = false;
    } agents(*acceptor_);
    daemon_impl::stop_agents(&agents);
    EXPECT_TRUE(agents.stopped);
    loop_.join();
    struct stat st {};
    EXPECT_NE(::lstat("/tmp/kavu_daemon_hlp.ipc", &st), 0);
    agent_registry::get().set_notify(nullptr);
    fake_logind::uninstall();
    daemon_impl::detail::set_agent_socket_timeouts_ms(30000, 30000);
    agent_fixture::remove_daemon_script();
}

} // namespace
