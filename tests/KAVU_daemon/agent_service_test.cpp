// The service end of the channel: the real acceptor with real agents (the
// agent program as nobody) and with agents the test plays on raw sockets.

#include "KAVU_daemon/agent_service.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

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
        flag::testing::unpin(exit_reason_flag);
        agent_fixture::remove_daemon_script();
    }

    static bool wait_for(const std::function<bool()>& done, int ms = 10000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // The registered connection of s1 other than not; null after 10 s.
    static pelk::refc_obj<proxy_service> registered(const pelk::refc_obj<proxy_service>& not_this = {}) {
        pelk::refc_obj<proxy_service> c;
        wait_for([&] {
            c = agent_registry::get().find_agent("s1");
            return c && !(c == not_this);
        });
        return c && !(c == not_this) ? c : pelk::refc_obj<proxy_service>();
    }

    raw_agent& connect() {
        raw_.push_back(std::make_unique<raw_agent>());
        return *raw_.back();
    }

    test_support::child_process& start_agent() {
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

TEST_F(AgentService, NewerConnectionOfTheSessionStopsTheOlder) {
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
