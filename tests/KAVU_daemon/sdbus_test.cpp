// Login sessions against a private bus with the stand-in logind, sd-login
// files fabricated in the sandbox's /run/systemd, and the library search.

#include "tests/support/eventually.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/sdbus.h"
#include "pelk/clock.h"
#include "pelk/file.h"
#include "pelk/os_info.h"
#include "pelk/timer.h"
#include "tests/KAVU_daemon/test_logind.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <thread>

namespace {

using daemon_impl::sdbus_helper;
using test_support::error_text;
namespace fs = std::filesystem;

// The test machine must hold libsystemd at this path, because the listing rows name it directly.
constexpr const char* libsystemd_path = "/lib/x86_64-linux-gnu/libsystemd.so.0";

using test_support::eventually;

// load throws when no listed library qualifies, which fails the calling test.
pelk::refc_obj<sdbus_helper> loaded_helper() {
    pelk::refc_obj<sdbus_helper> h(new sdbus_helper);
    h->load();
    return h;
}

// SetUp stops early unless the private etc is in place and the shared test logind reports ready.
class logind_test : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        ASSERT_TRUE(test_logind::shared().ready());
    }
};

// set_library_listing_command replaces the command whose output lists libraries. Each row writes a
// listing to a file and has cat print it. Only absolute paths are tried, in order, whether they
// follow "=>" or start the line.
TEST(LoadLibsystemd, FirstListedThatOpensWins) {
    ASSERT_EQ(::access(libsystemd_path, R_OK), 0);
    struct row {
        std::string listing;
        std::string error;
    };
    const row rows[] = {
        // A line without "=>" counts when it begins with "/".
        {std::string("\tlibsystemd.so.9 (libc6,x86-64) => /nonexistent/libsystemd.so.9\n  ") + libsystemd_path + "\n",
         "no exception"},
        {"\tlibsystemd.so.9 (libc6,x86-64) => /nonexistent/libsystemd.so.9\n", "cannot get libsystemd.so lib (line:313)"},
        {"", "cannot get libsystemd.so lib (line:313)"},
        {"libsystemd.so.0 => relative/libsystemd.so.0\n", "cannot get libsystemd.so lib (line:313)"},
        // A library that opens but is not libsystemd stops the search.
        {std::string("x => /lib/x86_64-linux-gnu/libz.so.1\n") + libsystemd_path + "\n", "cannot load all symbols (line:326)"},
    };
    for (const auto& r : rows) {
        const std::string file = "/tmp/kavu_listing";
        pelk::write_file(file, r.listing);
        daemon_impl::detail::set_library_listing_command("cat " + file);
        test_support::log_capture logs;
        pelk::refc_obj<sdbus_helper> h(new sdbus_helper);
        EXPECT_EQ(error_text([&] { h->load(); }), r.error) << r.listing;
        // A listed path that fails to open is logged exactly once, and the search goes on.
        if (r.listing.find("/nonexistent/") != std::string::npos) {
            EXPECT_EQ(logs.count("cannot get libsystemd from /nonexistent/libsystemd.so.9"), 1u);
        }
        // lib is set exactly when load succeeded, so a failed search leaves no library in the
        // helper.
        EXPECT_EQ(h->lib != nullptr, r.error == "no exception");
        ::unlink(file.c_str());
    }
    // With an empty command, load searches the machine's own listing again, as the check below and
    // later tests expect.
    daemon_impl::detail::set_library_listing_command("");
    // The machine's own cache lists it.
    EXPECT_NE(loaded_helper()->fn.uid_get_sessions, nullptr);
}

// This process's connections that completed their handshake with the bus.
size_t own_bus_connections() {
    // busctl prints one line per unique bus name, with the owner's pid in the second column.
    const std::string listing = pelk::read_command_output("/usr/bin/busctl --system list --unique --no-legend");
    const std::string pid = std::to_string(::getpid());
    size_t n = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, owner;
        fields >> name >> owner;
        // A line with fewer fields leaves owner empty and adds nothing.
        n += owner == pid;
    }
    return n;
}

// The helper's connection is complete once opened: sd-bus drops one whose
// handshake nobody finishes within 90 s, and the process-wide helper may be
// opened long before its first query.
TEST_F(logind_test, OpenedBusHasCompletedItsHandshake) {
    // Counting before and after isolates the one connection that open_bus adds from any this
    // process already holds.
    const size_t before = own_bus_connections();
    pelk::refc_obj<sdbus_helper> h = loaded_helper();
    ASSERT_TRUE(h->open_bus());
    EXPECT_EQ(own_bus_connections(), before + 1);
}

TEST_F(logind_test, ActiveConsoleSessionChecks) {
    using props = std::map<std::string, std::pair<std::string, std::string>>;
    struct row {
        std::string id;
        props set;
        std::string seat;
        std::string error;
    };
    // This property set passes every check. Each row but the last changes one property or the seat
    // so that exactly one check fails.
    const props good{{"Type", {"s", "x11"}}, {"State", {"s", "active"}}, {"Name", {"s", "nobody"}},
                     {"Display", {"s", ":0"}}, {"IdleHint", {"b", "false"}}, {"Leader", {"u", "4242"}},
                     {"LockedHint", {"b", "true"}}};
    // Copies the good set with one property replaced.
    auto with = [&](const std::string& name, const std::string& type, const std::string& value) {
        props p = good;
        p[name] = {type, value};
        return p;
    };
    const row rows[] = {
        {"20", with("Type", "s", "wayland"), "seat0", "session invalid - switch to X11 (line:470)"},
        {"21", with("State", "s", "online"), "seat0", "session invalid (line:463)"},
        {"22", with("Id", "s", "other"), "seat0", "session invalid (line:479)"},
        {"23", good, "seat1", "session invalid (line:496)"},
        {"24", good, "seat0", "no exception"},
    };
    pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
    for (const auto& r : rows) {
        // Each row adds a fresh session on seat0 and then points its Seat property at the row's
        // seat. A seat other than seat0 is refused.
        ASSERT_TRUE(test_logind::add_session(r.id, "seat0", 0, "nobody", r.set));
        ASSERT_TRUE(test_logind::set_property(test_logind::session_path(r.id), "org.freedesktop.login1.Session", "Seat",
                                              {"(so)", r.seat, "/org/freedesktop/login1/seat/" + r.seat}));
        daemon_impl::session_ref got;
        EXPECT_EQ(error_text([&] { got = h->active_console_session(); }), r.error) << r.id;
        // console_path holds the row's session path even when the session is refused.
        EXPECT_EQ(h->console_path, test_logind::session_path(r.id));
        if (r.error == "no exception") {
            EXPECT_EQ(got, (daemon_impl::session_ref{r.id, test_logind::session_path(r.id)}));
        }
    }
    // Session 24 passed, so the follow-up queries read its properties: Leader as a number and both
    // hints as bools. A missing property and a string read as a bool fail with the same message.
    const daemon_impl::session_ref s{"24", test_logind::session_path("24")};
    EXPECT_EQ(h->get_session("24"), s);
    EXPECT_EQ(h->active_console_session_info(), (daemon_impl::session_info{"24", s.path, "nobody"}));
    EXPECT_EQ(h->get_leader(s), 4242u);
    EXPECT_TRUE(h->get_bool_property(s, "LockedHint"));
    EXPECT_FALSE(h->get_bool_property(s, "IdleHint"));
    EXPECT_EQ(error_text([&] { h->get_string_property(s, "NoSuchProperty"); }), "cannot read property (line:596)");
    EXPECT_EQ(error_text([&] { h->get_bool_property(s, "Name"); }), "cannot read property (line:596)");

    // The command layer's logind queries now answer from logind.
    daemon_impl::install_logind_queries();
    const auto q = daemon_impl::detail::get_logind_queries();
    EXPECT_EQ(q.active_seat0_session(), "24");
    uid_t owner = 1;
    EXPECT_TRUE(q.session_owner("24", owner));
    EXPECT_EQ(owner, 65534u);
    daemon_impl::detail::set_logind_queries({});
}

// sd-login reads these files; the sandbox's /run/systemd is empty tmpfs.
class sd_login_files : public testing::Test {
protected:
    // Four session files differ only in type and state. Each test then writes the user file naming
    // which of them belong to the user.
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        fs::create_directories("/run/systemd/sessions");
        fs::create_directories("/run/systemd/users");
        session("3", "x11", "active");
        session("4", "wayland", "active");
        session("5", "x11", "online");
        session("6", "x11", "closing");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all("/run/systemd/sessions", ec);
        fs::remove_all("/run/systemd/users", ec);
    }
    static void session(const std::string& id, const std::string& type, const std::string& state) {
        pelk::write_file("/run/systemd/sessions/" + id, "TYPE=" + type + "\nSTATE=" + state + "\n");
    }
    static void user_sessions(uid_t uid, const std::string& list) {
        const std::string path = "/run/systemd/users/" + std::to_string(uid);
        ::unlink(path.c_str());
        // ONLINE_SESSIONS and SESSIONS get the same list, so the order is the same whichever one
        // the helper reads.
        pelk::write_file(path, "NAME=u\nSTATE=active\nONLINE_SESSIONS=" + list + "\nSESSIONS=" + list + "\n");
    }
};

TEST_F(sd_login_files, SessionOfPidFallsBackToTheUsersLastX11Session) {
    pelk::refc_obj<sdbus_helper> h = loaded_helper();
    char* own = nullptr;
    // The fallback is reached only when sd-login finds no session for this process, so a run
    // inside a real login session is skipped.
    if (h->fn.pid_get_session(::getpid(), &own) >= 0) {
        std::free(own);
        GTEST_SKIP() << "this process is in a login session";
    }
    const uid_t uid = ::getuid();
    const std::pair<std::string, std::string> rows[] = {
        {"3 4 5 6", "5"},  // wayland and closing never qualify; the last one wins
        {"5 3", "3"},
        {"4 6", ""},
        {"9", ""},  // no session file
    };
    for (const auto& [list, expected] : rows) {
        user_sessions(uid, list);
        EXPECT_EQ(h->session_of_pid(::getpid()), expected) << list;
    }
    // A pid with no process gets no session.
    EXPECT_EQ(h->session_of_pid(999999999), "");

    // A process naming an x11 session in its own environment gets none: it
    // could name any session.
    ::unlink(("/run/systemd/users/" + std::to_string(uid)).c_str());
    // The child gets only these variables, and sleep gives it a live pid to ask about. Its
    // environment names x11 session 3, and with the user file gone no session may come back.
    std::string vars[] = {"XDG_SESSION_ID=3", "DISPLAY=:0", "XAUTHORITY=/x", "XDG_SESSION_TYPE=x11"};
    char* env[] = {vars[0].data(), vars[1].data(), vars[2].data(), vars[3].data(), nullptr};
    std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env), 0);
    EXPECT_EQ(h->session_of_pid(pid), "");
    ::kill(pid, SIGKILL);
    // Killing and reaping the child leaves no process behind for later tests.
    test_logind::wait_exit(pid);

    // sd-login's own answer wins, whatever the session's type.
    h->fn.pid_get_session = [](pid_t, char** out) {
        *out = ::strdup("c7");
        // Replacing the function pointer makes sd-login report a session. Its answer comes back
        // even though the user file names 3.
        return 0;
    };
    user_sessions(uid, "3");
    EXPECT_EQ(h->session_of_pid(::getpid()), "c7");
}

TEST_F(sd_login_files, SessionTypes) {
    pelk::refc_obj<sdbus_helper> h = loaded_helper();
    test_support::log_capture logs;
    // 3 is x11. 4 is wayland and is logged as an unknown type. 77 has no file, and the failed
    // lookup is logged.
    EXPECT_TRUE(h->is_x11_session("3"));
    EXPECT_FALSE(h->is_x11_session("4"));
    EXPECT_EQ(logs.count("unknown session 4 type: wayland"), 1u);
    EXPECT_FALSE(h->is_x11_session("77"));
    EXPECT_EQ(logs.count("cannot get session 77 type: "), 1u);
}

// Each row rebuilds seat0 and both display manager configs from nothing. ok turns false only when
// the seat0 file is missing or empty, or when no library is found. Display server problems are
// only listed as issues.
TEST(CheckIssues, PrerequisitesAndDisplayServer) {
    REQUIRE_PRIVATE_ETC();
    struct row {
        const char* seat0;   // null: no file
        const char* custom;  // /etc/gdm/custom.conf
        const char* daemon;  // /etc/gdm3/daemon.conf
        bool no_library;
        std::vector<std::string> issues;
        bool ok;
    };
    const char* on = "[daemon]\nWaylandEnable=false\n";
    // off keeps the disabling line only as a comment and then enables wayland, so only an
    // uncommented WaylandEnable=false may count.
    const char* off = "[daemon]\n#WaylandEnable=false\nWaylandEnable=true\n";
    const row rows[] = {
        {"x", on, nullptr, false, {}, true},
        {"x", on, on, false, {}, true},
        {"x", nullptr, nullptr, false, {"unknown display server"}, true},
        // The first file without the line ends the look.
        {"x", off, on, false, {"wayland is not supported"}, true},
        {"x", on, off, false, {"wayland is not supported"}, true},
        {"x", nullptr, off, false, {"wayland is not supported"}, true},
        {nullptr, on, nullptr, false, {"missing /run/systemd/seats/seat0"}, false},
        {"", off, nullptr, false, {"missing /run/systemd/seats/seat0", "wayland is not supported"}, false},
        {"x", on, nullptr, true, {"unable to load libsystemd"}, false},
    };
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/etc/gdm");
    fs::create_directories("/etc/gdm3");
    for (const auto& r : rows) {
        std::error_code ec;
        for (const char* p : {"/run/systemd/seats/seat0", "/etc/gdm/custom.conf", "/etc/gdm3/daemon.conf"})
            fs::remove(p, ec);
        if (r.seat0) pelk::write_file("/run/systemd/seats/seat0", r.seat0);
        if (r.custom) pelk::write_file("/etc/gdm/custom.conf", r.custom);
        if (r.daemon) pelk::write_file("/etc/gdm3/daemon.conf", r.daemon);
        // "true" prints nothing, so no library can be found. An empty command restores the normal
        // search.
        daemon_impl::detail::set_library_listing_command(r.no_library ? "true" : "");
        std::vector<std::string> issues;
        EXPECT_EQ(daemon_impl::check_issues(issues), r.ok);
        EXPECT_EQ(issues, r.issues);
    }
    daemon_impl::detail::set_library_listing_command("");
    std::error_code ec;
    fs::remove_all("/run/systemd/seats", ec);
    fs::remove_all("/etc/gdm", ec);
    fs::remove_all("/etc/gdm3", ec);
}

TEST(InstanceFlags, OwnIdentity) {
    const auto flags = daemon_impl::instance_flags();
    EXPECT_EQ(flags.at("uid"), std::to_string(::getuid()));
    // system is "true" only when both the real and the effective uid are 0. session only has to be
    // present.
    EXPECT_EQ(flags.at("system"), ::getuid() == 0 && ::geteuid() == 0 ? "true" : "false");
    EXPECT_EQ(flags.count("session"), 1u);
}

// Records each console session the watcher is told of.
std::mutex announced_mutex;
// record_console is called from the event loop thread while the test reads the list, hence the
// mutex.
std::vector<daemon_impl::session_info> announced;  // guarded by announced_mutex
void record_console(const daemon_impl::session_info& s) {
    std::lock_guard<std::mutex> lock(announced_mutex);
    announced.push_back(s);
}
size_t announced_count() {
    std::lock_guard<std::mutex> lock(announced_mutex);
    return announced.size();
}

// Once fake_tick is installed as the clock hook, timers see only the time that advance() sets.
// wake_timers makes waiting timers recheck that time after each step.
std::atomic<int64_t> fake_now{0};
int64_t fake_tick() { return fake_now.load(); }
void advance(int64_t ms) {
    fake_now += ms;
    pelk::detail::wake_timers();
}

TEST(ConsoleTracking, BurstGivesOneRefresh) {
    REQUIRE_PRIVATE_ETC();
    // A bus of its own: ending it is what ends the event loop.
    test_logind::bus bus("kavu_tracking_bus");
    ASSERT_TRUE(bus.ready());
    pelk::refc_obj<sdbus_helper> h = loaded_helper();
    ASSERT_TRUE(h->open_bus());
    ASSERT_TRUE(h->open_daemon_bus());
    // Before any session exists on seat0, the active console session cannot be read.
    EXPECT_EQ(error_text([&] { h->active_console_session(); }), "cannot read seat (line:453)");

    ASSERT_TRUE(test_logind::add_session("7", "seat0", 0, "nobody",
                                         {{"Type", {"s", "x11"}}, {"State", {"s", "active"}}, {"Name", {"s", "nobody"}},
                                          {"Display", {"s", ":0"}}, {"IdleHint", {"b", "false"}}}))
        << test_logind::last_error();
    {
        // What an earlier run of the test (a repeat) recorded is not this one's.
        std::lock_guard<std::mutex> lock(announced_mutex);
        // The vector is process-wide, so a repeated run would otherwise count the previous run's
        // announcements.
        announced.clear();
    }
    daemon_impl::detail::set_console_watcher(&record_console);
    // Starting the fake clock at the current real tick means switching to it moves time neither
    // backwards nor forwards.
    fake_now = pelk::tick_ms();
    pelk::detail::set_clock_hooks({&fake_tick, nullptr, nullptr});
    test_support::log_capture logs;

    // Subscribing runs the handler once at once.
    ASSERT_TRUE(h->watch_properties(test_logind::seat0_path, &sdbus_helper::on_seat_changed));
    // Subscribing has already queued one refresh.
    EXPECT_EQ(h->pending.load(), 1);
    // The lambda holds its own reference to the helper, which keeps it alive for as long as the
    // loop runs.
    std::thread loop([h] { h->event_loop(); });
    // Whichever way the test leaves: the bus's end ends the loop, and the
    // clock and the console watcher are the process's own again.
    struct ending {
        test_logind::bus& bus;
        std::thread& loop;
        ~ending() {
            bus.stop();
            if (loop.joinable()) loop.join();
            pelk::detail::set_clock_hooks({});
            pelk::detail::wake_timers();
            daemon_impl::detail::set_console_watcher(nullptr);
        }
    } const end{bus, loop};
    // Ten identical changes arrive in a burst. Each adds one to pending, so with the
    // subscription's 1 it reaches 11. A single announcement may only come once 1500 ms have
    // passed.
    const std::vector<std::string> active{"(so)", "7", test_logind::session_path("7")};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(test_logind::set_property(test_logind::seat0_path, "org.freedesktop.login1.Seat", "ActiveSession", active))
            << test_logind::last_error();
    EXPECT_TRUE(eventually([&] { return h->pending.load() == 11; }));
    advance(1499);
    // The real sleep gives the loop time to fire a timer too early before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(announced_count(), 0u);
    advance(1);
    ASSERT_TRUE(eventually([&] { return announced_count() == 1; }));
    {
        std::lock_guard<std::mutex> lock(announced_mutex);
        EXPECT_EQ(announced[0], (daemon_impl::session_info{"7", test_logind::session_path("7"), "nobody"}));
    }
    // The refresh clears pending.
    EXPECT_EQ(h->pending.load(), 0);

    // The same session again only logs.
    ASSERT_TRUE(test_logind::set_property(test_logind::seat0_path, "org.freedesktop.login1.Seat", "ActiveSession", active))
        << test_logind::last_error();
    ASSERT_TRUE(eventually([&] { return h->pending.load() == 1; }));
    advance(1500);
    // An active session equal to the last one announced is logged as the same and not announced
    // again.
    EXPECT_TRUE(eventually([&] { return logs.count("sdbus: session same") == 1; }));

    // A refused session keeps retrying every 5 s until the check passes.
    ASSERT_TRUE(test_logind::set_properties("7", {{"State", {"s", "online"}}})) << test_logind::last_error();
    ASSERT_TRUE(test_logind::set_property(test_logind::seat0_path, "org.freedesktop.login1.Seat", "ActiveSession", active))
        << test_logind::last_error();
    ASSERT_TRUE(eventually([&] { return h->pending.load() == 1; }));
    advance(1500);
    EXPECT_TRUE(eventually([&] { return logs.count("session active:online - 7") == 1; }));
    EXPECT_TRUE(eventually([&] { return h->pending.load() == 1; }));
    advance(5000);
    EXPECT_TRUE(eventually([&] { return logs.count("session active:online - 7") == 2; }));
    // The retry is armed after the line: the clock moves on only then.
    EXPECT_TRUE(eventually([&] { return h->pending.load() == 1; }));
    // Once the session is active again, the next retry passes and a second announcement is made,
    // even though the user name is now root.
    ASSERT_TRUE(test_logind::set_properties("7", {{"State", {"s", "active"}}, {"Name", {"s", "root"}}}))
        << test_logind::last_error();
    advance(5000);
    ASSERT_TRUE(eventually([&] { return announced_count() == 2; }));
    EXPECT_EQ(h->pending.load(), 0);

    // The agent's own session: its state is logged 500 ms after a change.
    h->own_session = {"7", test_logind::session_path("7")};
    sdbus_helper::on_session_changed(nullptr, h.get(), nullptr);
    sdbus_helper::on_session_changed(nullptr, h.get(), nullptr);
    advance(500);
    EXPECT_TRUE(eventually([&] { return logs.count("changed session 7 state: active") == 1; }));
    EXPECT_EQ(h->pending.load(), 0);

    bus.stop();
    loop.join();
    // Stopping the bus ends event_loop, and exactly one of the two error lines is logged on the
    // way out.
    EXPECT_EQ(logs.count("cannot process message") + logs.count("error in wait"), 1u);
}

} // namespace
