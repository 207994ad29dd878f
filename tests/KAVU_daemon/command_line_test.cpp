// The daemon's command-line tool, in process against a recording service
// and through the launcher as a separate process.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/command_line.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using daemon_tool::daemon_main;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "abc" in Base64; the id is the MD5 of "abc".
constexpr const char* manifest_text = R"({"files":["a"],"commands":{"run":{}},"signature":"YWJj"})";
constexpr const char* manifest_id = "900150983cd24fb0d6963f7d28e17f72";

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // set_ifc routes the tool's client calls to the recording fake service; TearDown clears
        // it.
        daemon_client::detail::set_ifc(&service);
        std::ofstream(dir / "pkg.json") << manifest_text;
    }
    void TearDown() override { daemon_client::detail::set_ifc(nullptr); }
    std::string path(const char* name) const { return (dir / name).string(); }

    daemon_test::fake_service service;
    test_support::temp_dir dir;
    test_support::log_capture log;
};

TEST(CmdlineSplit, DropsLauncherAndKeepsCutArgument) {
    using v = std::vector<std::string>;
    // The first NUL-separated item, the launcher's name, is dropped. A trailing NUL ends the last
    // argument, an empty item in the middle is kept, and an unterminated last item is kept as it
    // is.
    EXPECT_EQ(daemon_tool::split_cmdline(std::string_view("kavu\0--a\0b\0", 11)), (v{"--a", "b"}));
    EXPECT_EQ(daemon_tool::split_cmdline(std::string_view("kavu\0--a\0\0x\0", 12)), (v{"--a", "", "x"}));
    EXPECT_EQ(daemon_tool::split_cmdline(std::string_view("kavu\0--cu", 9)), (v{"--cu"}));
    // With no separator at all, only the launcher's name is present, so the result is empty.
    EXPECT_EQ(daemon_tool::split_cmdline("kavu"), v{});
    EXPECT_EQ(daemon_tool::split_cmdline(""), v{});
}

TEST_F(CommandLine, OutputHoldsLastCommandOnly) {
    const std::string out = path("out");
    // A check writes "1\n" for installed, then the manifest id.
    EXPECT_EQ(daemon_main({"--output", out, "--package-check", path("pkg.json")}), 0);
    EXPECT_EQ(slurp(out), std::string("1\n") + manifest_id);
    // Both commands run (recorded shows the second check and the version request), but the file
    // holds only the output of --daemon-info, the last command.
    EXPECT_EQ(daemon_main({"--output", out, "--package-check", path("pkg.json"), "--daemon-info"}), 0);
    EXPECT_EQ(slurp(out), "1\n1\n/opt/kavu_daemon/runtime\nCompiled date test\n1,2,3,4,5");
    EXPECT_EQ(service.recorded(),
              (std::vector<std::string>{"check " + std::string(manifest_id), "check " + std::string(manifest_id),
                                        "version"}));
    // One installed log line is written per check, across the two runs.
    EXPECT_EQ(log.count("package: " + std::string(manifest_id) + " installed: 1"), 2U);
}

TEST_F(CommandLine, PackageInstallAndNotInstalledCheck) {
    const std::string out = path("out");
    service.installed = false;
    EXPECT_EQ(daemon_main({"--output", out, "--package-check", path("pkg.json")}), 0);
    EXPECT_EQ(slurp(out), std::string("0\n") + manifest_id);
    EXPECT_EQ(daemon_main({"--output", out, "--package-install", path("pkg.json")}), 0);
    // An install writes "1\n" followed by the id the service returned.
    EXPECT_EQ(slurp(out), "1\n0123abcd");
    EXPECT_EQ(log.count("package id: 0123abcd"), 1U);
    // Verification alone never reaches the service and writes no output.
    EXPECT_EQ(daemon_main({"--output", out, "--package-verify", path("pkg.json")}), 0);
    EXPECT_EQ(slurp(out), "");
    EXPECT_EQ(log.count("looks ok"), 1U);
    // Only the check and the install reached the service; the verify added no request.
    EXPECT_EQ(service.recorded().size(), 2U);
}

TEST_F(CommandLine, InstanceStartEndsTheWalk) {
    const std::string out = path("out");
    // --instance-start takes four values and ends the walk. The --daemon-info after it is never
    // run, and no output file is written.
    EXPECT_EQ(daemon_main({"--output", out, "--instance-start", "i1", "p1", "c1", "a=1&b=two", "--daemon-info"}), 0);
    EXPECT_EQ(service.recorded(), std::vector<std::string>{"start i1 p1 c1"});
    EXPECT_EQ(service.params(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
    EXPECT_EQ(slurp(out), "");
    // The start logs the code 7 and the answer string it got from the service.
    EXPECT_EQ(log.count("agent start finished with exit code: 7 agnt file: started"), 1U);
    EXPECT_EQ(daemon_main({"--instance-delete", "i1"}), 0);
    EXPECT_EQ(service.recorded().back(), "delete i1");
}

TEST_F(CommandLine, ErrorsEndWith186) {
    struct error_case {
        std::vector<std::string> args;
        std::string logged;
    };
    // The cases are no arguments, install with no path, start with no parameter string, a
    // non-numeric sleep, an option the tool does not take, a role name used as a tool option, and
    // a missing manifest.
    const std::vector<error_case> cases = {
        {{}, "exception: :Error in 'main'"},
        {{"--package-install"}, "exception: :Error in 'cmdline_inc'"},
        {{"--instance-start", "i", "p", "c"}, "exception: :Error in 'cmdline_inc'"},
        {{"--sleep", "soon"}, "exception: invalid timeout (line:"},
        {{"--instance-options"}, "exception: unknown command line argument (line:"},
        {{"--daemon-info", "--service"}, "exception: unknown command line argument (line:"},
        {{"--package-check", path("missing.json")}, "exception: "},
    };
    for (const auto& c : cases) {
        // take() empties the captured log, so each count covers one case only.
        log.take();
        EXPECT_EQ(daemon_main(c.args), daemon_tool::exit_error) << c.logged;
        EXPECT_EQ(log.count(c.logged), 1U) << c.logged;
    }
    // The usage text goes out line by line, with the option the tool does not take.
    log.take();
    daemon_main({});
    EXPECT_EQ(log.count(" --instance-options"), 1U);
    EXPECT_EQ(log.count("  returns possible issues found with running the kavu_daemon"), 1U);
    EXPECT_EQ(log.count("Build : "), 1U);
    // A service error ends the tool the same way.
    service.queued_answers = 1;
    EXPECT_EQ(daemon_main({"--package-install", path("pkg.json")}), daemon_tool::exit_error);
}

TEST_F(CommandLine, SleepWaitsThenGoesOn) {
    const auto start = std::chrono::steady_clock::now();
    // The sleep runs first, then --daemon-info sends the only request.
    EXPECT_EQ(daemon_main({"--sleep", "1", "--daemon-info"}), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(service.recorded(), std::vector<std::string>{"version"});
}

TEST_F(CommandLine, PasswordNeverLogged) {
    // "--service-check" against a compatible service installs nothing.
    EXPECT_EQ(daemon_main({"--password", "s3cret-pw", "--service-check", "--service-install"}), 0);
    EXPECT_EQ(service.recorded(), std::vector<std::string>{"version"});
    // The password is passed on the command line but appears nowhere in the log.
    EXPECT_EQ(log.count("s3cret-pw"), 0U);
}

TEST_F(CommandLine, SudoNeedsRealAndEffectiveRoot) {
    REQUIRE_PRIVATE_ETC();
    const int status = test_support::run_forked([] {
        // The real uid becomes 1000 and the effective uid stays 0. --sudo refuses this and logs
        // the two ids in that order, real first.
        if (::setreuid(1000, 0) != 0) return 98;
        test_support::log_capture child_log;
        const int rc = daemon_main({"--sudo", "--daemon-info"});
        return rc == daemon_tool::exit_not_admin && child_log.count("not admin: 1000,0") == 1 ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // In the parent both ids are root, so the same command succeeds and sends one version request.
    EXPECT_EQ(daemon_main({"--sudo", "--daemon-info"}), 0);
    EXPECT_EQ(service.recorded(), std::vector<std::string>{"version"});
}

// The launcher runs the library's entry as its own process.
struct launched {
    int code;
    std::string err;
};

launched run_launcher(const std::string& args, const test_support::temp_dir& dir) {
    const std::string err = (dir / "stderr").string();
    // Runs the launcher through the shell with stderr sent to a file. A run that does not exit
    // normally gives code -1.
    const int status = std::system((std::string(KAVU_LAUNCHER) + " " + args + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err)};
}

TEST(Launcher, RolesAndToolThroughProcessEntry) {
    REQUIRE_PRIVATE_ETC();
    daemon_test::fake_service service;
    daemon_test::test_endpoint endpoint(&service);
    test_support::temp_dir dir;
    const std::string out = (dir / "out").string();

    // The launcher is a separate process, so it reaches the fake service through the real endpoint
    // served by test_endpoint rather than through set_ifc.
    const launched info = run_launcher("--output " + out + " --daemon-info", dir);
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(slurp(out), "1\n1\n/opt/kavu_daemon/runtime\nCompiled date test\n1,2,3,4,5");
    EXPECT_NE(info.err.find("version: 1 info: Compiled date test"), std::string::npos) << info.err;
    // The tool's log goes to the fixed file of the caller's uid.
    EXPECT_NE(slurp("/tmp/kavu_daemon_0.out").find("done 0"), std::string::npos);

    const launched usage = run_launcher("", dir);
    // With no arguments the launcher prints its usage to stderr and exits 186.
    EXPECT_EQ(usage.code, 186);
    EXPECT_NE(usage.err.find("Usage"), std::string::npos);
    // Only the first argument picks a role.
    EXPECT_EQ(run_launcher("--daemon-info --service", dir).code, 186);
    EXPECT_EQ(run_launcher("--instance-flags --service-agent", dir).code, 186);
    ::unlink("/tmp/kavu_daemon_0.out");
}

// Any user can create the tool's fixed log name first: root's tool then logs
// nowhere rather than into what the name leads to.
TEST(Launcher, PlantedLogFileIsLeftAlone) {
    REQUIRE_PRIVATE_ETC();
    test_support::temp_dir dir;
    const std::string log_name = "/tmp/kavu_daemon_0.out";
    const std::string target = (dir / "victim").string();
    // Three plants at the log name: a symlink to the target, a hard link to it, and a file owned
    // by nobody. The target is written before each plant so that both links have something to
    // point at.
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), log_name.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(::link(target.c_str(), log_name.c_str()), 0); }},
        {"other owner",
         [&] {
             std::ofstream(log_name) << "theirs";
             ASSERT_EQ(::chown(log_name.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& [what, plant] : plants) {
        std::ofstream(target) << "theirs";
        plant();
        // The tool still exits 0, and neither the target nor the planted name changes.
        EXPECT_EQ(run_launcher("--sleep 0", dir).code, 0) << what;
        EXPECT_EQ(slurp(target), "theirs") << what;
        EXPECT_EQ(slurp(log_name), "theirs") << what;
        ::unlink(log_name.c_str());
    }
}

} // namespace
