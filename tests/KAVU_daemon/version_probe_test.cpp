// The version probe: the answer of the agent entry, and the check against
// a stand-in installed executable in the sandbox's /opt/kavu_daemon. Both
// run in a fresh process of the test agent program, since the check ends
// its process.

#include "KAVU_daemon/version_probe.h"
#include "pelk/file.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

struct run_result {
    int code;  // -1 when it did not exit normally
    std::string out;
};

run_result run_agent_program(const std::vector<std::string>& args) {
    test_support::temp_dir dir;
    const std::string out = (dir / "out").string();
    std::vector<std::string> argv{AGENT_RUNNER};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::child_process child(argv, out);
    const int code = child.wait();
    return {code, pelk::read_file(out)};
}

TEST(VersionProbe, AgentEntryAnswersOnlyToItsTwoArguments) {
    struct entry {
        std::vector<std::string> args;
        bool answers;
    };
    const entry cases[] = {
        {{"--service-agent", "--proxy-version"}, true},
        {{"--service-agent", "--proxy-version", "third"}, true},
        {{"--proxy-version"}, false},
        {{"--proxy-version", "--service-agent"}, false},
        {{"--service-agent"}, false},
    };
    for (const auto& c : cases) {
        const run_result r = run_agent_program(c.args);
        EXPECT_EQ(r.code == 1, c.answers) << c.args.size() << " " << r.code;
        EXPECT_EQ(r.out, c.answers ? "version=305441708\n" : "") << c.args.size();
    }
    EXPECT_FALSE(daemon_impl::print_proxy_version({}));
}

TEST(VersionProbe, CheckKillsOnlyOnAnotherAnsweredVersion) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /opt/kavu_daemon";
    struct entry {
        const char* script;
        bool killed;
    };
    const entry cases[] = {
        {"echo version=305441708; exit 1", false},
        {"echo version=7; exit 1", true},
        {"printf 'x\\nversion=305441709\\n'; exit 1", true},
        {"echo version=7; exit 0", false},
        {"exit 1", false},
        {"echo unknown option; exit 2", false},
    };
    for (const auto& c : cases) {
        agent_fixture::install_daemon_script(c.script);
        const run_result r = run_agent_program({"probe"});
        if (c.killed) {
            EXPECT_EQ(r.code, -1) << c.script;
            EXPECT_NE(r.out.find("check: daemon changed on disk, version: 305441708 got: "), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.code, 0) << c.script;
            EXPECT_EQ(r.out.find("daemon changed on disk"), std::string::npos) << r.out;
        }
    }
    // The whole output, newline included, is in the line.
    agent_fixture::install_daemon_script("echo version=8; exit 1");
    EXPECT_NE(run_agent_program({"probe"}).out.find("got: version=8\n"), std::string::npos);
    agent_fixture::remove_daemon_script();
}

} // namespace
