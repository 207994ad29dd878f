// The version probe: the answer of the agent entry, and the check against
// a stand-in installed executable in the sandbox's /opt/kavu_daemon. Checks
// that may end their process run in a fresh process of the test agent
// program; the kept answer is checked in this one.

#include "KAVU_daemon/version_probe.h"
#include "pelk/file.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <thread>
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

// Random replacements of the installed daemon and checks, some by several
// threads at once and some by callers that stop waiting at once, against a
// model: a run starts exactly when the file checked is not the one the last
// run was for, and every start is the installed file's.
TEST(VersionProbe, OneRunPerInstalledFileAgainstAModel) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /opt/kavu_daemon";
    using agent_fixture::counted_probe;
    const std::string path = "/opt/kavu_daemon/kavu_daemon";
    for (const unsigned seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        const counted_probe probe;
        std::mt19937 rng(seed);
        const auto pick = [&](int below) { return static_cast<int>(rng() % static_cast<unsigned>(below)); };
        int generation = 0;     // of the installed file, counted up with each
        bool installed = false;  // whether there is one
        int probed = -1;         // the generation the last run was for
        std::vector<std::string> expected;
        std::string padding;  // a comment line that sets the file's size
        const auto tag = [&] {
            char t[8];
            std::snprintf(t, sizeof t, "g%04d", generation);
            return std::string(t);
        };
        // Writes the file in place with a new generation, its modification
        // time then set to mtime.
        const auto rewrite = [&](const timespec& mtime) {
            ++generation;
            const std::string text = counted_probe::script(tag(), padding);
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            const timespec times[2] = {{0, UTIME_OMIT}, mtime};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        };
        // What a check finds: a run when the file is not the one last probed.
        const auto expect_check = [&] {
            if (!installed || generation == probed) return false;
            expected.push_back(tag());
            probed = generation;
            return true;
        };
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(step);
            struct stat st {};
            const bool present = ::stat(path.c_str(), &st) == 0;
            int op = pick(8);
            if (!present && (op == 1 || op == 2)) op = 0;
            if (op == 0) {  // a new file
                ++generation;
                installed = true;
                padding = "#" + std::string(static_cast<size_t>(pick(8)), 'x') + "\n";
                counted_probe::install(tag(), padding);
            } else if (op == 1) {  // same inode and size, later time
                rewrite({st.st_mtim.tv_sec + 1 + pick(3), pick(1000000000)});
            } else if (op == 2) {  // same inode and time, other size
                padding.insert(0, static_cast<size_t>(1 + pick(4)), '#');
                rewrite(st.st_mtim);
            } else if (op == 3) {  // nothing installed
                agent_fixture::remove_daemon_script();
                installed = false;
            } else if (op <= 5) {  // checks at once
                expect_check();
                std::vector<std::thread> callers;
                std::atomic<int> passed{0};
                for (int i = 1 + pick(4); i > 0; --i)
                    callers.emplace_back([&] { passed += daemon_impl::check_proxy_version([] { return true; }); });
                const size_t count = callers.size();
                for (auto& t : callers) t.join();
                EXPECT_EQ(passed.load(), static_cast<int>(count));
            } else {  // a caller that stops waiting at once
                const bool runs = expect_check();
                EXPECT_EQ(daemon_impl::check_proxy_version([] { return false; }), !runs);
                if (runs) {
                    // The run goes on; the next caller takes its answer.
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (probe.runs() < expected.size() && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    EXPECT_TRUE(daemon_impl::check_proxy_version([] { return true; }));
                }
            }
            ASSERT_EQ(probe.tags(), expected);
        }
    }
}

} // namespace
