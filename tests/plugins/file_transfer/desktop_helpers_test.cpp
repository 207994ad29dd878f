// The desktop directory and opening a path, with the desktop commands stood
// in by scripts first on PATH that record how they were called.

#include "flag/item.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "tests/support/fake_commands.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

const char* const localized = "2024-08-21 LIB-1480 desktop dir localization linux";

class desktop_helpers : public ::testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME");
        setenv("HOME", home.path().c_str(), 1);
        // What an earlier test looked up is not this one's.
        ft::forget_desktop_dir();
    }
    void TearDown() override {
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
    EXPECT_EQ(ft::desktop_directory(), "/srv/Bureau");
    EXPECT_EQ(calls(), "DESKTOP\n");
    // Kept for a while: a renamed desktop is seen once it is forgotten (a
    // change of the user's session).
    stand_in("xdg-user-dir", "");
    EXPECT_EQ(ft::desktop_directory(), "/srv/Bureau");
    EXPECT_EQ(calls(), "DESKTOP\n");
    ft::forget_desktop_dir();
    EXPECT_EQ(ft::desktop_directory(), fallback);

    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = tmpdir ? tmpdir : "";
    unsetenv("HOME");
    unsetenv("TMPDIR");
    EXPECT_EQ(ft::desktop_directory_or_empty(), "");
    if (tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    EXPECT_EQ(ft::filesystem_roots(), std::set<std::string>{"/"});
}

TEST_F(desktop_helpers, open_hands_the_path_to_the_desktop_handler) {
    stand_in("xdg-open", "");
    ft::xdg_open("/srv/a file;rm");
    // Detached: wait for the handler to have run.
    for (int i = 0; i < 500 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls(), "/srv/a file;rm\n");
}

} // namespace
