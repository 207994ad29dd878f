// A copy of the runtime that requires the host's services: the binding and
// the services it backs fail instead of falling back to local ones. Each case
// runs in a forked child (binding is once per process).

#include "pelk/abi/rpt_api.h"
#include "pelk/init.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// 0 bound, 1 refused with the expected text, 2 anything else.
int bind_expecting(pelk::rpt_api* table, const char* refusal) {
    // Set before binding so that missing host entries cause failures instead of local fallbacks.
    pelk::detail::require_host_services(true);
    try {
        pelk::init bind(table);
    } catch (const std::exception& e) {
        // A refusal counts only when its text matches exactly; any other exception, or one where
        // binding was expected, returns 2.
        return refusal && std::string(e.what()) == refusal ? 1 : 2;
    }
    return refusal ? 2 : 0;
}

struct binding_case {
    const char* name;
    // Zero means binding is tried with a null table pointer.
    int32_t version;  // 0: no table
    bool drop_lock, drop_unlock;
    const char* refusal;  // null: binds
};

// A missing table and version 15 are both refused, as is a table lacking both lock entries. Either
// lock entry alone is enough to bind.
TEST(host_services, binding_needs_a_table_and_one_lock_entry) {
    for (const binding_case c : {binding_case{"no table", 0, false, false, "pelk-rpt api missing"},
                                 binding_case{"version 15", 15, false, false, "pelk-rpt api missing"},
                                 binding_case{"no lock entries", 16, true, true, ":Error in 'init_pelklock'"},
                                 binding_case{"lock only", 16, false, true, nullptr},
                                 binding_case{"unlock only", 16, true, false, nullptr},
                                 binding_case{"full table", 20, false, false, nullptr}}) {
        const int status = test_support::run_forked([c] {
            if (c.version == 0) return bind_expecting(nullptr, c.refusal);
            test_support::runtime_table table(c.version);
            test_support::fill_recording_hooks(table);
            if (c.drop_lock) table.set(pelk::rpt::lock, nullptr);
            if (c.drop_unlock) table.set(pelk::rpt::unlock, nullptr);
            return bind_expecting(table.get(), c.refusal);
        });
        // Refusing rows must exit with 1 and binding rows with 0.
        EXPECT_TRUE(test_support::exited_with(status, c.refusal ? 1 : 0)) << c.name;
    }
}

TEST(host_services, scheduler_pool_comes_only_from_the_host) {
    // Versions 16 to 19 carry no pool entry: the binding stands, the pool fails.
    const int status = test_support::run_forked([] {
        // A version 19 table binds, but asking for the scheduler pool then throws.
        test_support::runtime_table table(19);
        test_support::fill_recording_hooks(table);
        if (bind_expecting(table.get(), nullptr) != 0) return 2;
        try {
            (void)pelk::scheduler_pool();
        } catch (const std::exception& e) {
            return std::string(e.what()) == ":Error in 'scheduler_pool'" ? 0 : 3;
        }
        return 4;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;

    const int hooked = test_support::run_forked([] {
        test_support::runtime_table table(20);
        test_support::fill_recording_hooks(table);
        if (bind_expecting(table.get(), nullptr) != 0) return 2;
        (void)pelk::scheduler_pool();
        // With version 20, the pool request reaches the host's hook exactly once.
        return test_support::calls().scheduler_pool.load() == 1 ? 0 : 3;
    });
    EXPECT_TRUE(test_support::exited_with(hooked, 0)) << hooked;
}

// Returns the text of any std::exception, so the expected messages can be written into the failure
// stream.
std::string what(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(host_services, time_scheduling_and_logging_go_to_the_host_only) {
    // Each hook present: the host's answers and calls.
    EXPECT_EQ(test_support::failures_in_child([](std::ostringstream& failures) {
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  if (bind_expecting(table.get(), nullptr) != 0) failures << "not bound\n";
                  auto& calls = test_support::calls();
                  // The tick must be the recording host's value, not a local clock.
                  if (pelk::relative_time() != 424242) failures << "not the host's tick\n";
                  pelk::fut<int> timer;
                  int64_t id = 0;
                  // A timer must go through add_timer_out once, never add_timer_on_out, and report
                  // a non-zero id.
                  pelk::make_timer_fut(&timer, 5000, &id);
                  if (calls.add_timer_out.load() != 1 || calls.add_timer_on_out.load() != 0 || id == 0)
                      failures << "timer not through the 0xac hook\n";
                  const std::string prefix = "TRANS.1.";
                  // Level 1 is filtered out. Level 0 lines arrive as "name: text", the prefix
                  // string goes before the name, and an empty name leaves the bare text.
                  pelk::log_write(pelk::logger("ft"), 1, "dropped", 7);
                  pelk::log_write(pelk::logger("ft"), 0, "hello", 5);
                  pelk::log_write(pelk::logger("ft", &prefix), 0, "hi", 2);
                  pelk::log_write(pelk::logger(""), 0, "bare", 4);
                  std::lock_guard lock(calls.mutex);
                  if (calls.log_lines != std::vector<std::string>{"ft: hello", "TRANS.1.ft: hi", "bare"})
                      failures << "log lines: " << calls.log_lines.size() << "\n";
              }),
              "");
    // Without the hooks there is no local stand-in.
    EXPECT_EQ(test_support::failures_in_child([](std::ostringstream& failures) {
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  // With the tick and timer entries removed, relative_time and timer creation
                  // throw, and no local timer thread is started.
                  table.set(pelk::rpt::tick, nullptr);
                  table.set(pelk::rpt::add_timer_out, nullptr);
                  if (bind_expecting(table.get(), nullptr) != 0) failures << "not bound\n";
                  failures << what([] { (void)pelk::relative_time(); }) << "\n";
                  failures << what([] {
                      pelk::fut<int> timer;
                      pelk::make_timer_fut(&timer, 5000, nullptr);
                  }) << "\n";
                  if (pelk::detail::timer_thread_running()) failures << "local timer thread\n";
              }),
              ":Error in 'relative_time'\n:Error in 'schedule_task'\n");
}

} // namespace
