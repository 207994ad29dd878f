// The agent registry on the stand-in tick, with connections that only count
// what they are sent and fake logind answers for seat0.

#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/console_watcher.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/fake_tick.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using agent_fixture::fake_logind;
using daemon_impl::agent_registry;
using daemon_impl::proxy_service;
namespace fake_tick = test_support::fake_tick;

// Sends succeed and go nowhere: the registry only needs a connection it can hold and compare.
class fake_connection final : public proxy_service {
public:
    using proxy_service::proxy_service;
    bool send(netbuf&) override { return true; }
};

// Records each presence change as "<session> have" or "<session> gone"; console_session and
// keeps_console answer from fields a test sets.
class recording_notify final : public daemon_impl::agent_notify {
public:
    void agent_changed(const std::string& session, bool present) override {
        std::lock_guard lock(mutex);
        changes.push_back(session + (present ? " have" : " gone"));
    }
    std::string console_session() override {
        std::lock_guard lock(mutex);
        return preferred;
    }
    bool keeps_console() override { return keeps; }

    std::mutex mutex;
    std::vector<std::string> changes;
    std::string preferred;  // guarded by mutex
    std::atomic<bool> keeps{false};
};

class AgentRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        fake_tick::start();
        daemon_impl::detail::reset_console_watcher();
        // next_ is the console watcher's next report; reported() takes it and arms the one after.
        next_ = daemon_impl::console().current_console(ignored_);
    }
    void TearDown() override {
        // Unregisters every connection made here, so none carries over through
        // agent_registry::get() into the next test.
        for (auto& c : made_) registry().unregister_agent(c);
        registry().set_notify(nullptr);
        fake_logind::uninstall();
        fake_tick::stop();
        daemon_impl::detail::reset_console_watcher();
    }

    static agent_registry& registry() { return agent_registry::get(); }

    pelk::refc_obj<proxy_service> add(const std::string& session) {
        pelk::refc_obj<proxy_service> c(new fake_connection(session));
        made_.push_back(c);
        registry().register_agent(c);
        // fake_tick moves only when advanced, so these 10 ticks keep registration times distinct
        // and ordered.
        fake_tick::advance(10);  // later registrations have later ticks
        return c;
    }

    // The session the console watcher was told next, or "" when it was not told.
    std::string reported(int wait_ms = 5000) {
        try {
            std::string s = next_.wait(wait_ms, false);
            // Once a value came, a fresh future is taken, so the next call waits for a new report
            // instead of this one.
            next_ = daemon_impl::console().current_console(ignored_);
            return s;
        } catch (const pelk::exception&) {
            return "";
        }
    }

    recording_notify notify;  // outlives TearDown's unregistrations
    std::vector<pelk::refc_obj<proxy_service>> made_;
    pelk::fut<std::string> next_;
    std::string ignored_;
};

TEST_F(AgentRegistry, SingleAgentIsReportedOnceTheDelayHasPassed) {
    fake_logind::install("r1", 0, "r1");
    add("r1");
    // Registered at t, add moved the tick to t+10; at t+1490 nothing is reported, at t+1510 r1 is:
    // the delay ends between the two.
    fake_tick::advance(1480);
    EXPECT_EQ(reported(200), "");
    fake_tick::advance(20);
    EXPECT_EQ(reported(), "r1");
    EXPECT_EQ(registry().console_session(), "r1");
}

TEST_F(AgentRegistry, LaterAgentIsChosenAndFoundForTheConsole) {
    fake_logind::install("", 0, "r2b");
    const auto a = add("r2a");
    const auto b = add("r2b");
    fake_tick::advance(1500);
    EXPECT_EQ(reported(), "r2b");
    // With no preference, "" and "console" both give the later agent, b, which is also seat0's
    // session.
    EXPECT_EQ(registry().find_agent(""), b);
    EXPECT_EQ(registry().find_agent("console"), b);
    EXPECT_EQ(registry().find_agent("r2a"), a);
    EXPECT_FALSE(registry().find_agent("r2none"));
}

TEST_F(AgentRegistry, ConsoleReportIsEvaluatedAtOnceAndWins) {
    fake_logind::install("", 0, "r3a");
    const auto a = add("r3a");
    add("r3b");
    registry().report_console(a, true);
    EXPECT_EQ(reported(), "r3a");
    EXPECT_EQ(registry().find_agent("console"), a);
    // The pending delayed evaluation was cancelled with it.
    fake_tick::advance(1500);
    EXPECT_EQ(reported(200), "");
}

TEST_F(AgentRegistry, ConsoleAgentGoingHandsTheConsoleToTheNextOne) {
    fake_logind::install("", 0, "r4a");
    const auto a = add("r4a");
    const auto b = add("r4b");
    registry().report_console(a, true);
    EXPECT_EQ(reported(), "r4a");
    registry().unregister_agent(a);
    fake_logind::set_seat0("r4b");
    // The delay counts from a's going: 1499 ticks later nothing, at 1500 the remaining agent, b,
    // is reported.
    fake_tick::advance(1499);
    EXPECT_EQ(reported(200), "");
    fake_tick::advance(1);
    EXPECT_EQ(reported(), "r4b");
    // No agent left: nothing is told and the console stays.
    registry().unregister_agent(b);
    fake_tick::advance(1500);
    EXPECT_EQ(reported(300), "");
    EXPECT_EQ(registry().console_session(), "r4b");
    EXPECT_FALSE(registry().find_agent(""));
}

TEST_F(AgentRegistry, NewerConnectionReplacesTheOlderOne) {
    fake_logind::install("", 0, "r5");
    registry().set_notify(&notify);
    const auto first = add("r5");
    pelk::refc_obj<proxy_service> second(new fake_connection("r5"));
    made_.push_back(second);
    // register_agent returns the connection of the same session it replaced; registering second
    // again returns second itself.
    EXPECT_EQ(registry().register_agent(second), first);
    EXPECT_FALSE(registry().register_agent(second) == first);  // itself now
    // The replaced one's reports and its going change nothing.
    registry().report_console(first, true);
    // first no longer counts: its console report leaves is_console false, and its unregistering
    // leaves second in place.
    EXPECT_FALSE(first->is_console);
    registry().unregister_agent(first);
    EXPECT_EQ(registry().find_agent("r5"), second);
    registry().unregister_agent(second);
    EXPECT_FALSE(registry().find_agent("r5"));
    std::lock_guard lock(notify.mutex);
    // Only the session's first arrival and its final going reach notify; the replacement is no
    // change.
    EXPECT_EQ(notify.changes, (std::vector<std::string>{"r5 have", "r5 gone"}));
}

// Any local user can start an agent; only logind's console is ever told.
TEST_F(AgentRegistry, AgentOutsideTheSeatConsoleIsNeverReported) {
    fake_logind::install("", 0, "r6real");
    const auto other = add("r6other");
    fake_tick::advance(1500);
    // r6other is not seat0's session, so neither the delay nor its own report makes it the
    // console.
    EXPECT_EQ(reported(300), "");
    registry().report_console(other, true);
    EXPECT_EQ(reported(300), "");
    EXPECT_NE(registry().console_session(), "r6other");
}

TEST_F(AgentRegistry, NotifyCanPreferASessionOrKeepTheConsole) {
    fake_logind::install("", 0, "r7a");
    notify.preferred = "r7a";
    registry().set_notify(&notify);
    const auto a = add("r7a");
    add("r7b");
    // notify's preferred session wins over the later r7b.
    EXPECT_EQ(registry().find_agent(""), a);
    fake_tick::advance(1500);
    EXPECT_EQ(reported(), "r7a");
    notify.keeps = true;
    fake_logind::set_seat0("r7b");
    add("r7c");
    fake_tick::advance(1500);
    // With keeps_console true, neither seat0 moving to r7b nor a new agent changes the console.
    EXPECT_EQ(reported(300), "");
}

// Counts logind's seat0 queries.
struct counted_seat0 {
    static inline std::atomic<int> queries{0};
    static std::string query() {
        ++queries;
        return fake_logind::active_seat0();
    }
};

TEST_F(AgentRegistry, RepeatedAndRapidReportsAreFoldedAndLogindsConsoleIsChosen) {
    fake_logind::install("", 0, "r8real");
    counted_seat0::queries = 0;
    // The same queries as fake_logind's, but seat0's goes through the counter.
    daemon_impl::detail::set_logind_queries(
        {&fake_logind::session_of_pid, &fake_logind::session_owner, &counted_seat0::query});
    const auto real = add("r8real");
    const auto other = add("r8other");
    // The same report again and again is evaluated once.
    for (int i = 0; i < 1000; ++i) registry().report_console(other, true);
    EXPECT_EQ(reported(300), "");
    // A thousand identical reports cost a single seat0 query, and other's session is not seat0's,
    // so nothing is reported.
    EXPECT_EQ(counted_seat0::queries.load(), 1);

    // The real console's agent reports, then the other one changes its
    // state a thousand times and so reported last: one evaluation, and
    // logind's session is chosen.
    registry().report_console(real, true);
    fake_tick::advance(1);
    for (int i = 0; i < 1000; ++i) {
        registry().report_console(other, false);
        registry().report_console(other, true);
    }
    // The toggling burst is folded into one more query; seat0 is r8real, so real wins although
    // other reported last.
    fake_tick::advance(100);
    EXPECT_EQ(reported(), "r8real");
    EXPECT_EQ(counted_seat0::queries.load(), 2);
}

} // namespace
