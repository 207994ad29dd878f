// The daemon's fixed folders are private and empty while its tests run, and
// the tests leave nothing in them.

#include "tests/support/private_etc.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// What the tests may find or leave there: nothing, but in /tmp the working
// folder kept from the old /tmp and, while the program runs, its shared
// stand-in bus (stopped before the end-of-run check).
void expect_empty_folders(const std::string& running = "") {
    for (const char* dir : {"/run/systemd", "/run/user", "/usr/share/dbus-1/services", "/opt/kavu_daemon"})
        EXPECT_TRUE(fs::is_empty(dir)) << dir;
    const std::string here = fs::current_path().string();
    for (const auto& e : fs::directory_iterator("/tmp"))
        if (e.path() != running) {
            EXPECT_EQ(here.rfind(e.path().string() + "/", 0), 0u) << e.path();
        }
}

class left_behind final : public ::testing::Environment {
public:
    void TearDown() override {
        if (std::getenv("REMOTE_PRIVATE_ETC")) expect_empty_folders();
    }
};

const auto* const check_at_end = ::testing::AddGlobalTestEnvironment(new left_behind);

TEST(Sandbox, FixedFoldersArePrivateAndEmpty) {
    REQUIRE_PRIVATE_ETC();
    (void)check_at_end;
    expect_empty_folders("/tmp/kavu_test_bus");
    struct stat st {};
    ASSERT_EQ(::stat("/tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat("/opt/kavu_daemon", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

} // namespace
