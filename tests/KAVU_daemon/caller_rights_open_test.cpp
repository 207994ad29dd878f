// Opens with a caller's rights and the process's dumpable flag: cleared by
// the kernel while a helper thread runs with the caller's ids, so that no
// process of the caller can reach the service's memory through it, and back
// to what the service set once no helper is left.

#include "KAVU_daemon/regular_file.h"
#include "tests/support/forked.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

const daemon_impl::fs_rights caller{nobody, nobody, {}};

class CallerRightsOpen : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        std::ofstream(file()) << "bytes";
        ::chmod(file().c_str(), 0644);
        ::chmod(dir_.path().c_str(), 0755);
    }
    void TearDown() override { daemon_impl::detail::set_caller_rights_hook(nullptr); }

    std::string file() const { return (dir_.path() / "f").string(); }

    bool open_as_caller() const {
        struct stat st {};
        daemon_impl::open_failure why = daemon_impl::open_failure::none;
        return static_cast<bool>(daemon_impl::open_regular_as(caller, file(), 100, st, why));
    }

    test_support::temp_dir dir_;
};

TEST_F(CallerRightsOpen, TheFlagTheServiceSetComesBackAfterTheOpen) {
    for (const int set : {1, 0}) {
        ASSERT_EQ(::prctl(PR_SET_DUMPABLE, set, 0, 0, 0), 0);
        EXPECT_TRUE(open_as_caller()) << set;
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), set);
    }
}

// Holds the first helper thread with the caller's ids until released.
struct held_helper {
    static std::promise<pid_t>& entered() {
        static std::promise<pid_t> p;
        return p;
    }
    static std::promise<void>& release() {
        static std::promise<void> p;
        return p;
    }
    static void hook() {
        static std::atomic<bool> once{false};
        if (once.exchange(true)) return;
        entered().set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        (void)release().get_future().wait_for(std::chrono::seconds(60));
    }
};

TEST_F(CallerRightsOpen, NoProcessOfTheCallerReachesAHelperWhileOneRuns) {
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    daemon_impl::detail::set_caller_rights_hook(&held_helper::hook);
    auto first = std::async(std::launch::async, [this] { return open_as_caller(); });
    auto tid = held_helper::entered().get_future();
    ASSERT_EQ(tid.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string memory = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid.get()) + "/mem";
    // The caller's process tries the held thread's memory (which is the
    // whole service's), before and after another open has come and gone.
    const auto reaches = [&] {
        return test_support::run_forked([&] {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 3;
            const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 ? 1 : 0;
        });
    };
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_TRUE(test_support::exited_with(reaches(), 0));
    EXPECT_TRUE(open_as_caller());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_TRUE(test_support::exited_with(reaches(), 0));
    held_helper::release().set_value();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

} // namespace
