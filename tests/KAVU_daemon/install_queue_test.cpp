// The install command: direct, or queued under the update flag with the
// "#wait_queued" answer the client repeats on; the configured pause; and the
// copying of the daemon's own files.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/install_queue.h"
#include "KAVU_daemon/verify.h"
#include "flag/item.h"
#include "pelk/config.h"
#include "tests/KAVU_daemon/fake_service.h"
#include "tests/KAVU_daemon/package_keys.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::error_text;

const char* const update_flag = "2025-02-21 LIB-1524 daemon increase setup timeout and update check installed";
const std::string src = "/opt/kavu_daemon/src";
const std::string tool_bytes = "#!/bin/sh\necho tool\n";

void set_root_config(const std::string& key, const std::string& value) {
    pelk::set_config_string_ex(pelk::config_system, key, value, false);
}

// Waits until the log holds n lines with text; false after a minute.
bool wait_for_log(test_support::log_capture& log, const std::string& text, size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (log.count(text) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// The service's install over the real dispatcher; everything else refused.
class installing_service final : public daemon_client::ifc {
public:
    bool check(const std::string&) override { throw pelk::exception("not here"); }
    std::string install(const std::string& path, bool& was_missing) override {
        ++requests;
        return daemon_impl::install_package(path, was_missing);
    }
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, int32_t&, const daemon_client::pipe_info*) override {
        throw pelk::exception("not here");
    }
    void delete_instance(const std::string&) override { throw pelk::exception("not here"); }
    std::string version(int64_t&, std::string&, std::string*) override { throw pelk::exception("not here"); }
    std::atomic<int> requests{0};
};

class Install : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        flag::testing::pin("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true);
        flag::testing::pin(update_flag, GetParam());
        set_root_config(daemon_impl::production_key_setting, test_support::base64(daemon_test::key4096().key()));
        set_root_config("launch\\daemon_service", "");
        set_root_config("launch\\daemon_install_delay", "");
        put(src + "/bin/tool", tool_bytes, 0755);
        veskjson::element manifest;
        manifest.parse(R"({"files": [{"src": "bin/tool", "hash": ")" +
                       test_support::base64(test_support::sha512_of(tool_bytes)) +
                       R"("}], "commands": {"run": {"binary": "bin/tool"}}})");
        daemon_test::key4096().sign(manifest);
        put(path, manifest.to_javascript_string());
        daemon_impl::detail::set_install_second_ms(1);
    }
    void TearDown() override {
        daemon_impl::detail::set_install_second_ms(1000);
        daemon_impl::detail::set_install_wait_ms(20000);
        set_root_config("launch\\daemon_install_delay", "");
        flag::testing::unpin(update_flag);
        // Queued items leave 100 ms after their end; the queue is the
        // process's, and the next test must not find this one's items.
        EXPECT_TRUE(wait_for_log(log, "daemon_service: queued install done: ",
                                 log.count("daemon_service: queued install: ")));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/opt/kavu_daemon", ec)) fs::remove_all(e.path(), ec);
    }
    static bool installed(const std::string& id) {
        return fs::is_regular_file("/opt/kavu_daemon/packages/" + id + "/kavu_daemon.json") &&
               fs::is_regular_file("/opt/kavu_daemon/packages/" + id + "/bin/tool");
    }

    const std::string path = src + "/kavu_daemon.json";
    test_support::log_capture log;
};

TEST_P(Install, SlowInstallThroughTheClient) {
    // 500 s asked, 180 s taken: 180 ms here. A queued request waits 50 ms.
    set_root_config("launch\\daemon_install_delay", "500");
    daemon_impl::detail::set_install_wait_ms(50);
    installing_service service;
    daemon_test::test_endpoint endpoint(&service);
    bool now = false;
    const std::string id = daemon_client::get_ifc()->install(path, now);
    EXPECT_TRUE(now);
    EXPECT_TRUE(installed(id));
    EXPECT_EQ(log.count("daemon_service: install sleep: 180s"), 1u);
    if (GetParam()) {
        // Answered "#wait_queued" and asked again until the item was done.
        EXPECT_GT(service.requests.load(), 1);
        EXPECT_EQ(log.count("daemon_service: queued install: " + path), 1u);
        EXPECT_GE(log.count("daemon: rerun package install ..."), 1u);
    } else {
        EXPECT_EQ(service.requests.load(), 1);
    }
    // Installed now: answered at once, nothing written again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(daemon_client::get_ifc()->install(path, now), id);
    EXPECT_FALSE(now);
    EXPECT_EQ(log.count("daemon_service: install sleep: "), 1u);
}

TEST_P(Install, RefusesPathsThatAreNoFile) {
    fs::create_directories("/opt/kavu_daemon/folder");
    for (const std::string p : {"", "/opt/kavu_daemon/none", "/opt/kavu_daemon/folder"}) {
        bool missing = true;
        EXPECT_EQ(error_text([&] { daemon_impl::install_package(p, missing); }), "package path is invalid (line:487)") << p;
        EXPECT_FALSE(missing);
    }
}

INSTANTIATE_TEST_SUITE_P(update_flag, Install, ::testing::Bool());

class Queue : public Install {};

TEST_P(Queue, RequestsForOnePathShareOneItem) {
    // 300 s asked, 180 s taken: 180 ms here. The requests wait for the
    // install's end, as long as a busy machine makes it.
    set_root_config("launch\\daemon_install_delay", "300");
    daemon_impl::detail::set_install_wait_ms(120000);
    auto install = [this] {
        bool missing = false;
        std::string id = daemon_impl::install_package(path, missing);
        return std::make_pair(id, missing);
    };
    // The item's removal is logged under the queue's lock before the item
    // goes, so a request that ends with no such line found the item.
    auto removed = [this] { return log.count("queued install done: ") != 0; };
    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, install);
    ASSERT_TRUE(wait_for_log(log, "queued install: "));
    auto second = install();
    const bool removed_after_second = removed();
    const auto one = first.get();
    EXPECT_EQ(one.first, second.first);
    EXPECT_TRUE(one.second);
    if (!removed_after_second) {
        EXPECT_TRUE(second.second);
    }
    EXPECT_EQ(log.count("daemon_service: queued install: " + path), 1u);
    EXPECT_EQ(log.count("daemon_service: install sleep: 300s"), 0u);
    EXPECT_EQ(log.count("daemon_service: install sleep: 180s"), 1u);

    // The item stays 100 ms after the end, and a request until its removal
    // finds it.
    bool missing = false;
    EXPECT_EQ(daemon_impl::install_package(path, missing), one.first);
    const bool removed_after_third = removed();
    if (!removed_after_third) {
        EXPECT_TRUE(missing);
    }
    // The pause ends 180 ms after the start at the earliest, the removal
    // 100 ms later: before that the item is there. (A busy machine is past
    // it here, and then only the order above is checked.)
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(275)) {
        EXPECT_FALSE(removed_after_third);
    }
    // Requests after the removal start afresh: installed, not queued.
    ASSERT_TRUE(wait_for_log(log, "queued install done: "));
    EXPECT_EQ(log.count("daemon_service: queued install done: " + path), 1u);
    missing = true;
    EXPECT_EQ(daemon_impl::install_package(path, missing), one.first);
    EXPECT_FALSE(missing);
    EXPECT_EQ(log.count("daemon_service: queued install: "), 1u);
}

TEST_P(Queue, WaitRunsOutButTheInstallGoesOn) {
    set_root_config("launch\\daemon_install_delay", "150");
    daemon_impl::detail::set_install_wait_ms(30);
    bool missing = false;
    EXPECT_EQ(error_text([&] { daemon_impl::install_package(path, missing); }), "#wait_queued");
    EXPECT_TRUE(missing);
    // A repetition finds the item by its path and waits again, here for as
    // long as the install takes: a busy machine may take seconds.
    daemon_impl::detail::set_install_wait_ms(120000);
    missing = false;
    const std::string id = daemon_impl::install_queue_find(path, missing);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(installed(id));
    EXPECT_EQ(log.count("daemon_service: queued install: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(queued, Queue, ::testing::Values(true));

TEST(InstallDelay, ReadsSecondsUpToThreeMinutes) {
    REQUIRE_PRIVATE_ETC();
    daemon_impl::detail::set_install_second_ms(0);
    struct row {
        const char* text;
        const char* logged;  // null: no pause
    };
    const row rows[] = {{"500", "180"}, {"180", "180"}, {" 7", "7"},  {"0", nullptr},
                        {"-5", nullptr}, {"ten", nullptr}, {"", nullptr}};
    for (const row& r : rows) {
        test_support::log_capture log;
        set_root_config("launch\\daemon_install_delay", r.text);
        daemon_impl::install_delay();
        const auto lines = log.take();
        if (r.logged)
            EXPECT_EQ(lines, std::vector<std::string>{std::string("daemon_service: install sleep: ") + r.logged + "s"}) << r.text;
        else
            EXPECT_TRUE(lines.empty()) << r.text;
    }
    set_root_config("launch\\daemon_install_delay", "");
    daemon_impl::detail::set_install_second_ms(1000);
}

TEST(DaemonFiles, CopiedIntoTheRoot) {
    test_support::temp_dir source, target_parent;
    put((source / "kavu_daemon").string(), "daemon", 0755);
    put((source / "libremote_screen.so").string(), "library");
    const std::string target = (target_parent / "root/inner").string();
    const std::set<std::string> names{"kavu_daemon", "libremote_screen.so"};
    {
        test_support::log_capture log;
        daemon_impl::copy_daemon_files(source.path().string(), source.path().string(), names, true);
        EXPECT_TRUE(log.take().empty());
    }
    daemon_impl::copy_daemon_files(source.path().string(), target, names, false);
    std::ifstream in(target + "/libremote_screen.so");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "library");
    EXPECT_NE(fs::status(target + "/kavu_daemon").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(target + "/libremote_screen.so").permissions() & fs::perms::owner_exec, fs::perms::none);
    // Deleted first: a link at the name is replaced, its target untouched.
    put((target_parent / "elsewhere").string(), "keep");
    fs::remove(target + "/kavu_daemon");
    fs::create_symlink(target_parent / "elsewhere", target + "/kavu_daemon");
    daemon_impl::copy_daemon_files(source.path().string(), target, names, true);
    EXPECT_FALSE(fs::is_symlink(target + "/kavu_daemon"));
    std::ifstream kept((target_parent / "elsewhere").string());
    kept >> text;
    EXPECT_EQ(text, "keep");
}

} // namespace
