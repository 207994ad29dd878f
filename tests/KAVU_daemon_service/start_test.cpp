// Starting package commands: the checks on ids, packages and parameters,
// one-shot runs with their exit code, continuous instances and their record.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/service.h"
#include "tests/KAVU_daemon_service/service_fixture.h"
#include "tests/support/error_text.h"

#include <unistd.h>

namespace service_test {
namespace {

using test_support::error_text;

class start_command : public started_service {
protected:
    // A start on the executor for root without a connection; the error text
    // or "ok" and the code.
    std::string start(const std::string& instance, const std::string& package, const std::string& command,
                      const std::map<std::string, std::string>& params, int32_t& code) {
        return on_service([=, &code] {
            daemon_impl::pipe_info root;
            root.pid = 4321;
            root.session = "c3";
            std::string result = error_text([&] {
                daemon_impl::service::get().start(instance, package, command, params, code, &root);
            });
            return result == "no exception" ? std::string("ok") : result;
        });
    }
};

TEST_P(start_command, RefusalsCarryTheirLineMarks) {
    struct row {
        const char* instance;
        const char* package;
        const char* command;
        std::map<std::string, std::string> params;
        const char* error;
    };
    const std::vector<row> rows = {
        {"../i", "pkg1", "once", {}, "unsafe instance id (line:526)"},
        {"i", "pkg/1", "once", {}, "unsafe instance id (line:526)"},
        {"i", "pkg1", "", {}, "unsafe instance id (line:526)"},
        {"i", "internal", "once", {}, "package cmd_id not implemented (line:536)"},
        {"i", "pkg2", "once", {}, "package id is invalid (line:551)"},
        {"i", "pkg1", "absent", {}, "package id or cmd is invalid (line:556)"},
        {"i", "pkg1", "word", {}, "package id or cmd is invalid (line:556)"},
        {"i", "pkg1", "nobinary", {}, "package spec is invalid (line:560)"},
        // The prefix is refused even when the allow-list names it.
        {"i", "pkg1", "allow", {{"DAEMONx", "1"}}, "parameter is invalid - DAEMON prefix is not allowed (line:578)"},
        {"i", "pkg1", "once", {{"continuous", "true"}}, "parameter is invalid - predefined parameter used: continuous (line:581)"},
        {"i", "pkg1", "allow", {{"pkg_version", "1"}}, "parameter is invalid - predefined parameter used: pkg_version (line:581)"},
        {"i", "pkg1", "allow", {{"y", "1"}}, "parameter not allowed: y (line:594)"},
        // A list that is no array allows nothing but the file check.
        {"i", "pkg1", "closed", {{"x", "1"}}, "parameter not allowed: x (line:594)"},
        {"i", "pkg1", "closed", {{"file_check", "/"}}, "missing continuous arg (line:608)"},
        {"i", "pkg1", "open", {{"continuous", "true"}, {"file_check", "/tmp/%x%"}}, "invalid file_check argument (line:603)"},
        {"i", "pkg1", "open", {}, "missing continuous arg (line:608)"},
        {"i", "pkg1", "missing", {}, "executable does not exists (line:614)"},
        {"i", "pkg1", "open", {{"continuous", "true"}, {"file_check", "/nowhere"}}, "file check does not exist (line:630)"},
        // The lower-case name passes the prefix rule; TRUE is a one-shot.
        {"i", "pkg1", "open", {{"daemonx", "1"}, {"continuous", "TRUE"}}, "ok"},
    };
    for (const row& r : rows) {
        int32_t code = -1;
        EXPECT_EQ(start(r.instance, r.package, r.command, r.params, code), r.error) << r.instance << " " << r.command;
    }
    // Nothing of the refused continuous starts was left behind.
    EXPECT_FALSE(fs::exists(record("i")));
    ASSERT_TRUE(eventually([] { return runs::count() == 1; }));
    EXPECT_EQ(runs::at(0).env.at("daemonx"), "1");
    EXPECT_EQ(runs::at(0).env.count("pkg_version"), 0u);
    // Once for each of the six starts that got past their entry without an allow-list.
    EXPECT_EQ(log_.count("daemon_service: warning using package without allowed options"), 6u);
}

TEST_P(start_command, OneShotThroughTheClientReturnsTheExitCode) {
    runs::auto_exit() = 3;
    int32_t code = -1;
    const std::string result = daemon_client::get_ifc()->start(
        "job", "pkg1", "once", {{"wait_for_exit", "1500"}, {"USER_ID", "42"}, {"session", "%DAEMON_PIPE_SESSION%"}}, code,
        nullptr);
    EXPECT_EQ(result, "");
    EXPECT_EQ(code, 3);
    ASSERT_EQ(runs::count(), 1u);
    const recorded_run run = runs::at(0);
    EXPECT_EQ(run.binary, tool);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(run.args, (std::vector<std::string>{"--user=42", pid}));
    EXPECT_EQ(run.env.at("DAEMON_PIPE_PID"), pid);
    EXPECT_EQ(run.env.at("session"), "c1");  // the caller's session from logind
    EXPECT_EQ(run.env.count("DAEMON_FILE"), 0u);
    EXPECT_EQ(log_.count("daemon_service: returning: 0x3"), 1u);
    EXPECT_FALSE(fs::exists(record("job")));
}

TEST_P(start_command, ExitWaitIsBounded) {
    struct row {
        const char* wait;
        int32_t code;
        const char* logged;  // the wait in ms, or null when none
    };
    const row rows[] = {{"0", 73662464, "0"},      {"-5", 73662464, "1"},  {" 99999", 73662464, "2000"},
                        {"soon", 0, nullptr},       {"", 0, nullptr}};
    for (const row& r : rows) {
        log_.take();
        int32_t code = -1;
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(start("w", "pkg1", "once", {{"wait_for_exit", r.wait}}, code), "ok");
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(code, r.code) << r.wait;
        EXPECT_EQ(log_.count(std::string("daemon_service: waiting for exit: ") + (r.logged ? r.logged : "")),
                  r.logged ? 1u : 0u)
            << r.wait;
        if (r.logged && std::string(r.logged) == "2000") {
            EXPECT_GE(took, std::chrono::milliseconds(1900));
        }
        if (r.code == 73662464) {
            EXPECT_EQ(log_.count("daemon_service: returning: 0x4640000"), 1u);
        }
    }
}

TEST_P(start_command, ContinuousStartWritesTheRecord) {
    int32_t code = -1;
    const std::string path = daemon_client::get_ifc()->start("inst1", "pkg1", "keep", {{"x", "1"}, {"session", "c1"}},
                                                             code, nullptr);
    EXPECT_EQ(path, record("inst1"));
    EXPECT_EQ(code, 0);
    // b, a, the count 2, the binary, the variables by name, the count, the id;
    // each string its bytes then its length.
    auto str = [](const std::string& s) { return s + std::string(1, static_cast<char>(s.size())) + "\x01"; };
    const std::string expected = str("b") + str("a") + std::string("\x02\x01", 2) + str(tool) + str("continuous") +
                                 str("true") + str("x") + str("1") + std::string("\x02\x01", 2) + str("inst1");
    EXPECT_EQ(file_bytes(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_bytes(sessions() + "/vesk_agent_inst1.owner"), "0");
    // In the table at once; the watcher starts it.
    EXPECT_EQ(on_service([] { return daemon_impl::service::get().instances().size(); }), 1u);
    EXPECT_EQ(error_text([&] { daemon_client::get_ifc()->start("inst1", "pkg1", "keep", {}, code, nullptr); }),
              "agent already exists (line:626)");
}

TEST_P(start_command, WaitForStartWatchesTheCaller) {
    int32_t code = -1;
    daemon_client::get_ifc()->start("w1", "pkg1", "keep", {{"wait_for_start", "1"}}, code, nullptr);
    ASSERT_TRUE(eventually([] { return runs::count() == 1; }));
    const recorded_run watch = runs::at(0);
    EXPECT_TRUE(watch.attach);
    EXPECT_EQ(watch.env.at("DAEMON_PIPE_PID"), std::to_string(::getpid()));
    EXPECT_EQ(watch.ctrl->pid, ::getpid());
    // Not in the record.
    EXPECT_EQ(file_bytes(record("w1")).find("DAEMON_PIPE_PID"), std::string::npos);
    EXPECT_TRUE(on_service([] {
        const auto& table = daemon_impl::service::get().instances();
        return table.size() == 1 && table.begin()->second->running && table.begin()->second->start_tick == 1;
    }));
    // The caller ended: the instance starts without a pause.
    daemon_impl::notify_stopped(*watch.ctrl, 0);
    ASSERT_TRUE(eventually([] { return runs::count() == 2; }));
    EXPECT_FALSE(runs::at(1).attach);
    EXPECT_EQ(runs::at(1).args, (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(update_flag, start_command, ::testing::Bool());

} // namespace
} // namespace service_test
