// A command run in a user session from end to end: the service side runs
// from its installed copy, activates the session's agent through a real
// session bus (as the session's owner, with real busctl), the agent takes
// its name and lock, connects and runs the command; a second run reuses it.
//
// This test program is also the daemon's launcher here: started with
// "--service-agent" it runs the agent's entry instead of the tests.

#include "KAVU_daemon/agents_mode.h"
#include "KAVU_daemon/os_linux.h"
#include "flag/item.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/KAVU_daemon/test_logind.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using agent_fixture::recording_cb;

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// Runs before any test; an agent start never reaches them.
class service_agent_entry : public testing::Environment {
public:
    void SetUp() override {
        const std::vector<std::string> args = own_arguments();
        if (args.empty() || args[0] != "--service-agent") return;
        if (!std::getenv("KAVU_TEST_V2_OFF")) flag::testing::pin("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true);
        const int code = daemon_impl::agent_main(args);
        pelk::log_flush();
        std::fflush(stdout);
        ::_exit(code & 0xff);
    }
};
[[maybe_unused]] testing::Environment* const entry = testing::AddGlobalTestEnvironment(new service_agent_entry);

constexpr const char* session_id = "41";
constexpr const char* runtime = "/run/user/65534";
constexpr const char* report = "/tmp/agent_run_report";
const std::string installed = "/opt/kavu_daemon/kavu_daemon";

// Starts a program as nobody with exactly env; killed with its group.
pid_t spawn_as_nobody(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

TEST(AgentEntry, ExitCodesBeforeTheBus) {
    REQUIRE_PRIVATE_ETC();
    const std::string out = "/tmp/agent_entry_out";
    struct row {
        std::string env;
        int code;
        std::string output;
    };
    const row rows[] = {
        {"KAVU_TEST_V2_OFF=1", 1581 & 0xff, ""},
        {"", 1, "version=305441708\n"},
    };
    for (const auto& r : rows) {
        const pid_t pid = test_logind::spawn(
            {"/bin/sh", "-c", "env -i " + r.env + " " + pelk::get_exe_path() + " --service-agent --proxy-version > " + out},
            true);
        EXPECT_EQ(test_logind::wait_exit(pid), r.code) << r.env;
        const std::string text = pelk::read_file(out);
        EXPECT_EQ(text.substr(text.find("version=") == std::string::npos ? text.size() : text.find("version=")), r.output)
            << r.env;
        ::unlink(out.c_str());
    }
}

// The service side, run by the test below from the installed copy.
TEST(AgentActivation, DISABLED_ServiceSide) {
    daemon_impl::enable_os_sys_v2();
    daemon_impl::os_sys_agents_impl& agents = daemon_impl::agents();
    agents.init_accept();
    const std::string service_file = "/usr/share/dbus-1/services/com.kavu.daemon.service";
    ASSERT_TRUE(pelk::file_exists(service_file));
    EXPECT_TRUE(agents.start());
    const std::vector<std::string> args{"-c", std::string("id -u > ") + report + "; exit 3"};
    for (int round = 0; round < 2; ++round) {
        test_support::log_capture logs;
        pelk::refc_obj<recording_cb> cb(new recording_cb);
        auto ctrl = daemon_impl::get_os_sys_v2()->run_ctrl(cb, {{"session", session_id}}, "/bin/sh", args);
        ASSERT_TRUE(cb->wait_for("stopped") || cb->wait_for("error")) << round;
        EXPECT_EQ(cb->events().back(), "stopped 3") << round;
        EXPECT_EQ(logs.count("starting agent in: 41"), round == 0 ? 1u : 0u) << round;
        EXPECT_EQ(pelk::read_file(report), "65534\n");
        ::unlink(report);
    }
    // A second agent on the session's bus cannot take the name and ends
    // before it looks at the lock, which stays the first agent's.
    const std::string lock = std::string(runtime) + "/com.kavu.daemon.41.lock";
    EXPECT_TRUE(pelk::file_exists(lock));
    const pid_t second = spawn_as_nobody({installed, "--service-agent"},
                                         {std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + runtime + "/bus",
                                          std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS")});
    EXPECT_EQ(test_logind::wait_exit(second), 1621 & 0xff);
    EXPECT_TRUE(pelk::file_exists(lock));

    agents.stop();
    EXPECT_FALSE(pelk::file_exists(service_file));
    // This process is one step of the test below, which owns the sandbox's
    // end-of-run checks; what is left in it now is that test's to clear.
    pelk::log_flush();
    std::fflush(stdout);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(AgentActivation, RunThroughActivatedAgent) {
    REQUIRE_PRIVATE_ETC();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(test_logind::shared().ready());
    const std::string bus_address = std::string("unix:path=") + runtime + "/bus";
    const char* system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(system_bus, nullptr);

    // What logind's files say of nobody's sessions, for the agent's own lookup.
    fs::create_directories("/run/systemd/sessions");
    fs::create_directories("/run/systemd/users");
    pelk::write_file(std::string("/run/systemd/sessions/") + session_id, "TYPE=x11\nSTATE=active\n");
    pelk::write_file("/run/systemd/users/65534",
                     std::string("NAME=nobody\nSTATE=active\nONLINE_SESSIONS=") + session_id + "\nSESSIONS=" + session_id + "\n");
    ASSERT_EQ(::mkdir(runtime, 0700), 0);
    ASSERT_EQ(::chown(runtime, 65534, 65534), 0);
    // Installed as the launcher; its owner, not the session's user, may change it.
    fs::copy_file(pelk::get_exe_path(), installed, fs::copy_options::overwrite_existing);
    ::chmod(installed.c_str(), 0755);
    // A display cookie of root's: it must not make the activation root's.
    pelk::write_file("/tmp/xauth_41", "cookie");

    const pid_t session_bus = spawn_as_nobody(
        {"/usr/bin/dbus-daemon", "--session", "--address=" + bus_address, "--nofork", "--nopidfile"},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus_address, std::string("DBUS_SYSTEM_BUS_ADDRESS=") + system_bus,
         std::string("XDG_RUNTIME_DIR=") + runtime, "HOME=/nonexistent", "PATH=/usr/bin:/bin",
         "REMOTE_PRIVATE_ETC=1"});
    ASSERT_GT(session_bus, 0);
    for (int i = 0; i < 300 && ::access((std::string(runtime) + "/bus").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The login session: its leader, and under it the graphical process.
    const std::string vars = "DISPLAY=:41 XAUTHORITY=/tmp/xauth_41 XDG_RUNTIME_DIR=" + std::string(runtime) +
                             " DBUS_SESSION_BUS_ADDRESS=" + bus_address + " XDG_SESSION_ID=" + session_id +
                             " XDG_VTNR=7 HOME=/nonexistent PATH=/usr/bin:/bin LD_PRELOAD=/tmp/no_such_preload.so";
    const pid_t leader = test_logind::spawn({"/bin/sh", "-c", "env -i " + vars + " /bin/sleep 60 & wait"}, true);
    ASSERT_GT(leader, 0);
    ASSERT_TRUE(test_logind::add_session(session_id, "seat0", 65534, "nobody",
                                         {{"Type", {"s", "x11"}}, {"State", {"s", "active"}}, {"Name", {"s", "nobody"}},
                                          {"Display", {"s", ":41"}}, {"IdleHint", {"b", "false"}},
                                          {"Leader", {"u", std::to_string(leader)}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const pid_t service = test_logind::spawn(
        {installed, "--gtest_filter=AgentActivation.DISABLED_ServiceSide", "--gtest_also_run_disabled_tests"}, false);
    ASSERT_GT(service, 0);
    EXPECT_EQ(test_logind::wait_exit(service), 0);

    // The agent ends when its service goes, and takes its lock file with it.
    for (pid_t p : {leader, session_bus}) {
        ::kill(-p, SIGKILL);
        test_logind::wait_exit(p);
    }
    std::error_code ec;
    fs::remove_all(runtime, ec);
    fs::remove_all("/run/systemd/sessions", ec);
    fs::remove_all("/run/systemd/users", ec);
    for (const std::string& f : {installed, std::string("/tmp/xauth_41"), std::string(report)}) ::unlink(f.c_str());
}

} // namespace
