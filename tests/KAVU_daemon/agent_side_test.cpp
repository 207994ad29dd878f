// The agent end of the channel: a real agent process (running as nobody)
// against a root listener played by the test.

#include "KAVU_daemon/agent_channel.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

using agent_fixture::next_frame;
using agent_fixture::pop_string;

// One "cb" frame as text: "<id> <event> <field>".
std::string event_text(netbuf& frame) {
    // Pops the command name first; anything other than "cb" comes back as a "not cb: ..." string,
    // so a wrong frame shows up as a mismatch in the expected vectors rather than as a parse
    // failure.
    std::string text = pop_string(frame);
    if (text != "cb") return "not cb: " + text;
    const std::string id = pop_string(frame);
    const std::string event = pop_string(frame);
    text = id + " " + event;
    // The tail depends on the event. "started" becomes " pid" or " 0" because the real pid differs
    // on every run. "stopped" appends the int32 exit code, and "cout", "error" and "session"
    // append their string. Any other event, such as "starting", adds nothing.
    if (event == "started") {
        uint64_t pid = 0;
        pelk::netbuf_pop_uint64(frame, pid);
        text += pid > 0 ? " pid" : " 0";
    } else if (event == "stopped") {
        int32_t code = 0;
        pelk::netbuf_pop_int32(frame, code);
        text += " " + std::to_string(code);
    } else if (event == "cout" || event == "error" || event == "session") {
        text += " " + pop_string(frame);
    }
    return text;
}

// The test plays the root listener through ipc_socks(true), starts the agent runner as a child
// process and keeps the one accepted connection in fd_.
class AgentSide : public ::testing::Test {
protected:
    void SetUp() override {
        if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp and /opt/kavu_daemon";
        agent_fixture::install_matching_daemon();
        listener_ = std::make_unique<daemon_impl::ipc_socks>(true);
    }
    // The accepted connection is closed before the agent's handle is dropped; as the second test
    // shows, the service going away ends the agent.
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        agent_.reset();
        listener_.reset();
        agent_fixture::remove_daemon_script();
    }

    // Starts the agent and accepts its connection.
    void start_agent(const std::string& user, bool exit_reason = false) {
        // The runner gets agent mode, session "s1" and the user to run as. An added "exit-reason"
        // makes the final "exit" frame also name why the agent ended.
        std::vector<std::string> args{AGENT_RUNNER, "agent", "s1", user};
        if (exit_reason) args.push_back("exit-reason");
        agent_ = std::make_unique<test_support::child_process>(args, (dir_ / "agent.out").string());
        ASSERT_TRUE(agent_->started());
        // Waits up to 20 s for the agent to connect. Any poll result other than 1 fails the test
        // instead of leaving accept blocked forever.
        pollfd p{listener_->socket_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        fd_ = ::accept(listener_->socket_fd(), nullptr, nullptr);
        ASSERT_GE(fd_, 0);
    }

    void expect_hello() {
        // The uid comes from the socket's peer credentials, so the agent must already run as
        // nobody when it connects.
        EXPECT_EQ(daemon_impl::peer_uid(fd_), static_cast<int>(agent_fixture::nobody));
        netbuf hello;
        ASSERT_TRUE(next_frame(fd_, hello));
        EXPECT_EQ(pop_string(hello), "hello");
        int32_t version = 0;
        pelk::netbuf_pop_int32(hello, version);
        // The hello frame holds "hello", an int32 version, the session name given on the command
        // line, and nothing after that.
        EXPECT_EQ(version, 305441708);
        EXPECT_EQ(pop_string(hello), "s1");
        EXPECT_TRUE(hello.empty());
    }

    void run(const std::string& id, const std::string& program, const std::vector<std::string>& args) {
        netbuf p;
        daemon_impl::msg::run(p, id, {{"IGNORED", "1"}}, program, args);
        agent_fixture::send_packet(fd_, p);
    }

    // Frames as text until one starts with last (included) or nothing comes for ms.
    std::vector<std::string> events_until(const std::string& last, int ms = 20000) {
        std::vector<std::string> out;
        netbuf frame;
        // next_frame returning false, on a timeout of ms or a closed connection, ends the loop.
        // With a short ms, an empty result therefore means the agent sent nothing in that window.
        while (next_frame(fd_, frame, ms)) {
            out.push_back(event_text(frame));
            // rfind(last, 0) == 0 is a prefix test. With last empty, every frame matches, so the
            // first frame that arrives ends the loop.
            if (out.back().rfind(last, 0) == 0) break;
        }
        return out;
    }

    test_support::temp_dir dir_;
    std::unique_ptr<daemon_impl::ipc_socks> listener_;
    std::unique_ptr<test_support::child_process> agent_;
    int fd_ = -1;
};

TEST_F(AgentSide, ProgramEventsReachTheServiceInOrderAndStopAgentEndsWithExit) {
    start_agent("nobody");
    expect_hello();
    // The shell prints its uid, 65534 for nobody, and exits 3. The run should give starting,
    // started, one cout with that line, then stopped 3, in that order.
    run("1_1", "/bin/sh", {"-c", "id -u; exit 3"});
    EXPECT_EQ(events_until("1_1 stopped"), (std::vector<std::string>{"1_1 starting", "1_1 started pid",
                                                                     "1_1 cout 65534\n", "1_1 stopped 3"}));
    // Unknown ids are only logged; nothing comes back, not even the run's final error.
    netbuf term;
    daemon_impl::msg::terminate(term, "9_9");
    agent_fixture::send_packet(fd_, term);
    EXPECT_TRUE(events_until("", 300).empty());

    netbuf stop;
    daemon_impl::msg::stop_agent(stop);
    agent_fixture::send_packet(fd_, stop);
    netbuf last;
    // Without the exit-reason flag, the last frame after stop_agent is a bare "exit" with nothing
    // after it, and the agent then exits 0.
    ASSERT_TRUE(next_frame(fd_, last));
    EXPECT_EQ(pop_string(last), "exit");
    EXPECT_TRUE(last.empty());
    EXPECT_EQ(agent_->wait(), 0);
}

TEST_F(AgentSide, RunningIdIsKeptAndTerminateEndsIt) {
    start_agent("nobody");
    expect_hello();
    // sleep 30 keeps id 2_1 running for the rest of the test, so the second run below meets a busy
    // id.
    run("2_1", "/bin/sleep", {"30"});
    EXPECT_EQ(events_until("2_1 started"), (std::vector<std::string>{"2_1 starting", "2_1 started pid"}));
    run("2_1", "/bin/sh", {"-c", "exit 5"});  // the id runs: ignored
    EXPECT_TRUE(events_until("", 300).empty());
    netbuf term;
    daemon_impl::msg::terminate(term, "2_1");
    agent_fixture::send_packet(fd_, term);
    // The terminated sleep is reported as a single "stopped" frame with code 0.
    EXPECT_EQ(events_until("2_1 stopped"), (std::vector<std::string>{"2_1 stopped 0"}));
    // The service going away ends the agent.
    ::close(std::exchange(fd_, -1));
    EXPECT_EQ(agent_->wait(), 0);
}

TEST_F(AgentSide, NonExecutableProgramReportsOnlyItsError) {
    start_agent("nobody");
    expect_hello();
    run("3_1", "/nonexistent/program", {});
    // A missing program yields only an error frame, with no starting, started or stopped; the 300
    // ms of silence below confirms nothing follows.
    EXPECT_EQ(events_until("3_1 error"), (std::vector<std::string>{"3_1 error executable not found"}));
    EXPECT_TRUE(events_until("", 300).empty());
}

// With the exit-reason flag on, the last frame names why the agent ended.
TEST_F(AgentSide, ExitCarriesTheReasonWhenTheFlagIsOn) {
    struct entry {
        const char* reason;
        std::function<void(netbuf&)> frame;
    };
    // Each case pairs the frame sent with the reason expected. An empty frame cannot be parsed,
    // which ends the agent with "error parsing packet".
    const entry cases[] = {
        {"stopping agent", [](netbuf& p) { daemon_impl::msg::stop_agent(p); }},
        {"error parsing packet", [](netbuf&) {}},  // an empty frame
    };
    // A new agent is started and accepted on the same listener for each case. fd_ is closed and
    // reset at the end of each pass, so the next accept can reuse it.
    for (const auto& c : cases) {
        start_agent("nobody", true);
        expect_hello();
        netbuf p;
        c.frame(p);
        agent_fixture::send_packet(fd_, p);
        netbuf last;
        ASSERT_TRUE(next_frame(fd_, last));
        EXPECT_EQ(pop_string(last), "exit");
        EXPECT_EQ(pop_string(last), c.reason);
        EXPECT_EQ(agent_->wait(), 0);
        ::close(std::exchange(fd_, -1));
    }
}

// An agent only talks to a root service.
TEST_F(AgentSide, AgentSaysNothingToAServiceThatIsNotRoot) {
    // The root listener is dropped; the forked child below creates its own endpoint while running
    // as nobody.
    listener_.reset();
    int ready[2];
    // The child writes one byte to the pipe once its listener exists, so the agent is started only
    // after there is a non-root endpoint to find.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t service = ::fork();
    if (service == 0) {
        ::close(ready[0]);
        // Exit 100 marks a failure to drop ids and 101 a failure to create the listener. Otherwise
        // the child exits with the number of bytes the agent sent, so status 0 means the agent
        // said nothing.
        if (::setgid(agent_fixture::nobody) != 0 || ::setuid(agent_fixture::nobody) != 0) ::_exit(100);
        int received = 0;
        try {
            daemon_impl::ipc_socks own(true);
            (void)!::write(ready[1], "r", 1);
            const int c = ::accept(own.socket_fd(), nullptr, nullptr);
            char buffer[64];
            for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) received += static_cast<int>(n);
        } catch (...) {
            ::_exit(101);
        }
        ::_exit(received);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    agent_ = std::make_unique<test_support::child_process>(
        std::vector<std::string>{AGENT_RUNNER, "agent", "s1", "root"}, (dir_ / "agent.out").string());
    // The agent is asked to run as root but meets a service that is not root; it still exits 0.
    EXPECT_EQ(agent_->wait(), 0);
    int status = 0;
    ::waitpid(service, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
