// Installing and removing the systemd unit against recording pkexec and
// systemctl programs, in process and through the launcher.

#include "KAVU_daemon/service_unit.h"
#include "flag/item.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* v2_flag = "2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2";
constexpr const char* unit_path = "/etc/systemd/system/kavu_daemon.service";
constexpr const char* dbus_file = "/usr/share/dbus-1/services/com.kavu.daemon.service";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string launcher_dir() { return fs::path(KAVU_LAUNCHER).parent_path().string(); }

// pkexec and systemctl that append their argument vectors to one record;
// systemctl's "stop" fails.
class ServiceUnit : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        ::chmod(dir.path().c_str(), 0777);
        record = (dir / "record").string();
        for (const char* name : {"pkexec", "systemctl"}) {
            const std::string script = (dir / name).string();
            std::ofstream(script) << "#!/bin/sh\nprintf '%s' " << name << " >> " << record
                                  << "\nfor a in \"$@\"; do printf ' %s' \"$a\" >> " << record << "; done\necho >> "
                                  << record << "\n[ \"$1\" = stop ] && exit 1\nexit 0\n";
            ::chmod(script.c_str(), 0755);
        }
        std::ofstream(record).close();
        ::chmod(record.c_str(), 0666);
        old_path = std::getenv("PATH");
        ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
        flag::testing::unpin(v2_flag);
        ::unlink(unit_path);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/opt/kavu_daemon", ec)) fs::remove_all(e.path(), ec);
        ::unlink("/tmp/kavu_daemon_0.out");
        ::unlink("/tmp/kavu_daemon_65534.out");
    }
    // Runs the launcher with the recorders first on PATH.
    int launch(const std::string& args) const {
        const int status = std::system((std::string(KAVU_LAUNCHER) + " " + args + " 2>/dev/null").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test_support::temp_dir dir;
    std::string record;
    std::string old_path;
};

TEST_F(ServiceUnit, RootInstallWritesUnitAndStartsService) {
    EXPECT_EQ(launch("--service-install"), 0);
    EXPECT_EQ(slurp(unit_path),
              "[Unit]\n"
              "Description=Kavu Daemon for Vesk Raruz\n"
              "After=local-fs.target NetworkManager-wait-online.service network.target network-online.target "
              "dbus.service\n"
              "Wants=NetworkManager-wait-online.service network-online.target\n"
              "Requires=dbus.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart='/opt/kavu_daemon/kavu_daemon' '--service'\n"
              "RestartSec=10s\n"
              "Restart=always\n"
              // 1,024 for the service's own work, and for each of 256 users
              // the socket and eventfd of 16 agents, 16 agents replaced and 4
              // connections still to greet.
              "LimitNOFILE=19456\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n"
              "\n");
    struct stat st {};
    ASSERT_EQ(::stat(unit_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(record), "systemctl daemon-reload\nsystemctl enable kavu_daemon\nsystemctl start kavu_daemon\n");
    // The service runs from the install root: launcher and library copied there.
    EXPECT_EQ(slurp("/opt/kavu_daemon/kavu_daemon"), slurp(KAVU_LAUNCHER));
    EXPECT_TRUE(fs::exists("/opt/kavu_daemon/libremote_screen.so"));
}

TEST_F(ServiceUnit, UserInstallElevatesAndReportsDone) {
    // The recording pkexec "refuses" nothing here, but its answer is not read:
    // exit 0 whatever the elevated run did.
    const int status = test_support::run_forked([this] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 98;
        return launch("--service-install");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(record), "pkexec " + launcher_dir() + "/kavu_daemon --service-install\n");
    EXPECT_FALSE(fs::exists(unit_path));
}

TEST_F(ServiceUnit, InstallWithoutSecondGenerationTouchesNothing) {
    flag::testing::pin(v2_flag, false);
    test_support::log_capture log;
    EXPECT_EQ(daemon_service::install_service_unit("d", "u", "p"), daemon_service::unit_v2_disabled);
    EXPECT_EQ(log.count("v2 not enabled"), 1U);
    EXPECT_EQ(slurp(record), "");
    EXPECT_FALSE(fs::exists(unit_path));
    EXPECT_TRUE(fs::is_empty("/opt/kavu_daemon"));
}

TEST_F(ServiceUnit, InteractiveRemovalStopsAndReloads) {
    // Once with the agents' D-Bus file, once without: both end with 0, and the
    // failing stop does not keep the reload from running.
    std::ofstream(dbus_file) << "[D-BUS Service]\n";
    for (int round = 0; round < 2; ++round) {
        std::ofstream(record).close();
        EXPECT_EQ(launch("--service-remove"), 0) << round;
        EXPECT_FALSE(fs::exists(dbus_file));
        EXPECT_EQ(slurp(record), "systemctl stop kavu_daemon\nsystemctl daemon-reload\n") << round;
    }
}

TEST_F(ServiceUnit, ScheduledRemovalRunsSeparateProcess) {
    EXPECT_EQ(daemon_service::remove_service_unit(true), 0);
    EXPECT_EQ(slurp(record), "pkexec /opt/kavu_daemon/kavu_daemon --service-remove\n");
}

} // namespace
