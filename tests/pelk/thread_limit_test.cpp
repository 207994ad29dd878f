#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Threads the user has now: the process limit counts them all.
int tasks_of(uid_t uid) {
    namespace fs = std::filesystem;
    int n = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::error_code tec;
        for (const auto& task : fs::directory_iterator(proc.path() / "task", tec)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) != 0) continue;
                n += std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
                break;
            }
        }
    }
    return n;
}

int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A user's program at its process limit: thread starts fail while workers
// churn, and the failures' reports try to start the log's writer. Each run
// must end, its poster never standing still. A few short runs here;
// REMOTE_LIMIT_RUNS and REMOTE_LIMIT_SECONDS (20 and 15) by hand.
TEST(thread_limit, a_pool_churning_at_the_process_limit_never_hangs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const int runs = env_or("REMOTE_LIMIT_RUNS", 3), seconds = env_or("REMOTE_LIMIT_SECONDS", 3);
    const std::string duration = std::to_string(seconds);
    // The build folder may lie where the other user cannot reach: the probe
    // runs from a copy in a folder of its own under /tmp.
    test_support::temp_dir dir(std::filesystem::path("/tmp"));
    const std::string probe = (dir / "thread_limit_probe").string();
    std::filesystem::copy_file(THREAD_LIMIT_PROBE, probe);
    using std::filesystem::perms;
    const perms everyone_runs = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                perms::others_exec;
    std::filesystem::permissions(dir.path(), everyone_runs);
    std::filesystem::permissions(probe, everyone_runs);
    int ended = 0;
    for (int run = 0; run < runs; ++run) {
        // Room for the probe's first threads and a churn of about 20 workers.
        const rlim_t limit = static_cast<rlim_t>(tasks_of(nobody->pw_uid) + 24);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit lim{limit, limit};
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0 || ::setrlimit(RLIMIT_NPROC, &lim) != 0)
                ::_exit(10);
            ::alarm(static_cast<unsigned>(seconds + 60));  // a hang the probe's watch misses
            // Failed starts are reported line by line; the exit status tells.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, 2) < 0) ::_exit(12);
            ::execl(probe.c_str(), probe.c_str(), duration.c_str(), static_cast<char*>(nullptr));
            ::_exit(11);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": status " << status;
        ended += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(ended, runs);
}

} // namespace
