// The service's forward-only states, the command wait and the shutdown on
// SIGTERM.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/service.h"
#include "pelk/exception.h"
#include "pelk/packet.h"
#include "tests/KAVU_daemon_service/service_fixture.h"
#include "tests/support/error_text.h"

#include <csignal>

namespace service_test {
namespace {

using test_support::error_text;
using state_machine = service_fixture;

// Drives the singleton forward through states 1, 2, 4, 6, 7 and 16, and checks that each state's
// work happens once. Entering 4 a second time is logged but changes nothing, and a backward switch
// to 2 throws and leaves the state at 4.
TEST_F(state_machine, StatesMoveForwardAndWorkOnce) {
    // The fake tick is started before any switch, so the scan timer armed in state 4 runs on a
    // clock that the test moves by hand.
    test_support::fake_tick::start();
    auto& s = daemon_impl::service::get();
    s.switch_state(1);
    EXPECT_EQ(agents_.inits.load(), 1);
    EXPECT_TRUE(s.agents_mode());
    s.switch_state(2);
    EXPECT_EQ(agents_.starts.load(), 1);
    struct stat st {};
    ASSERT_EQ(::stat("/opt/kavu_daemon/runtime", &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits, so the directory must be
    // world-writable with only the sticky bit added.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(fs::is_directory(sessions()));
    ASSERT_EQ(::stat("/tmp/kavu_daemon.ipc", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(log_.count("daemon_service: ipc initialized"), 1u);

    s.switch_state(4);
    s.switch_state(4);
    // The refused switch is still logged as "switching from 4 to 2" in the expected list below, so
    // the log line comes before the refusal.
    EXPECT_EQ(error_text([&] { s.switch_state(2); }), pelk::error_in("update").message());
    EXPECT_EQ(s.state(), 4);

    // One first scan, 15 s after state 4, however often 4 was entered.
    test_support::fake_tick::advance(14999);
    // At 14999 ms the scan is not yet due; the sleep gives a timer that fired early the chance to
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test_support::fake_tick::advance(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> marker{false};
    // The marker is queued behind the scan that the timer posted, so running work until the marker
    // runs makes sure the scan has finished before the log is counted.
    pelk::pcall(daemon_impl::service_scheduler(), [&marker] { marker = true; });
    while (!marker) ASSERT_TRUE(s.run_one());
    EXPECT_EQ(log_.count("daemon_service: got 0 agents"), 1u);

    s.switch_state(6);
    EXPECT_EQ(agents_.stops.load(), 1);
    s.switch_state(7);
    // The expected list records this request for 16 as "switching from 7 to 10".
    s.switch_state(16);
    const auto lines = log_.take();
    const std::vector<std::string> expected = {"switching from 0 to 1", "switching from 1 to 2", "switching from 2 to 4",
                                               "switching from 4 to 4", "switching from 4 to 2", "switching from 4 to 6",
                                               "switching from 6 to 7", "switching from 7 to 10"};
    std::vector<std::string> switches;
    // Only switch lines are kept, cut to start at "switching" so the log prefix drops out.
    for (const auto& l : lines)
        if (l.find("daemon_service: switching") != std::string::npos) switches.push_back(l.substr(l.find("switching")));
    EXPECT_EQ(switches, expected);
}

// Agents are still started once and the runtime directory is made, but no sessions directory,
// socket, IPC or scan appears.
TEST_F(state_machine, WithoutAgentsModeNothingWatchesOrListens) {
    test_support::fake_tick::start();
    daemon_service::detail::set_use_agents(false);
    auto& s = daemon_impl::service::get();
    for (uint32_t state : {1u, 2u, 4u}) s.switch_state(state);
    EXPECT_FALSE(s.agents_mode());
    EXPECT_EQ(agents_.starts.load(), 1);
    EXPECT_TRUE(fs::is_directory("/opt/kavu_daemon/runtime"));
    EXPECT_FALSE(fs::exists(sessions()));
    EXPECT_FALSE(fs::exists("/tmp/kavu_daemon.ipc"));
    EXPECT_EQ(log_.count("ipc initialized"), 0u);
    // No scan, scheduled or asked for, touches the table.
    fs::create_directories(sessions());
    // A 0600 record is placed where a scan would read it; it must still exist after both kinds of
    // scan.
    put(record("r1"), std::string(1, '\0') + "x\x01\x01" + std::string(1, '\0') + "r\x01\x01", 0600);
    test_support::fake_tick::advance(15000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.scan_instances();
    EXPECT_TRUE(s.instances().empty());
    EXPECT_EQ(log_.count("agents"), 0u);
    EXPECT_TRUE(fs::exists(record("r1")));
    // use_agents is process state, so it is turned back on for the later tests.
    daemon_service::detail::set_use_agents(true);
}

TEST_F(state_machine, SigtermRunsTheShutdownStates) {
    // The handler must be installed before the service starts; SIGTERM then makes the main thread
    // run the shutdown states and return, which lets join finish.
    daemon_impl::stop_on_sigterm();
    start_service();
    ASSERT_EQ(::raise(SIGTERM), 0);
    main_.join();
    EXPECT_EQ(agents_.stops.load(), 1);
    EXPECT_EQ(daemon_impl::service::get().state(), 7);
    EXPECT_EQ(log_.count("daemon_service: stopping on SIGTERM"), 1u);
}

class command_wait : public service_fixture, public ::testing::WithParamInterface<bool> {};

// A start whose program keeps the executor 1 s; the wait is 300 ms, or
// 3 s under the update flag.
TEST_P(command_wait, SlowCommandGetsAnEmptyReply) {
    flag::testing::pin(update_flag, GetParam());
    daemon_impl::detail::set_command_wait_ms(300, 3000);
    start_service();
    int32_t code = 0;
    const std::string text = error_text([&] {
        daemon_client::get_ifc()->start("i1", "pkg1", "once", {{"wait_for_exit", "1000"}}, code, nullptr);
    });
    // With the flag, the 3 s wait outlasts the 1 s program and a code comes back. Without it, the
    // 300 ms wait ends first, the reply is empty, and parsing it fails.
    if (GetParam()) {
        EXPECT_EQ(text, "no exception");
        EXPECT_EQ(code, 73662464);
    } else {
        EXPECT_EQ(text, pelk::packet_parse_error);
        EXPECT_EQ(log_.count("daemon_service: error: /timeout while running start"), 1u);
    }
    // The command still ran.
    EXPECT_TRUE(eventually([] { return runs::count() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(update_flag, command_wait, ::testing::Bool());

TEST_F(state_machine, FailedRequestWithoutCommandNamesNone) {
    daemon_impl::detail::set_command_wait_ms(100, 100);
    start_service();
    // Keeps the executor busy past the wait.
    pelk::pcall(daemon_impl::service_scheduler(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    // The request carries only the uint32 5 and no command name, so the logged timeout names an
    // empty command.
    std::string request;
    pelk::packet_push_uint32(request, 5);
    // The 100 ms wait ends inside the 400 ms busy task, so the request never runs and the reply is
    // empty.
    EXPECT_EQ(daemon_impl::service::get().handle_request(0, request), "");
    const auto lines = log_.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon_service: error: /timeout while running "), lines.end());
}

} // namespace
} // namespace service_test
