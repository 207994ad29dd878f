// The desktop directory and opening a path, with the desktop commands stood
// in by scripts first on PATH that record how they were called.

#include "flag/item.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_commands.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

const char* const localized = "2024-08-21 LIB-1480 desktop dir localization linux";

class desktop_helpers : public ::testing::Test {
protected:
    // A lookup still running (an earlier test's, or one that follows a
    // forget) reads the environment: none runs while it is changed.
    void SetUp() override {
        ft::detail::wait_for_desktop_lookup();
        saved_home_ = std::getenv("HOME");
        setenv("HOME", home.path().c_str(), 1);
        // What an earlier test looked up is not this one's.
        ft::forget_desktop_dir();
    }
    void TearDown() override {
        ft::detail::wait_for_desktop_lookup();
        setenv("HOME", saved_home_.c_str(), 1);
        flag::testing::unpin(localized);
        ft::forget_desktop_dir();
    }
    void stand_in(const std::string& name, const std::string& output) { commands.add(name, output); }
    std::string calls() const { return commands.calls(); }

    test_support::fake_commands commands;
    test_support::temp_dir home;

private:
    std::string saved_home_;
};

TEST_F(desktop_helpers, the_localized_directory_only_with_the_flag) {
    stand_in("xdg-user-dir", "/srv/Bureau\n");
    const std::string fallback = home.path().string() + "/Desktop";
    EXPECT_EQ(ft::desktop_directory(), fallback);
    EXPECT_EQ(calls(), "");  // flag off: no command at all

    flag::testing::pin(localized, true);
    // Looked up on a thread of its own: the answer comes once it is in.
    EXPECT_TRUE(test_support::eventually([] { return ft::desktop_directory() == "/srv/Bureau"; }));
    EXPECT_EQ(calls(), "DESKTOP\n");
    // Kept for a while: a renamed desktop is seen once it is forgotten (a
    // change of the user's session); till the new answer is in, the folder
    // under home, not the answer that may be another user's.
    stand_in("xdg-user-dir", "");
    EXPECT_EQ(ft::desktop_directory(), "/srv/Bureau");
    EXPECT_EQ(calls(), "DESKTOP\n");
    ft::forget_desktop_dir();
    EXPECT_EQ(ft::desktop_directory(), fallback);
    ft::detail::wait_for_desktop_lookup();
    EXPECT_EQ(calls(), "DESKTOP\nDESKTOP\n");
    EXPECT_EQ(ft::desktop_directory(), fallback);

    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = tmpdir ? tmpdir : "";
    unsetenv("HOME");
    unsetenv("TMPDIR");
    EXPECT_EQ(ft::desktop_directory_or_empty(), "");
    if (tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    EXPECT_EQ(ft::filesystem_roots(), std::set<std::string>{"/"});
}

// This process's descriptors and what each is.
std::set<std::string> open_descriptors() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (target.string().rfind("/proc/", 0) != 0)  // the listing's own
            out.insert(e.path().filename().string() + " " + target.string());
    }
    return out;
}

// Gone (reaped), or with zombie true a zombie nobody here can reap.
bool ended(pid_t pid, bool zombie) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return zombie && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A desktop lookup that never answers: every caller has the folder under
// home at once, as when the program is missing, and the program, with what
// it started, is ended and reaped, its pipe closed.
TEST_F(desktop_helpers, a_lookup_that_hangs_is_ended_and_never_waited_for) {
    const std::string started = home.path().string() + "/started";
    const std::string script = home.path().string() + "/bin/xdg-user-dir";
    std::filesystem::create_directories(home.path() / "bin");
    std::ofstream(script) << "#!/bin/sh\nsleep 1000 &\necho $$ $! > '" << started << "'\nwait\n";
    ::chmod(script.c_str(), 0755);
    const std::string saved_path = std::getenv("PATH");
    setenv("PATH", (home.path().string() + "/bin:" + saved_path).c_str(), 1);
    flag::testing::pin(localized, true);
    const std::set<std::string> descriptors = open_descriptors();
    const std::string fallback = home.path().string() + "/Desktop";
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ft::desktop_directory(), fallback);
    // Twenty answers without waiting for the program (which runs by then).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    ASSERT_TRUE(test_support::eventually([&] { return test_support::file_bytes(started).find('\n') != std::string::npos; }));
    pid_t shell = 0, sleeper = 0;
    std::istringstream(test_support::file_bytes(started)) >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // Past the deadline: both gone, the shell reaped here, no pipe left.
    EXPECT_TRUE(test_support::eventually([&] { return ended(shell, false) && ended(sleeper, true); }));
    // None opened since is left (a lookup of an earlier test may end too).
    EXPECT_TRUE(test_support::eventually([&] {
        const auto now = open_descriptors();
        return std::includes(descriptors.begin(), descriptors.end(), now.begin(), now.end());
    }));
    EXPECT_EQ(ft::desktop_directory(), fallback);
    ft::detail::wait_for_desktop_lookup();
    setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(desktop_helpers, open_hands_the_path_to_the_desktop_handler) {
    stand_in("xdg-open", "");
    ft::xdg_open("/srv/a file;rm");
    // Detached: wait for the handler to have run.
    for (int i = 0; i < 500 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls(), "/srv/a file;rm\n");
}

} // namespace
