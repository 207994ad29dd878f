// The installation description and the plug-in's daemon tasks.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/plugin_tasks.h"
#include "pelk/packet.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace {

using daemon_service::installation;

std::mutex seen_mutex;
std::vector<std::string> seen;  // guarded by seen_mutex
int removals = 0;
uint32_t install_code = 0;

// Each call is recorded as "domain|user|password", so one expected string in a row checks all
// three arguments and their order at once.
uint32_t record_install(const std::string& domain, const std::string& user, const std::string& password) {
    // The lock is taken before appending, so a call from a thread other than the test's cannot
    // race the test's reads of seen.
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(domain + "|" + user + "|" + password);
    // The test controls the result through install_code: zero by default, and
    // ServiceInstallCredentials sets it nonzero to make the install fail.
    return install_code;
}

// SetUp swaps in the recording tasks and the fake service as the client interface and resets the
// counters; TearDown clears both, so later tests do not reach these globals.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        // The first task stands for the unit install and the second for the removal, which only
        // increments removals.
        daemon_service::detail::set_unit_tasks({&record_install, [] { ++removals; }});
        daemon_client::detail::set_ifc(&service);
        seen.clear();
        removals = 0;
        install_code = 0;
    }
    void TearDown() override {
        daemon_service::detail::set_unit_tasks({});
        daemon_client::detail::set_ifc(nullptr);
    }
    daemon_test::fake_service service;
};

TEST_F(Installation, NamesAndPaths) {
    installation& i = installation::get();
    std::string display;
    EXPECT_EQ(i.service_name(display), "kavu_daemon");
    EXPECT_EQ(display, "Kavu Daemon for Vesk Raruz");
    EXPECT_EQ(i.ipc_name(), "kavu_daemon");
    EXPECT_EQ(i.binary_name(), "kavu_daemon");
    EXPECT_EQ(i.package_dir(""), "/opt/kavu_daemon/packages");
    EXPECT_EQ(i.package_dir("abc"), "/opt/kavu_daemon/packages/abc");
    EXPECT_EQ(i.daemon_command({"--x", "y"}, true),
              (std::vector<std::string>{"/opt/kavu_daemon/kavu_daemon", "--x", "y"}));
    // With false the command is not the fixed /opt path, so only its tail is checked; 12 is the
    // length of "/kavu_daemon".
    const std::string beside = i.daemon_command({}, false).front();
    EXPECT_EQ(beside.substr(beside.size() - 12), "/kavu_daemon");
    EXPECT_EQ(i.daemon_files().count("kavu_daemon"), 1u);
    EXPECT_EQ(i.daemon_files().size(), 2u);
    EXPECT_TRUE(i.is_command_allowed("anything"));
    EXPECT_EQ(i.internal_package_spec(), nullptr);
}

TEST_F(Installation, IdleChecksStartOneRemoval) {
    installation& i = installation::get();
    // The installation is a process-wide singleton, so its idle count is reset first in case an
    // earlier test advanced it.
    i.idle_reset();
    for (int n = 0; n < 12; ++n) EXPECT_EQ(i.idle_check(), 3600000) << n;
    EXPECT_EQ(removals, 0);
    // Traced: checks 0 through 11 return 3600000, and the thirteenth returns 0 and starts exactly
    // one removal.
    EXPECT_EQ(i.idle_check(), 0);
    EXPECT_EQ(removals, 1);
    // After the removal the count starts over, so the next check does not remove again.
    EXPECT_EQ(i.idle_check(), 3600000);
    EXPECT_EQ(removals, 1);
    i.idle_reset();
    EXPECT_EQ(i.idle_check(), 3600000);
    i.idle_reset();
}

TEST_F(Installation, RuntimeFolderIsOpenAndSticky) {
    REQUIRE_PRIVATE_ETC();
    installation::get().prepare_runtime_path();
    struct stat st {};
    ASSERT_EQ(::stat("/opt/kavu_daemon/runtime", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 01777 is world-writable with the sticky bit, and no other bits are set.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ::rmdir("/opt/kavu_daemon/runtime");

    // A link planted at the path is left as it is.
    test_support::temp_dir dir;
    const auto target = dir / "target";
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::symlink(target.c_str(), "/opt/kavu_daemon/runtime"), 0);
    installation::get().prepare_runtime_path();
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The target keeps 0600, so prepare_runtime_path did not change modes through the planted
    // link.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink("/opt/kavu_daemon/runtime");
}

// An ignore of 0 or 1 pushes a leading bool, while -1 leaves it out; the strings follow in the
// order given.
netbuf credentials(std::initializer_list<std::string> strings, int ignore) {
    netbuf p;
    if (ignore >= 0) pelk::netbuf_push_bool(p, ignore == 1);
    for (const auto& s : strings) pelk::netbuf_push_string(p, s);
    return p;
}

TEST_F(Installation, ServiceInstallCredentials) {
    // Pushed as ignore, password, domain, user.
    const std::pair<netbuf, std::string> rows[] = {
        {credentials({"pw", "dom", "usr"}, -1), "dom|usr|pw"},
        {credentials({"pw", "", "usr"}, 0), ".|usr|pw"},
        {credentials({"pw", "dom", "usr"}, 1), "||"},
        {netbuf(), "||"},
    };
    for (const auto& [packet, expected] : rows) {
        seen.clear();
        EXPECT_EQ(daemon_service::install_service(packet), "/opt/kavu_daemon/runtime");
        EXPECT_EQ(seen, std::vector<std::string>{expected});
    }
    install_code = 0x80070005;
    // A nonzero code from the install task makes install_service return an empty path.
    EXPECT_EQ(daemon_service::install_service(netbuf()), "");
    // A short packet fails before any installation.
    seen.clear();
    netbuf short_packet;
    pelk::netbuf_push_string(short_packet, "usr");
    EXPECT_EQ(daemon_service::install_service(short_packet), "");
    EXPECT_TRUE(seen.empty());
}

TEST_F(Installation, AsyncTasks) {
    // The service answers, so nothing is installed.
    EXPECT_EQ(daemon_service::ensure_service_installed_async(netbuf()).wait(10000, false), "/opt/kavu_daemon/runtime");
    EXPECT_TRUE(seen.empty());

    test_support::temp_dir dir;
    const std::string path = dir / "kavu_daemon.json";
    // The manifest only needs to parse; the service is fake and its signature is not checked.
    std::ofstream(path) << R"({"files":["a"],"commands":{"run":{}},"signature":"aGVsbG8="})";
    const std::string id = "5d41402abc4b2a76b9719d911017c592";
    EXPECT_EQ(daemon_service::ensure_package_installed_async(path).wait(10000, false), id);
    // The async path only asked the service to check the id, because the fake reports it
    // installed.
    EXPECT_EQ(service.recorded().back(), "check " + id);

    service.installed = false;
    service.install_id = id;
    EXPECT_EQ(daemon_service::ensure_package_installed(path), id);
    // With the fake reporting the package missing, an install of the path is sent instead.
    EXPECT_EQ(service.recorded().back(), "install " + path);

    service.install_id = "another";
    // An id from the service that differs from the manifest's gives "", as does a manifest file
    // that is missing.
    EXPECT_EQ(daemon_service::ensure_package_installed(path), "");
    EXPECT_EQ(daemon_service::ensure_package_installed(dir / "missing.json"), "");
    EXPECT_NE(daemon_service::module_package_path().find("/kavu_daemon.json"), std::string::npos);
}

} // namespace
