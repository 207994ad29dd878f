// Restart-and-resume and administrative mode on a desktop socket over the
// stand-in host, with the daemon reached through a scripted service.

#include "KAVU_daemon/client.h"
#include "pelk/exception.h"
#include "plugins/desktop/src/restart_resume.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/temp_dir.h"

#include <fstream>

namespace channel_test {
namespace {

// Registers the runtime environment with gtest, which takes ownership of it; the pointer is kept
// only so the call runs at static initialisation.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new runtime_environment);

// Compared whole against the peer's messages, so any change to its markup or wording fails the
// enable checks.
const std::string enabled_text =
    "[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> restart and resume "
    "support.</font>";
// Sent only on an announced disable; the unannounced disable in
// already_running_at_the_host_needs_no_daemon must not produce it.
const std::string disabled_text = "[output=html]<b>disabled</b> restart and resume support.";
// {"files":["a"],"commands":{"run":{}},"signature":"YWJj"}: the id is the MD5 of "abc".
const std::string package_id = "900150983cd24fb0d6963f7d28e17f72";

// A compatible service that records the calls it gets.
class scripted_daemon final : public daemon_client::ifc {
public:
    // Always reports the package present, so the chain always goes on to start.
    bool check(const std::string& id) override {
        note("check " + id);
        return true;
    }
    // Returns an empty string and leaves the flag untouched.
    std::string install(const std::string& path, bool&) override {
        note("install " + path);
        return "";
    }
    std::string start(const std::string& instance_id, const std::string& pkg, const std::string& command,
                      const std::map<std::string, std::string>& params, int32_t& code,
                      const daemon_client::pipe_info*) override {
        // Params come from a std::map and are therefore appended in key order, so host,
        // session_switch and x appear sorted whatever order the plug-in built them in.
        std::string line = "start " + instance_id + " " + pkg + " " + command;
        for (const auto& [k, v] : params) line += " " + k + "=" + v;
        note(line);
        // Mode 1 throws a pelk::exception whose message the plug-in logs after "daemon start
        // failed: "; mode 2 throws a std::runtime_error, logged as "NA" in failures_end_the_chain.
        if (start_failure == 1) throw pelk::exception("no such package (line:551)");
        if (start_failure == 2) throw std::runtime_error("other");
        code = 0;
        return "record";
    }
    void delete_instance(const std::string& id) override { note("delete " + id); }
    // Fills runtime_out only when a pointer is passed; clearing runtime makes the chain see an
    // empty runtime and stop with "no runtime".
    std::string version(int64_t& v, std::string& info, std::string* runtime_out) override {
        note("version");
        v = 1;
        info = "test";
        if (runtime_out) *runtime_out = runtime;
        return "1,2,3,4,5";
    }
    // Returns a copy under the lock, so a test can compare while plug-in threads may still append.
    std::vector<std::string> recorded() {
        std::lock_guard l(mutex_);
        return calls_;
    }
    std::string runtime = "/opt/kavu_daemon/runtime";
    // Atomic because the test thread sets it while start may be reading it on another thread.
    std::atomic<int> start_failure{0};

private:
    void note(const std::string& c) {
        std::lock_guard l(mutex_);
        calls_.push_back(c);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The "handles" "restart_active" values the peer was sent, in order.
std::vector<bool> restart_active_sent(test_support::stand_in_session& session) {
    std::vector<bool> out;
    // Each forwarded packet is decoded as a command name, then a topic and a bool.
    for (const auto& bytes : session.forwarded()) {
        netbuf p = test_support::stand_in_session::peer_command(bytes);
        std::string name, what;
        bool flag = false;
        try {
            pelk::netbuf_pop_string(p, name);
            if (name != "handles") continue;
            pelk::netbuf_pop_string(p, what);
            pelk::netbuf_pop_bool(p, flag);
        } catch (...) {
            continue;
        }
        // Kept in send order, so {true, false} means enabled first, then disabled.
        if (what == "restart_active") out.push_back(flag);
    }
    return out;
}

std::vector<std::string> messages_of(test_support::stand_in_session& session) {
    std::vector<std::string> out;
    for (auto& m : session.messages())
        if (m.count("text")) out.push_back(m["text"]);
    return out;
}

size_t restart_watches(connection& c, uint8_t flag) {
    size_t n = 0;
    // Each match adds the bool as 0 or 1; with flag 1 only watches started with a and b both 1 are
    // counted.
    for (const auto& w : c.session.root.watch_calls()) n += w.key == "restart_enabled" && w.a == flag && w.b == flag;
    return n;
}

class restart_resume : public ::testing::Test {
public:
    void SetUp() override {
        // Routes daemon_client calls to this fixture's scripted daemon until TearDown sets it back
        // to null.
        daemon_client::detail::set_ifc(&daemon);
        desktop::install_restart_services();
        // The manifest whose path on_package_path hands out; package_id is the id tests expect for
        // this content.
        std::ofstream(dir / "kavu_daemon.json") << R"({"files":["a"],"commands":{"run":{}},"signature":"YWJj"})";
    }
    void TearDown() override {
        // Resetting the services keeps one test's installed services out of the next.
        desktop::services() = {};
        daemon_client::detail::set_ifc(nullptr);
    }
    // The host: no agent running, then args for the service's runtime.
    void script_host(connection& c, const std::string& args_json) {
        c.session.on_package_path = [this](std::string& out) {
            out = package;
            // A cleared package yields 1, the "no package" failure.
            return package.empty() ? 1 : 0;
        };
        // Every key asked is recorded. The empty key is the already-running query, answered 1 for
        // not running; any other key, such as the runtime path, gets args_json parsed into out.
        c.session.on_agent_args = [this, args_json](const std::string& key, veskjson::element& out) {
            std::lock_guard l(keys_mutex);
            keys.push_back(key);
            if (key.empty()) return 1;
            out.parse(args_json);
            return 0;
        };
    }
    std::vector<std::string> asked_keys() {
        std::lock_guard l(keys_mutex);
        return keys;
    }

    scripted_daemon daemon;
    test_support::temp_dir dir;
    // Initialised from dir, which is declared before it and so constructed first.
    std::string package = (dir / "kavu_daemon.json").string();
    std::mutex keys_mutex;
    std::vector<std::string> keys;
};

TEST_F(restart_resume, chain_starts_the_agent_command_then_disables_when_the_host_says_so) {
    connection c(5);
    // The numeric port is dropped, and without "session" in opts the start gets session_switch=1.
    script_host(c, R"({"id":"inst1","command":"agent","opts":{"host":"h1","port":7,"x":"y"}})");
    desktop::enable_restart(c.desktop());
    ASSERT_TRUE(eventually([&] { return logged("desktop: monitoring restart_enabled in root"); }));
    // The numeric member is skipped; without "session" the start switches sessions.
    EXPECT_EQ(daemon.recorded(),
              (std::vector<std::string>{"version", "check " + package_id,
                                        "start inst1 " + package_id + " agent host=h1 session_switch=1 x=y"}));
    // The empty key is asked first, then the runtime path the daemon's version reported.
    EXPECT_EQ(asked_keys(), (std::vector<std::string>{"", "/opt/kavu_daemon/runtime"}));
    for (const char* line : {"desktop: enabling restart&resume", "calling restart&resume step2",
                             "restart&resume step2, runtime: /opt/kavu_daemon/runtime", "restart&resume started"})
        EXPECT_TRUE(logged(line[0] == 'd' ? line : std::string("desktop: ") + line)) << line;
    EXPECT_TRUE(logged("desktop: daemon package: " + package));
    EXPECT_EQ(restart_active_sent(c.session), std::vector<bool>{true});
    EXPECT_EQ(messages_of(c.session), std::vector<std::string>{enabled_text});
    EXPECT_EQ(restart_watches(c, 1), 1u);
    EXPECT_EQ(plugin::count_of(counter::restart_enabled_changed), 1);

    // A second enable while running does nothing.
    desktop::enable_restart(c.desktop());
    // Nothing observable to poll for, so a fixed wait gives a second chain time to show up if it
    // were started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(logged_count("desktop: enabling restart&resume"), 1u);

    // 1 changes nothing; the integer 0 disables and tells the peer.
    veskjson::element one, zero;
    one.set_int() = 1;
    zero.set_int() = 0;
    c.session.root.write("restart_enabled", one);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The value 1 matches the enabled state, so no stop is made.
    EXPECT_EQ(c.session.stop_restarts.load(), 0);
    c.session.root.write("restart_enabled", zero);
    ASSERT_TRUE(eventually([&] { return c.session.stop_restarts.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return restart_active_sent(c.session).size() == 2; }));
    EXPECT_EQ(restart_active_sent(c.session), (std::vector<bool>{true, false}));
    EXPECT_EQ(messages_of(c.session), (std::vector<std::string>{enabled_text, disabled_text}));
    EXPECT_EQ(restart_watches(c, 0), 1u);
    EXPECT_EQ(plugin::count_of(counter::restart_enabled_changed), 0);
    // Both writes are logged as changes, though only 0 acts.
    EXPECT_EQ(logged_count("desktop: changed"), 2u);
}

TEST_F(restart_resume, already_running_at_the_host_needs_no_daemon) {
    connection c(5);
    // Answering 0 even for the empty key reports the agent already running, so the daemon is never
    // used.
    c.session.on_agent_args = [](const std::string&, veskjson::element&) { return 0; };
    desktop::enable_restart(c.desktop());
    // The watch on restart_enabled shows the enable finished without the chain.
    ASSERT_TRUE(eventually([&] { return restart_watches(c, 1) == 1; }));
    EXPECT_TRUE(logged("desktop: restart&resume already running"));
    EXPECT_TRUE(daemon.recorded().empty());
    EXPECT_EQ(restart_active_sent(c.session), std::vector<bool>{true});
    // The unannounced disable stops the host's restart and tells no one.
    desktop::disable_restart(c.desktop());
    ASSERT_TRUE(eventually([&] { return c.session.stop_restarts.load() == 1; }));
    EXPECT_EQ(restart_active_sent(c.session), std::vector<bool>{true});
    EXPECT_EQ(messages_of(c.session), std::vector<std::string>{enabled_text});
    // Disabled already: nothing more.
    desktop::disable_restart(c.desktop());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Still 1: the second disable finds restart off and does nothing.
    EXPECT_EQ(c.session.stop_restarts.load(), 1);
}

// Each chain ends where its failure is, logs it and leaves restart off, so a
// later enable starts again from step 1.
TEST_F(restart_resume, failures_end_the_chain) {
    struct failure_case {
        const char* name;
        std::function<void(restart_resume&, connection&)> setup;
        std::string logged_line;
        bool stopped_restart;  // the disable ran (with the host's stop)
    };
    // opts carry "session", so a successful start asks no session switch.
    const std::string good_args = R"({"id":"i","command":"c","opts":{"session":"4"}})";
    const std::vector<failure_case> cases{
        {"no package", [&](restart_resume& t, connection& c) { t.package.clear(), t.script_host(c, good_args); },
         "desktop: no daemon package to use", false},
        {"no runtime", [&](restart_resume& t, connection& c) { t.daemon.runtime.clear(), t.script_host(c, good_args); },
         "desktop: enabling restart&resume failed - no runtime", false},
        {"no args for the runtime",
         [](restart_resume& t, connection& c) {
             t.script_host(c, "{}");
             // Replaces the scripted handler after script_host so every key fails: the running
             // query reports not running, and the runtime's args query fails.
             c.session.on_agent_args = [](const std::string&, veskjson::element&) { return 1; };
         },
         "desktop: enabling restart&resume failed", false},
        {"args of the wrong kind", [](restart_resume& t, connection& c) { t.script_host(c, R"({"id":"i","command":3,"opts":{}})"); },
         "desktop: invalid agent args", true},
        {"opts not an object", [](restart_resume& t, connection& c) { t.script_host(c, R"({"id":"i","command":"c","opts":"x"})"); },
         "desktop: invalid agent args", true},
        {"start refused",
         [&](restart_resume& t, connection& c) { t.daemon.start_failure = 1, t.script_host(c, good_args); },
         "desktop: daemon start failed: no such package (line:551)", true},
        {"start failed otherwise",
         [&](restart_resume& t, connection& c) { t.daemon.start_failure = 2, t.script_host(c, good_args); },
         "desktop: daemon start failed: NA", true},
    };
    // Cases change package, runtime and start_failure on the shared fixture, so each iteration
    // restores them first.
    for (const auto& k : cases) {
        package = (dir / "kavu_daemon.json").string();
        daemon.runtime = "/opt/kavu_daemon/runtime";
        daemon.start_failure = 0;
        // A new connection per case starts stop_restarts and the sent handles at zero.
        connection c(5);
        k.setup(*this, c);
        desktop::enable_restart(c.desktop());
        ASSERT_TRUE(eventually([&] { return logged(k.logged_line); })) << k.name;
        // Lets a disable that follows the failure finish before its absence or presence is
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.session.stop_restarts.load(), k.stopped_restart ? 1 : 0) << k.name;
        EXPECT_TRUE(restart_active_sent(c.session).empty()) << k.name;
        EXPECT_EQ(restart_watches(c, 1), 0u) << k.name;
        EXPECT_TRUE(messages_of(c.session).empty()) << k.name;
        EXPECT_FALSE(c.desktop().restart_running()) << k.name;
    }
    // Where the session's args say which session, no switch is asked for.
    daemon.start_failure = 0;
    // Checked on the recorded calls, which accumulate across the cases above, so only the last
    // entry is compared.
    connection c(5);
    script_host(c, good_args);
    desktop::enable_restart(c.desktop());
    ASSERT_TRUE(eventually([&] { return restart_watches(c, 1) == 1; }));
    EXPECT_EQ(daemon.recorded().back(), "start i " + package_id + " c session=4");
}

TEST_F(restart_resume, not_allowed_is_only_logged) {
    connection c(5);
    // With restart disallowed, enable logs and returns before the chain.
    c.desktop().set_restart_allowed(false);
    desktop::enable_restart(c.desktop());
    EXPECT_TRUE(logged("desktop: restart&resume is not allowed"));
    // Wait before checking that the chain's first log never appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(logged("desktop: enabling restart&resume"));
}

TEST_F(restart_resume, admin_mode_without_a_stream_installs_the_service_only) {
    connection c(5);
    netbuf credentials;
    // The credentials hold only a user name.
    pelk::netbuf_push_string(credentials, "user");
    desktop::services().admin_mode(c.desktop(), credentials);
    ASSERT_TRUE(eventually([&] { return !daemon.recorded().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the version query reaches the daemon in admin mode.
    EXPECT_EQ(daemon.recorded(), std::vector<std::string>{"version"});
    EXPECT_FALSE(logged("desktop: enabling admin mode failed"));
    // No runtime: the failure is logged.
    daemon.runtime.clear();
    desktop::services().admin_mode(c.desktop(), credentials);
    EXPECT_TRUE(eventually([&] { return logged("desktop: enabling admin mode failed"); }));
}

} // namespace
} // namespace channel_test
