// The daemon's fixed folders are private and empty while its tests run.

#include "tests/support/private_etc.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
}

// Runs first (file order within the program is not relied on: every test
// that writes a fixed folder cleans up after itself, and this one is also
// the last word in a program of its own tests).
TEST(Sandbox, FixedFoldersStartPrivateAndEmpty) {
    REQUIRE_PRIVATE_ETC();
    for (const char* dir : {"/run/systemd", "/run/user", "/usr/share/dbus-1/services", "/opt/kavu_daemon"})
        EXPECT_TRUE(entries(dir).empty()) << dir;
    // /tmp holds at most the working folder kept from the old /tmp.
    const std::string here = fs::current_path().string();
    for (const auto& e : entries("/tmp")) EXPECT_EQ(here.rfind(e + "/", 0), 0u) << e;
    struct stat st {};
    ASSERT_EQ(::stat("/tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat("/opt/kavu_daemon", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

} // namespace
