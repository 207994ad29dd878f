// The console watcher with recording callbacks and controls.

#include "KAVU_daemon/console_watcher.h"
#include "pelk/format.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/log_capture.h"

#include <utility>
#include <gtest/gtest.h>

namespace {

using agent_fixture::counting_ctrl;
using agent_fixture::recording_cb;
using daemon_impl::console;
using daemon_impl::os_proc_cb;
using daemon_impl::os_proc_ctrl;

// A process monitored with "session_switch" and then driven through a whole start, so each test
// gets one watched process in the named session; ctrl counts terminate calls and inner records
// which events the watcher let through.
struct watched_proc {
    pelk::refc_obj<counting_ctrl> ctrl{new counting_ctrl};
    pelk::refc_obj<recording_cb> inner{new recording_cb};
    // Events are sent through cb, which monitor may swap for a filtering wrapper, while inner
    // keeps what actually reached the starter.
    pelk::refc_obj<os_proc_cb> cb{inner};

    // Monitored with "session_switch", then started in session.
    watched_proc(const std::string& session, uint64_t pid) {
        // Monitoring comes before the start events so the watcher learns the session and pid; the
        // "output" sent last is not passed on, as the second test's expected events show.
        console().monitor({{"session_switch", "1"}}, ctrl, cb);
        cb->starting();
        cb->session(session);
        cb->started(pid);
        cb->output("text");
    }
    // Log lines name a process by its controller's address, so tests build expected text from
    // this.
    std::string address() const { return pelk::to_string_ptr(static_cast<const void*>(ctrl.get_raw())); }
};

class ConsoleWatcher : public ::testing::Test {
protected:
    // console() is shared by every test, so resetting on both ends keeps one test's console and
    // watched processes out of the next.
    void SetUp() override { daemon_impl::detail::reset_console_watcher(); }
    void TearDown() override { daemon_impl::detail::reset_console_watcher(); }
};

TEST_F(ConsoleWatcher, UnwatchedProcessesKeepTheirCallbacks) {
    // Both an absent and an empty "session_switch" leave a process unwatched: monitor returns 0,
    // cb is left as inner, and a switch terminates nothing.
    for (const auto& params : {daemon_impl::environment{}, daemon_impl::environment{{"session_switch", ""}}}) {
        pelk::refc_obj<counting_ctrl> ctrl(new counting_ctrl);
        pelk::refc_obj<recording_cb> inner(new recording_cb);
        pelk::refc_obj<os_proc_cb> cb(inner);
        EXPECT_EQ(console().monitor(params, ctrl, cb), 0);
        EXPECT_EQ(cb.get_raw(), inner.get_raw());
        console().console_changed("other");
        EXPECT_EQ(ctrl->terminated, 0);
    }
}

TEST_F(ConsoleWatcher, WatchedProcessesSeeOnlySessionStartAndEnd) {
    console().console_changed("A");
    watched_proc p("A", 12);
    p.cb->stopped(3);
    // stopped is a final event, so this later error reaches nobody.
    p.cb->error("");
    EXPECT_EQ(p.inner->events(), (std::vector<std::string>{"session A", "started 12", "stopped 3"}));
    EXPECT_EQ(p.ctrl->terminated, 0);
}

TEST_F(ConsoleWatcher, SwitchTerminatesTheOldConsolesProcessesAndKeepsTheNew) {
    console().console_changed("A");
    watched_proc a1("A", 1), a2("A", 2);
    test_support::log_capture log;
    console().console_changed("B");
    EXPECT_EQ(a1.ctrl->terminated, 1);
    EXPECT_EQ(a2.ctrl->terminated, 1);
    const void* first = a1.ctrl.get_raw();
    const void* second = a2.ctrl.get_raw();
    // The log lists the terminated processes by ascending address, so the expected text orders the
    // two pointers first.
    if (second < first) std::swap(first, second);
    const std::string joined = pelk::to_string_ptr(first) + "," + pelk::to_string_ptr(second);
    EXPECT_EQ(log.count("new console: B terminating other procs: " + joined), 1u);

    watched_proc b("B", 3);
    EXPECT_EQ(b.ctrl->terminated, 0);
    // The same console again: nothing happens, nothing is logged.
    log.take();
    console().console_changed("B");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(b.ctrl->terminated, 0);
    // The terminated ones are gone from the watch: only b goes now.
    console().console_changed("A");
    EXPECT_EQ(b.ctrl->terminated, 1);
    EXPECT_EQ(a1.ctrl->terminated, 1);
    // a1 and a2 left the watch when they were terminated, so only b's address is in this switch's
    // log line.
    EXPECT_EQ(log.count("terminating other procs: " + b.address()), 1u);
}

TEST_F(ConsoleWatcher, ProcessOutsideTheConsoleIsTerminatedWhenStarted) {
    console().console_changed("C");
    watched_proc c("C", 2);
    test_support::log_capture log;
    // D's session differs from the current console C, so it is terminated as soon as its start
    // arrives, and C's process is untouched.
    watched_proc d("D", 3);
    EXPECT_EQ(d.ctrl->terminated, 1);
    EXPECT_EQ(log.count("wrong session: " + d.address() + " terminating ..."), 1u);
    EXPECT_EQ(c.ctrl->terminated, 0);
    // Its starter still hears the start.
    EXPECT_EQ(d.inner->events(), (std::vector<std::string>{"session D", "started 3"}));
}

TEST_F(ConsoleWatcher, BeforeAnyConsoleEveryProcessWithASessionIsWrong) {
    watched_proc p("A", 1);
    // No console has been reported yet, so any session fails to match and the process is
    // terminated at start.
    EXPECT_EQ(p.ctrl->terminated, 1);
    // A process without a session is not watched and not terminated.
    pelk::refc_obj<counting_ctrl> ctrl(new counting_ctrl);
    pelk::refc_obj<os_proc_cb> cb(new recording_cb);
    console().monitor({{"session_switch", "1"}}, ctrl, cb);
    // This process never reported a session, so the watcher does not track it and no switch
    // touches it.
    cb->started(5);
    console().console_changed("A");
    console().console_changed("B");
    EXPECT_EQ(ctrl->terminated, 0);
}

TEST_F(ConsoleWatcher, EndedProcessIsNoLongerWatched) {
    console().console_changed("A");
    watched_proc p("A", 1);
    // error is a final event that ends the watch, so the switch to B below does not terminate this
    // process.
    p.cb->error("failed");
    p.cb->stopped(0);  // a second final event reaches nobody
    console().console_changed("B");
    EXPECT_EQ(p.ctrl->terminated, 0);
    EXPECT_EQ(p.inner->events(), (std::vector<std::string>{"session A", "started 1", "error failed"}));
}

TEST_F(ConsoleWatcher, ThrowingTerminateDoesNotStopTheOthers) {
    class throwing_ctrl final : public os_proc_ctrl {
    public:
        // A controller whose terminate throws, to show the watcher logs the failure and still
        // terminates the other processes of the old console.
        void terminate() override { throw pelk::exception("no"); }
    };
    console().console_changed("A");
    pelk::refc_obj<os_proc_ctrl> bad(new throwing_ctrl);
    pelk::refc_obj<os_proc_cb> cb(new recording_cb);
    console().monitor({{"session_switch", "1"}}, bad, cb);
    cb->session("A");
    cb->started(1);
    watched_proc good("A", 2);
    test_support::log_capture log;
    console().console_changed("B");
    EXPECT_EQ(good.ctrl->terminated, 1);
    EXPECT_EQ(log.count("failed to call terminate for " + pelk::to_string_ptr(static_cast<const void*>(bad.get_raw()))),
              1u);
}

TEST_F(ConsoleWatcher, WaiterLearnsTheNextConsole) {
    console().console_changed("A");
    std::string now;
    // now is set to the current console, and the returned future resolves at the next console
    // change.
    pelk::fut<std::string> next = console().current_console(now);
    EXPECT_EQ(now, "A");
    EXPECT_TRUE(console().is_console_session("A"));
    EXPECT_FALSE(console().is_console_session(""));
    EXPECT_TRUE(next.is_pending());
    // An empty console name does not count as a change, so the future stays pending until "B".
    console().console_changed("");  // ignored
    EXPECT_TRUE(next.is_pending());
    console().console_changed("B");
    EXPECT_EQ(next.wait(0, false), "B");
}

} // namespace
