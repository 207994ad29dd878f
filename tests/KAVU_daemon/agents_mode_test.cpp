// Agents mode on the service side (the session bus's service file, the
// acceptor's stop) and the agent's lock file rules.

#include "KAVU_daemon/agents_mode.h"
#include "KAVU_daemon/os_linux.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "tests/KAVU_daemon/test_logind.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::error_text;

TEST(AgentsMode, ServiceFileFromInitAcceptToStop) {
    REQUIRE_PRIVATE_ETC();
    ASSERT_TRUE(test_logind::shared().ready());
    const std::string name = daemon_impl::agent_dbus_name();
    const std::string path = "/usr/share/dbus-1/services/" + name + ".service";
    EXPECT_EQ(name, "com.kavu.daemon");
    daemon_impl::os_sys_agents_impl agents;
    EXPECT_EQ(error_text([&] { agents.stop(); }), ":Error in 'get'");
    test_support::log_capture logs;
    agents.init_accept();
    EXPECT_EQ(pelk::read_file(path), "[D-BUS Service]\nName=com.kavu.daemon\nExec='" + pelk::get_exe_path() +
                                         "' --service-agent\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(logs.count("agent: installing dbus agent: " + path + " oname: " + name), 1u);

    // The accept loop never ran, so the acceptor's stop waits its full 3 s;
    // the file is gone before that.
    const auto before = std::chrono::steady_clock::now();
    agents.stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2900));
    EXPECT_FALSE(pelk::file_exists(path));
    EXPECT_EQ(error_text([&] { agents.stop(); }), ":Error in 'get'");
}

TEST(AgentsMode, FailedServiceFileOnlyLogged) {
    REQUIRE_PRIVATE_ETC();
    ASSERT_TRUE(test_logind::shared().ready());
    const std::string path = "/usr/share/dbus-1/services/com.kavu.daemon.service";
    // A folder in the file's place cannot be written.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    daemon_impl::os_sys_agents_impl agents;
    test_support::log_capture logs;
    agents.init_accept();
    EXPECT_EQ(logs.count("agent: error occurred while trying to install dbus: "), 1u);
    ::rmdir(path.c_str());
    ::mkdir(path.c_str(), 0755);  // stop's delete fails too, and is ignored
    agents.stop();
    ::rmdir(path.c_str());
}

TEST(AgentLock, RuntimeFolderFirst) {
    REQUIRE_PRIVATE_ETC();
    const std::string runtime = "/run/user/65534";
    ::rmdir(runtime.c_str());
    EXPECT_EQ(daemon_impl::agent_lock_path("c4", 65534), "/tmp/com.kavu.daemon.c4.lock");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    EXPECT_EQ(daemon_impl::agent_lock_path("c4", 65534), "/tmp/com.kavu.daemon.c4.lock") << "root's folder, not the user's";
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    EXPECT_EQ(daemon_impl::agent_lock_path("c4", 65534), runtime + "/com.kavu.daemon.c4.lock");
    ::rmdir(runtime.c_str());
}

// What others may have put at the lock's name in a shared folder.
TEST(AgentLock, PlantedNames) {
    REQUIRE_PRIVATE_ETC();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    const std::string path = "/tmp/com.kavu.daemon.c5.lock";
    const std::string victim = "/tmp/victim";
    pelk::write_file(victim, "keep");

    // A link is left alone, and so is what it names.
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    {
        test_support::log_capture logs;
        EXPECT_EQ(daemon_impl::take_agent_lock(path), nullptr);
        EXPECT_EQ(logs.count("agent: refusing lock file: " + path), 1u);
    }
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(pelk::read_file(victim), "keep");
    ::unlink(path.c_str());

    // Another user's file, and a second link to one of ours, are refused.
    pelk::write_file(path, "");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    {
        test_support::log_capture logs;
        EXPECT_EQ(daemon_impl::take_agent_lock(path), nullptr);
        EXPECT_EQ(logs.count("agent: refusing lock file: " + path), 1u);
    }
    EXPECT_TRUE(pelk::file_exists(path));
    ::unlink(path.c_str());
    ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(daemon_impl::take_agent_lock(path), nullptr);
    EXPECT_EQ(pelk::read_file(victim), "keep");
    ::unlink(path.c_str());

    // A stale lock of our own is taken; a held one is not; release removes it.
    pelk::write_file(path, "stale");
    {
        auto lock = daemon_impl::take_agent_lock(path);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(pelk::read_file(path), "stale");
        EXPECT_EQ(daemon_impl::take_agent_lock(path), nullptr);
    }
    EXPECT_FALSE(pelk::file_exists(path));
    ::unlink(victim.c_str());
}

} // namespace
