// The daemon as its unit runs it: installed into /opt/kavu_daemon by the
// launcher's "--service-install", started there with "--service" as root,
// answering the command-line tool and the desktop plug-in's restart and
// admin chains, and stopped by SIGTERM. Each test runs in a sandbox of its
// own with its own test system bus and stand-in logind.

#include "KAVU_daemon/verify.h"
#include "flag/registry.h"
#include "pelk/base64.h"
#include "pelk/config.h"
#include "pelk/crypto_hash.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "plugins/common/module_dir.h"
#include "plugins/desktop/src/restart_resume.h"
#include "tests/KAVU_daemon/test_logind.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/private_etc.h"
#include "tests/support/rsa_signer.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace channel_test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new runtime_environment);

const std::string installed = "/opt/kavu_daemon/kavu_daemon";
const std::string service_log = "/opt/kavu_daemon/kavu_daemon.out";
const std::string command_socket = "/tmp/kavu_daemon.ipc";
const std::string agent_socket = "/tmp/kavu_daemon_hlp.ipc";
const std::string dbus_file = "/usr/share/dbus-1/services/com.kavu.daemon.service";
const std::string runtime_dir = "/opt/kavu_daemon/runtime";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The library's build date named, when it has the compiler's form ("Dec 14
// 2026"): the library and this test may be built on either side of midnight.
std::string with_build_date_named(const std::string& text) {
    static const std::regex date("Compiled date (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}");
    return std::regex_replace(text, date, "Compiled date (build date)");
}

bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

struct exit_result {
    int status = -1;  // the exit status, -1 when ended by a signal
    std::string err;
};

// Waits up to 60 s; a process still running then is killed (status -1).
exit_result wait_for(pid_t pid, const std::string& err_path) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err_path)};
}

// The launcher with the arguments, its stderr kept; the recording systemctl
// first on PATH.
class daemon_sandbox : public ::testing::Test {
public:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(bus.ready());
        ::chmod(dir.path().c_str(), 0755);
        const std::string systemctl = (dir / "systemctl").string();
        std::ofstream(systemctl) << "#!/bin/sh\necho \"$@\" >> " << (dir / "systemctl.record").string() << "\n";
        ::chmod(systemctl.c_str(), 0755);
        ::setenv("PATH", (dir.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
        ASSERT_EQ(run(KAVU_LAUNCHER, {"--service-install"}).status, 0);
        ASSERT_TRUE(fs::exists(installed));
        ASSERT_EQ(slurp((dir / "systemctl.record").string()),
                  "daemon-reload\nenable kavu_daemon\nstart kavu_daemon\n");
    }
    void TearDown() override {
        if (service > 0) {
            ::kill(service, SIGKILL);
            wait_for(service, "/dev/null");
        }
    }

    exit_result run(const std::string& program, const std::vector<std::string>& args) {
        const std::string err = (dir / "stderr").string();
        const pid_t pid = spawn(program, args, err);
        return wait_for(pid, err);
    }
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& err) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    // "--service" from the installed copy, as the unit starts it; waits until
    // both sockets accept.
    void start_service() {
        service_err = (dir / "service.err").string();
        service = spawn(installed, {"--service"}, service_err);
        ASSERT_TRUE(eventually([] { return accepts(command_socket) && accepts(agent_socket); }, 20000))
            << slurp(service_log);
    }
    exit_result stop_service() {
        ::kill(service, SIGTERM);
        const exit_result r = wait_for(service, service_err);
        service = -1;
        return r;
    }
    // A signed package whose "agent" command is continuous, trusted through
    // the root configuration's production key; returns the manifest's path.
    std::string make_package(const std::string& folder) {
        static auto* key = new test_support::rsa_signer(4096);
        pelk::set_config_string_ex(pelk::config_system, daemon_impl::production_key_setting,
                                   test_support::base64(key->key()), false);
        fs::create_directories(folder + "/bin");
        const std::string program = "#!/bin/sh\nsleep 30\n";
        std::ofstream(folder + "/bin/agent") << program;
        ::chmod((folder + "/bin/agent").c_str(), 0755);
        veskjson::element manifest;
        manifest.parse(R"({"files": [{"src": "bin/agent", "hash": ")" +
                       test_support::base64(test_support::sha512_of(program)) +
                       R"("}], "commands": {"agent": {"binary": "bin/agent", "options": {"continuous": "true"}},)"
                       R"( "once": {"binary": "bin/agent", "options": {"continuous": "false"}}}})");
        key->sign(manifest);
        package_text = manifest.to_javascript_string();
        std::ofstream(folder + "/kavu_daemon.json") << package_text;
        // The package id: the MD5 of the decoded signature, in hex.
        std::string signature = manifest.get_string_at("signature");
        xstd::base64::decode(signature);
        package_id = pelk::to_hex(pelk::md5(signature));
        return folder + "/kavu_daemon.json";
    }

    test_logind::bus bus{"kavu_launch_bus"};
    test_support::temp_dir dir;
    pid_t service = -1;
    std::string service_err;
    std::string package_text, package_id;
};

TEST_F(daemon_sandbox, service_answers_the_tool_and_stops_through_its_shutdown_states) {
    const std::string package = make_package((dir / "pkg").string());
    start_service();
    struct stat st {};
    ASSERT_EQ(::stat(command_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(fs::exists(dbus_file));

    const std::string out = (dir / "out").string();
    struct tool_case {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<tool_case> cases{
        {{"--output", out, "--package-check", package}, "0\n" + package_id},
        {{"--output", out, "--package-install", package}, "1\n" + package_id},
        {{"--output", out, "--package-check", package}, "1\n" + package_id},
        // The service's own flags are the store's listed defaults.
        {{"--output", out, "--daemon-info"},
         "1\n1\n" + runtime_dir + "\nCompiled date (build date)\n1,2,3,4,5"},
        // No seat in the sandbox, and no display manager's settings.
        {{"--output", out, "--check-issues"}, "0\nmissing /run/systemd/seats/seat0\nunknown display server"},
        // The walk ends at the start: the output stays as "--output" made it.
        {{"--output", out, "--instance-start", "one", package_id, "once", "a=1&b=2", "--daemon-info"}, ""},
    };
    for (const auto& c : cases) {
        const exit_result r = run(KAVU_LAUNCHER, c.args);
        EXPECT_EQ(r.status, 0) << c.args[2] << "\n" << r.err;
        EXPECT_EQ(with_build_date_named(slurp(out)), c.output) << c.args[2];
    }
    EXPECT_TRUE(fs::is_directory("/opt/kavu_daemon/packages/" + package_id));
    // With a seat and a display manager that keeps X11 nothing is amiss.
    fs::create_directories("/run/systemd/seats");
    std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=c1\n";
    fs::create_directories("/etc/gdm3");
    std::ofstream("/etc/gdm3/daemon.conf") << "[daemon]\nWaylandEnable=false\n";
    EXPECT_EQ(run(KAVU_LAUNCHER, {"--output", out, "--check-issues"}).status, 0);
    EXPECT_EQ(slurp(out), "1\n");

    const exit_result r = stop_service();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = slurp(service_log);
    EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos) << log;
    const size_t six = log.find("switching from 4 to 6");
    ASSERT_NE(six, std::string::npos) << log;
    EXPECT_NE(log.find("switching from 6 to 7", six), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dbus_file));
}

TEST_F(daemon_sandbox, second_generation_off_ends_with_1542_untouched) {
    // The system flag store the service reads, as the flag tool writes it.
    ASSERT_TRUE(pelk::set_config_string_ex(
        pelk::config_system,
        "Vesk Raruz\\flags/" + flag::normalize_name("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2"), "false",
        false));
    // The launcher cannot give 1542 as a status: 255 and the code in full.
    const exit_result r = run(installed, {"--service"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("exit code: 1542"), std::string::npos) << r.err;
    EXPECT_NE(slurp(service_log).find("service: v2 not enabled"), std::string::npos);
    EXPECT_EQ(slurp(service_log).find("switching"), std::string::npos);
    EXPECT_FALSE(fs::exists(command_socket));
    EXPECT_FALSE(fs::exists(dbus_file));
    // The agent's 1581 alike.
    const exit_result agent = run(installed, {"--service-agent"});
    EXPECT_EQ(agent.status, 255);
    EXPECT_NE(agent.err.find("exit code: 1581"), std::string::npos) << agent.err;
}

TEST_F(daemon_sandbox, plugin_restart_chain_and_admin_mode_reach_their_enabled_outcomes) {
    const std::string package = make_package((dir / "pkg").string());
    // Admin mode installs the package beside the plug-in library: here the
    // test program's own folder.
    const std::string beside = pelk::get_module_dir() + "/kavu_daemon.json";
    std::ofstream(beside) << package_text;
    // The build folder outlives the sandbox: the file goes however the test ends.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> remove_beside(
        &beside, [](const std::string* path) { ::unlink(path->c_str()); });
    start_service();
    desktop::install_restart_services();

    connection c(5);
    c.session.on_package_path = [&](std::string& path) {
        path = package;
        return 0;
    };
    std::vector<std::string> keys;
    std::mutex keys_mutex;
    c.session.on_agent_args = [&](const std::string& key, veskjson::element& args) {
        std::lock_guard l(keys_mutex);
        keys.push_back(key);
        if (key.empty()) return 1;
        args.parse(R"({"id":"resume1","command":"agent","opts":{"host":"h1"}})");
        return 0;
    };
    desktop::enable_restart(c.desktop());
    ASSERT_TRUE(eventually([] { return logged("desktop: monitoring restart_enabled in root"); }, 30000))
        << slurp(service_log);
    EXPECT_TRUE(logged("desktop: restart&resume started"));
    {
        std::lock_guard l(keys_mutex);
        EXPECT_EQ(keys, (std::vector<std::string>{"", runtime_dir}));
    }
    EXPECT_TRUE(fs::is_directory("/opt/kavu_daemon/packages/" + package_id));
    // The named instance's record, kept for the session's resumption.
    EXPECT_TRUE(fs::exists("/opt/kavu_daemon/sessions/vesk_agent_resume1.dat"));
    bool announced = false;
    for (const auto& bytes : c.session.forwarded()) {
        netbuf p = test_support::stand_in_session::peer_command(bytes);
        std::string name, what;
        bool flag = false;
        try {
            pelk::netbuf_pop_string(p, name);
            pelk::netbuf_pop_string(p, what);
            pelk::netbuf_pop_bool(p, flag);
        } catch (...) {
            continue;
        }
        announced = announced || (name == "handles" && what == "restart_active" && flag);
    }
    EXPECT_TRUE(announced);

    // Admin mode with a stream running: the service is there, the package
    // beside the library is installed, and the stream is restarted.
    auto runner = pelk::make_refc<recording_runner>();
    c.desktop().add_runner(3, pelk::refc_obj<desktop::sink>(runner));
    c.desktop().set_stream_runner_id(3);
    netbuf credentials;
    desktop::services().admin_mode(c.desktop(), credentials);
    ASSERT_TRUE(eventually([] { return logged("desktop: signaling restart ..."); }, 30000)) << slurp(service_log);
    EXPECT_FALSE(logged("desktop: enabling admin mode failed"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(runner->mutex);
        return runner->closes == 1;
    }));
    c.close();
    EXPECT_EQ(stop_service().status, 0);
}

} // namespace
} // namespace channel_test
