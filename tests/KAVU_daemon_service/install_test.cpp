// The install command through the running service and the real client:
// queued and answered "#wait_queued" under the update flag, direct without.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/install_queue.h"
#include "KAVU_daemon/verify.h"
#include "pelk/config.h"
#include "tests/KAVU_daemon/package_keys.h"
#include "tests/KAVU_daemon_service/service_fixture.h"

namespace service_test {
namespace {

using service_install = started_service;

TEST_P(service_install, SlowInstallIsQueuedThenSucceeds) {
    auto& key = daemon_test::key4096();
    auto config = [](const char* name, const std::string& value) {
        pelk::set_config_string_ex(pelk::config_system, name, value, false);
    };
    config(daemon_impl::production_key_setting, test_support::base64(key.key()));
    config("launch\\daemon_service", "");
    // 500 s asked, 180 s taken: 360 ms here; a queued request waits 50 ms.
    config("launch\\daemon_install_delay", "500");
    daemon_impl::detail::set_install_second_ms(2);
    daemon_impl::detail::set_install_wait_ms(50);
    const std::string bytes = "#!/bin/sh\n";
    put("/opt/kavu_daemon/src/bin/t", bytes, 0755);
    veskjson::element manifest;
    // The file's hash is the base64 of the SHA-512 of its exact bytes, so it matches the bin/t
    // written just before.
    manifest.parse(R"({"files": [{"src": "bin/t", "hash": ")" + test_support::base64(test_support::sha512_of(bytes)) +
                   R"("}], "commands": {"run": {"binary": "bin/t", "options": {"continuous": "false"}}}})");
    key.sign(manifest);
    put("/opt/kavu_daemon/src/kavu_daemon.json", manifest.to_javascript_string());

    bool now = false;
    // The manifest is signed before it is written, so the file on disk carries the signature the
    // service checks against the production key set above.
    const std::string id = daemon_client::get_ifc()->install("/opt/kavu_daemon/src/kavu_daemon.json", now);
    EXPECT_TRUE(now);
    EXPECT_TRUE(daemon_client::get_ifc()->check(id));
    EXPECT_EQ(log_.count("daemon_service: install sleep: 180s"), 1u);
    // The comparison yields true only when the log holds the queued answer, so it must equal the
    // update flag: queued with the flag, direct without.
    EXPECT_EQ(log_.count("ipc_2_ifc: exception: #wait_queued") > 0, GetParam());
    // The installed package's command runs.
    runs::auto_exit() = 9;
    int32_t code = 0;
    daemon_client::get_ifc()->start("j", id, "run", {{"wait_for_exit", "2000"}}, code, nullptr);
    EXPECT_EQ(code, 9);
    // The run uses the copy under packages/<id>, not the source folder.
    EXPECT_EQ(runs::at(0).binary, "/opt/kavu_daemon/packages/" + id + "/bin/t");
}

// Each test runs twice, with the update flag pinned false and then true.
INSTANTIATE_TEST_SUITE_P(update_flag, service_install, ::testing::Bool());

} // namespace
} // namespace service_test
