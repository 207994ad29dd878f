/*
 * Tests the timer scheduler against a fake tick that each test moves by hand, so due times are
 * checked without sleeping. The only real waits are the short negative checks and the long bound
 * reached on failure. The fixture installs the tick hook, and a recorder task logs the tick of
 * each run and posts a semaphore. Each test schedules through schedule_task, schedule_task_on or
 * the no-id form, steps the tick with advance_to, and reads back runs, releases and due times.
 * Later tests cover host timer hooks, a flag-gated fatal path and the clock helpers.
 */
#include "pelk/clock.h"
#include "pelk/process_control.h"
#include "pelk/semaphore.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "task_helpers.h"
#include "flag/item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using test_tasks::counters;
using test_tasks::eventually;
using test_tasks::make;

constexpr int64_t long_wait = 10000;  // real ms; only reached on failure

// Replaces the tick with one the test moves, so timer tests need no sleeps.
class timers : public testing::Test {
protected:
    // Static so that fake_tick and the recorder's task share one value. Atomic because timer and
    // pool threads read it while the test writes it.
    static inline std::atomic<int64_t> now{1000};
    static int64_t fake_tick() { return now.load(); }

    void SetUp() override {
        // Reset for each test. Tests that loop over on_pool reset it again themselves, since SetUp
        // runs only once per test.
        now = 1000;
        // Only the tick hook is given here; the clock test shows that the other two slots feed
        // clock_ms and realtime_ms.
        pelk::detail::set_clock_hooks({&fake_tick, nullptr, nullptr});
    }
    void TearDown() override {
        // Every test ends its timers.
        EXPECT_TRUE(eventually([] { return pelk::detail::local_timer_count() == 0; }));
        pelk::detail::set_clock_hooks({});
        // Waking the timers after restoring the hooks lets any timer thread re-check against the
        // restored tick.
        pelk::detail::wake_timers();
    }
    // The fake tick never moves on its own, so the timer thread is woken after each change to
    // compare its due times with the new value.
    static void advance_to(int64_t t) {
        now = t;
        pelk::detail::wake_timers();
    }

    // Records the tick of each run and posts fired.
    struct recorder {
        std::mutex mutex;
        std::vector<int64_t> ticks;  // guarded by mutex
        pelk::semaphore fired{2147483647, 0};
        counters c;
        // Adding busy_ms to the shared tick inside the run makes the run appear to last that long.
        // This is what lets timer_after's due time be measured from the end of a run.
        pelk::task_callback task(int64_t busy_ms = 0) {
            return make(
                [this, busy_ms] {
                    {
                        std::lock_guard lock(mutex);
                        ticks.push_back(now.load());
                    }
                    now += busy_ms;  // the run takes this long
                    fired.post();
                },
                &c);
        }
        // Returns a copy taken under the lock, so the caller can compare it while runs may still
        // append.
        std::vector<int64_t> seen() {
            std::lock_guard lock(mutex);
            return ticks;
        }
    };
};

TEST_F(timers, one_shot_at_a_tick) {
    // Each pass uses a fresh recorder and resets the tick, so the same checks run once with
    // on_pool false and once with it true.
    for (bool on_pool : {false, true}) {
        now = 1000;
        recorder r;
        int64_t id = 0;
        // With timer_once the time is an absolute tick: 1500 with the tick at 1000 is due 500
        // ticks later, while the past tick 5 in the next test runs at once.
        pelk::schedule_task(&id, 1500, pelk::timer_once, on_pool, r.task());
        EXPECT_GE(id, 1);
        // A negative check only shows that nothing fired within 30 real ms; 1499 is one tick short
        // of due.
        EXPECT_FALSE(r.fired.wait_ms(30));
        advance_to(1499);
        EXPECT_FALSE(r.fired.wait_ms(30));
        advance_to(1500);
        ASSERT_TRUE(r.fired.wait_ms(long_wait));
        // The release can come after the run posts fired, so it is polled for rather than read
        // once.
        ASSERT_TRUE(eventually([&] { return r.c.releases == 1; }));
        EXPECT_EQ(r.c.runs, 1);
        // A one-shot that has run is no longer known, so cancelling it returns 0.
        EXPECT_EQ(pelk::cancel_task(id), 0);  // already gone
    }
}

TEST_F(timers, one_shot_in_the_past_runs_at_once) {
    recorder r;
    pelk::schedule_task_noid(5, pelk::timer_once, false, r.task());
    ASSERT_TRUE(r.fired.wait_ms(long_wait));
    ASSERT_TRUE(eventually([&] { return r.c.releases == 1; }));
}

TEST_F(timers, repeat_after_period_measured_from_the_end_of_each_run) {
    for (bool on_pool : {false, true}) {
        now = 1000;
        recorder r;
        int64_t id = 0;
        // timer_after with period 100 from tick 1000 is first due at 1100. The run adds 30 and
        // ends at 1130, so the next due time is 1130 + 100 = 1230.
        pelk::schedule_task(&id, 100, pelk::timer_after, on_pool, r.task(30));
        advance_to(1099);
        EXPECT_FALSE(r.fired.wait_ms(30));
        advance_to(1100);
        ASSERT_TRUE(r.fired.wait_ms(long_wait));  // run ends at 1130
        // The timer is re-armed only after the run returns, on another thread, so the due time is
        // polled until it reads 1230 before the tick moves on.
        ASSERT_TRUE(eventually([&] { return pelk::detail::timer_due(id) == 1230; }));
        advance_to(1229);
        EXPECT_FALSE(r.fired.wait_ms(30));
        advance_to(1230);
        ASSERT_TRUE(r.fired.wait_ms(long_wait));
        EXPECT_EQ(r.seen(), (std::vector<int64_t>{1100, 1230}));
        // A repeating timer stays registered, so cancel finds it and returns 1; this leaves two
        // runs and exactly one release.
        EXPECT_EQ(pelk::cancel_task(id), 1);
        ASSERT_TRUE(eventually([&] { return r.c.releases == 1; }));
        EXPECT_EQ(r.c.runs, 2);
    }
}

TEST_F(timers, repeat_now_then_period) {
    recorder r;
    int64_t id = 0;
    // timer_now_then runs once at the current tick 1000, then every 50 ticks: due at 1050, then
    // 1100. A default-constructed scheduler takes the place of the on_pool flag.
    pelk::schedule_task_on(&id, 50, pelk::timer_now_then, pelk::scheduler{}, r.task());
    ASSERT_TRUE(r.fired.wait_ms(long_wait));  // at once
    EXPECT_EQ(r.seen(), std::vector<int64_t>{1000});
    ASSERT_TRUE(eventually([&] { return pelk::detail::timer_due(id) == 1050; }));
    advance_to(1050);
    ASSERT_TRUE(r.fired.wait_ms(long_wait));
    ASSERT_TRUE(eventually([&] { return pelk::detail::timer_due(id) == 1100; }));
    advance_to(1100);
    ASSERT_TRUE(r.fired.wait_ms(long_wait));
    EXPECT_EQ(r.seen(), (std::vector<int64_t>{1000, 1050, 1100}));
    EXPECT_EQ(pelk::cancel_task(id), 1);
    ASSERT_TRUE(eventually([&] { return r.c.releases == 1; }));
}

TEST_F(timers, cancel_before_due_releases_without_running) {
    recorder r;
    int64_t id = 0;
    pelk::schedule_task(&id, 2000, pelk::timer_once, false, r.task());
    EXPECT_EQ(pelk::cancel_task(id), 1);
    EXPECT_EQ(r.c.releases, 1);  // at once, on the cancelling thread
    // Moving past the old due tick shows the cancelled timer never runs. Later cancels of the same
    // id, of 0 and of a negative id all return 0.
    advance_to(3000);
    EXPECT_FALSE(r.fired.wait_ms(30));
    EXPECT_EQ(r.c.runs, 0);
    EXPECT_EQ(pelk::cancel_task(id), 0);
    EXPECT_EQ(pelk::cancel_task(0), 0);
    EXPECT_EQ(pelk::cancel_task(-3), 0);
}

TEST_F(timers, cancel_during_a_run_releases_right_after_it) {
    for (bool on_pool : {false, true}) {
        now = 1000;
        pelk::semaphore entered(2147483647, 0), gate(2147483647, 0);
        counters c;
        int64_t id = 0;
        // The task signals entry and then blocks on gate, so the test can cancel while a run is in
        // progress.
        pelk::task_callback t = make([&] {
            entered.post();
            gate.wait();
        }, &c);
        pelk::schedule_task(&id, 10, pelk::timer_now_then, on_pool, t);
        ASSERT_TRUE(entered.wait_ms(long_wait));
        EXPECT_EQ(pelk::cancel_task(id), 1);  // does not wait for the run
        // While the run is blocked the callback is not yet released; its release follows once the
        // gate lets the run return.
        EXPECT_EQ(c.releases, 0);
        gate.post();
        ASSERT_TRUE(eventually([&] { return c.releases == 1; }));
        // A further 1000 ticks covers many 10-tick periods, yet no second entry comes, so the
        // cancel also stopped re-arming.
        advance_to(now + 1000);
        EXPECT_FALSE(entered.wait_ms(30));
        EXPECT_EQ(c.runs, 1);
        EXPECT_EQ(pelk::detail::local_timer_count(), 0u);
    }
}

TEST_F(timers, rearming_and_the_timer_thread_lifetime) {
    recorder r;
    // The one-shot at 1010 runs and leaves no timers behind, which must let the timer thread end.
    pelk::schedule_task_noid(1010, pelk::timer_once, false, r.task());
    advance_to(1010);
    ASSERT_TRUE(r.fired.wait_ms(long_wait));
    // No timer left: the thread ends; a later timer starts a new one.
    ASSERT_TRUE(eventually([] { return !pelk::detail::timer_thread_running(); }));
    int64_t id = 0;
    pelk::schedule_task(&id, 1020, pelk::timer_once, false, r.task());
    // Scheduling again has to start a new timer thread before schedule_task returns.
    EXPECT_TRUE(pelk::detail::timer_thread_running());
    // Re-arm: cancel and schedule again for another tick.
    EXPECT_EQ(pelk::cancel_task(id), 1);
    // The id variable is overwritten with the new timer's id; this one runs on the pool at 1030.
    pelk::schedule_task(&id, 1030, pelk::timer_once, true, r.task());
    advance_to(1030);
    ASSERT_TRUE(r.fired.wait_ms(long_wait));
    EXPECT_EQ(r.seen(), (std::vector<int64_t>{1010, 1030}));
    // Three callbacks were made: two ran and one was cancelled, so there are three releases in
    // all.
    ASSERT_TRUE(eventually([&] { return r.c.releases == 3; }));
}

TEST_F(timers, exceptions_do_not_stop_a_repeating_timer) {
    counters c;
    pelk::semaphore fired(2147483647, 0);
    int64_t id = 0;
    // The task throws a pelk::exception on every run. The timer still re-arms to 1010 and runs
    // again, and one cancel ends it with a single release.
    pelk::schedule_task(&id, 10, pelk::timer_now_then, false, make([&] {
                            fired.post();
                            throw pelk::exception("task failed");
                        }, &c));
    ASSERT_TRUE(fired.wait_ms(long_wait));
    ASSERT_TRUE(eventually([&] { return pelk::detail::timer_due(id) == 1010; }));
    advance_to(1010);
    ASSERT_TRUE(fired.wait_ms(long_wait));
    pelk::cancel_task(id);
    ASSERT_TRUE(eventually([&] { return c.releases == 1; }));
}

TEST_F(timers, a_scheduler_that_discards_the_run_ends_the_timer) {
    counters c;
    // The executor's scheduler, telling when the timer's run was handed over.
    struct handing {
        pelk::manual_executor executor;
        std::atomic<bool> posted{false};
        // Forwards the run and release to the manual executor first and only then sets posted, so
        // once posted reads true the executor holds the run.
        static void post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) noexcept {
            auto* h = static_cast<handing*>(context);
            pelk::manual_executor::scheduler_post(&h->executor, run, release, argument);
            h->posted = true;
        }
    };
    auto m = std::make_unique<handing>();
    int64_t id = 0;
    pelk::schedule_task_on(&id, 10, pelk::timer_now_then, pelk::scheduler{&handing::post, m.get()},
                           make([] {}, &c));
    // Handed to the executor before the executor goes away unrun.
    ASSERT_TRUE(eventually([&] { return m->posted.load(); }));
    // Destroying the executor with the run still queued must release the callback without running
    // it and end the timer, so a later cancel finds nothing.
    m.reset();
    EXPECT_EQ(c.releases, 1);
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(pelk::cancel_task(id), 0);
}

TEST_F(timers, timer_futures) {
    pelk::fut<int> f;
    int64_t id = 0;
    // Fills f with a future that completes at tick 1200 and writes the timer id to id; the
    // completed value is 1.
    pelk::make_timer_fut(&f, 1200, &id);
    EXPECT_TRUE(f.is_pending());
    advance_to(1200);
    EXPECT_EQ(f.wait(long_wait, false), 1);

    pelk::fut<int> g;
    pelk::make_timer_fut(&g, 5000, &id);
    // Cancelling a timer future before its tick makes get throw a pelk::exception whose text is
    // just ":". ADD_FAILURE marks the case where no exception came.
    EXPECT_EQ(pelk::cancel_task(id), 1);
    try {
        g.get();
        ADD_FAILURE();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), ":");
    }
}

// Host timer functions stand in for the local tables when given.
struct host_calls {
    // Calls made to the host hooks below, in order. It is static, so the test clears it first.
    static inline std::vector<std::string> log;
};
// Host add hook: returns the fixed id 77 and logs whether the pool was asked for.
int64_t host_add(int64_t, int32_t, bool use_pool, pelk::task_fn, pelk::task_fn, void*) {
    host_calls::log.push_back(use_pool ? "add pool" : "add");
    return 77;
}
// Out-parameter form of add: writes 78 when given a place for it.
void host_add_out(int64_t* out, int64_t, int32_t, bool, pelk::task_fn, pelk::task_fn, void*) {
    host_calls::log.push_back("add_out");
    if (out) *out = 78;
}
int64_t host_add_on(int64_t, int32_t, pelk::post_fn, void*, pelk::task_fn, pelk::task_fn, void*) {
    host_calls::log.push_back("add_on");
    return 79;
}
int host_cancel(int64_t id) {
    host_calls::log.push_back("cancel " + std::to_string(id));
    return 5;
}

TEST(timer_hooks, host_functions_are_used_first) {
    host_calls::log.clear();
    // Installed in two steps. Without add_out, schedule_task goes to add; once add_out is set,
    // schedule_task uses it instead, as the log's third entry shows. schedule_task_on goes to
    // add_on, and cancel_task goes to cancel, whose result 5 is passed back unchanged.
    pelk::detail::timer_hooks h;
    h.add = &host_add;
    h.cancel = &host_cancel;
    h.add_on = &host_add_on;
    pelk::detail::set_timer_hooks(h);
    int64_t id = 0;
    pelk::task_callback nothing{};
    pelk::schedule_task(&id, 1, 1, true, nothing);
    EXPECT_EQ(id, 77);
    pelk::schedule_task_on(&id, 1, 1, pelk::inline_scheduler(), nothing);
    EXPECT_EQ(id, 79);
    h.add_out = &host_add_out;
    pelk::detail::set_timer_hooks(h);
    pelk::schedule_task(&id, 1, 1, false, nothing);
    EXPECT_EQ(id, 78);
    EXPECT_EQ(pelk::cancel_task(78), 5);
    pelk::detail::set_timer_hooks({});
    EXPECT_EQ(host_calls::log, (std::vector<std::string>{"add pool", "add_on", "add_out", "cancel 78"}));
}

// Writes the line the death test matches on stderr, so the expected output shows the fatal hook
// was reached.
void fatal_hook() { std::fputs("fatal hook ran\n", stderr); }

TEST(timer_flags_death, repeating_timer_without_id_cannot_be_released_under_lib_1474) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // has timer threads live.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* text = "2024-06-11 LIB-1474 do not allow delete of repeating tasks without task id";
    // With the flag pinned on, the child cancels a one-shot with an id, then schedules a repeating
    // timer without an id and cancels it by id + 1. It is expected to print the fatal hook's line
    // and die by SIGSEGV; exit(3) is reached only if it does not.
    EXPECT_EXIT(
        {
            flag::testing::pin(text, true);
            pelk::detail::set_fatal_error_hook(&fatal_hook);
            int64_t id = 0;
            pelk::schedule_task(&id, 100000, pelk::timer_once, false, make([] {}));
            pelk::cancel_task(id);
            pelk::schedule_task_noid(100000, pelk::timer_after, false, make([] {}));
            pelk::cancel_task(id + 1);
            std::exit(3);
        },
        testing::KilledBySignal(SIGSEGV), "fatal hook ran");
    // Off (the default), or with an id: released normally.
    counters c;
    // The test counts on ids being handed out one after another, so id - 1 is the timer scheduled
    // without an id just before.
    int64_t id = 0;
    pelk::schedule_task_noid(100000, pelk::timer_after, false, make([] {}, &c));
    pelk::schedule_task(&id, 100000, pelk::timer_after, false, make([] {}, &c));
    pelk::cancel_task(id - 1);
    pelk::cancel_task(id);
    flag::testing::pin(text, true);
    pelk::schedule_task(&id, 100000, pelk::timer_after, false, make([] {}, &c));
    pelk::cancel_task(id);
    flag::testing::unpin(text);
    // Three releases: the no-id and id timers cancelled with the flag off, and the id timer
    // cancelled with it pinned on.
    EXPECT_EQ(c.releases, 3);
}

TEST(clock, clocks_and_splits) {
    const int64_t a = pelk::tick_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The real tick must advance at least 15 ms over a 20 ms sleep, leaving room for coarse
    // clocks.
    EXPECT_GE(pelk::tick_ms() - a, 15);
    EXPECT_GT(pelk::monotonic_ns(), 0);
    const int64_t wall = pelk::realtime_ms();
    EXPECT_GT(wall, int64_t(1600000000000));
    EXPECT_LE(pelk::clock_ms() - wall, 1000);
    // split_ms divides milliseconds into whole seconds and the remainder: 12345 gives 12 and 345.
    EXPECT_EQ(pelk::split_ms(12345).seconds, 12);
    EXPECT_EQ(pelk::split_ms(12345).milliseconds, 345);
    // The three hooks feed tick_ms, clock_ms and realtime_ms, in that order. tick_seconds and
    // clock_seconds split the hooked values: 4321 into 4 seconds, and 9876 into 876 ms.
    pelk::detail::set_clock_hooks({[] { return int64_t(4321); }, [] { return int64_t(9876); }, [] { return int64_t(5); }});
    EXPECT_EQ(pelk::tick_ms(), 4321);
    EXPECT_EQ(pelk::clock_ms(), 9876);
    EXPECT_EQ(pelk::realtime_ms(), 5);
    EXPECT_EQ(pelk::tick_seconds().seconds, 4);
    EXPECT_EQ(pelk::clock_seconds().milliseconds, 876);
    pelk::detail::set_clock_hooks({});
}

} // namespace
