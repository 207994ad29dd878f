// The desktop directory and opening a path, with the desktop commands stood
// in by scripts first on PATH that record how they were called.

#include "flag/item.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

const char* const localized = "2024-08-21 LIB-1480 desktop dir localization linux";

class desktop_helpers : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH");
        saved_home_ = std::getenv("HOME");
        setenv("PATH", (bin.path().string() + ":" + saved_path_).c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        setenv("HOME", saved_home_.c_str(), 1);
        flag::testing::unpin(localized);
    }
    // A command that appends its arguments to calls and prints output.
    void stand_in(const std::string& name, const std::string& output) {
        const std::string script = bin.path().string() + "/" + name;
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls_file() << "'\nprintf '%s' '" << output
                              << "'\n";
        chmod(script.c_str(), 0755);
    }
    std::string calls_file() const { return bin.path().string() + "/calls"; }
    std::string calls() const {
        std::ifstream in(calls_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    test_support::temp_dir bin, home;

private:
    std::string saved_path_, saved_home_;
};

TEST_F(desktop_helpers, the_localized_directory_only_with_the_flag) {
    stand_in("xdg-user-dir", "/srv/Bureau\n");
    const std::string fallback = home.path().string() + "/Desktop";
    EXPECT_EQ(ft::desktop_directory(), fallback);
    EXPECT_EQ(calls(), "");  // flag off: no command at all

    flag::testing::pin(localized, true);
    EXPECT_EQ(ft::desktop_directory(), "/srv/Bureau");
    EXPECT_EQ(calls(), "DESKTOP\n");
    stand_in("xdg-user-dir", "");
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
