/*
 * Tests pelk::fut, a future that completes once with a value or an exception, and the task helpers
 * pcall, pcallm, pcatch and post_bool_call. These build a task that runs when all future arguments
 * are ready. Most cases use the inline scheduler, so a task runs inside whichever set_value call
 * completes its last input. The tracked and account types count live instances to show that tasks
 * release their copied arguments and held objects once run or discarded. The last case chains
 * tasks across a thread pool and a serial executor.
 */
#include "pelk/executor.h"
#include "pelk/fut.h"
#include "pelk/ptask.h"
#include "pelk/serial_executor.h"
#include "pelk/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Only pelk::exception is caught and turned into its text; any other exception propagates and
// fails the test.
template <typename F>
std::string thrown_text(F f) {
    try {
        f();
    } catch (const pelk::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(fut, completes_once) {
    pelk::fut<std::string> f;
    EXPECT_TRUE(f.is_pending());
    // get on a pending future throws "fut not set" instead of blocking.
    EXPECT_EQ(thrown_text([&] { f.get(); }), "fut not set");
    f.set_value("a");
    EXPECT_EQ(f.get(), "a");
    // A second set_value is ignored unless its second argument is true, which makes it throw.
    f.set_value("b");  // refused quietly
    EXPECT_EQ(thrown_text([&] { f.set_value("b", true); }), "fut already set");
    EXPECT_FALSE(f.set_exception(pelk::exception("late")));
    // A copy shares the completed state, so it reads the first value.
    EXPECT_EQ(pelk::fut<std::string>(f).get(), "a");
    EXPECT_FALSE(f.failed_exception());

    pelk::fut<int> g;
    EXPECT_TRUE(g.set_exception(pelk::exception("broken")));
    EXPECT_FALSE(g.set_exception(pelk::exception("again")));
    // Once failed, a later value is ignored and both get and wait rethrow the stored exception.
    g.set_value(1);
    EXPECT_EQ(thrown_text([&] { g.get(); }), "broken");
    EXPECT_EQ(thrown_text([&] { g.wait(0, false); }), "broken");
    ASSERT_TRUE(g.failed_exception());
    EXPECT_STREQ(g.failed_exception()->what(), "broken");
}

TEST(fut, zero_wait_times_out_and_leaves_the_future_settable) {
    pelk::fut<int> f;
    // A zero wait throws "/timeout" but leaves the future pending when its second argument is
    // false.
    EXPECT_EQ(thrown_text([&] { f.wait(0, false); }), "/timeout");
    EXPECT_TRUE(f.is_pending());
    f.set_value(7);
    EXPECT_EQ(f.wait(0, false), 7);

    pelk::fut<int> g;
    // With true, the timeout also fails the future, so a later set_exception is refused.
    EXPECT_EQ(thrown_text([&] { g.wait(0, true); }), "/timeout");
    EXPECT_TRUE(g.has_failed());
    EXPECT_FALSE(g.set_exception(pelk::exception("x")));
}

TEST(fut, waiters_on_other_threads_wake_on_completion) {
    for (bool fail : {false, true}) {
        pelk::fut<int> f;
        std::atomic<int> got{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([f, &got, i] {
                try {
                    got += f.wait(i % 2 ? -1 : 60000, false);
                } catch (const pelk::exception&) {
                    got += 100;
                }
            });
        // The pause lets waiters start blocking before completion, though the expected sums hold
        // either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fail)
            f.set_exception(pelk::exception("e"));
        else
            f.set_value(1);
        for (auto& t : waiters) t.join();
        EXPECT_EQ(got, fail ? 400 : 4);
    }
}

// Counts live copies, to see that tasks free their arguments.
struct tracked {
    // Counts copies and moves as well, so a zero count shows every copy a task made was destroyed.
    static inline std::atomic<int> alive{0};
    int v;
    explicit tracked(int x) : v(x) { ++alive; }
    tracked(const tracked& o) : v(o.v) { ++alive; }
    tracked(tracked&& o) noexcept : v(o.v) { ++alive; }
    ~tracked() { --alive; }
};

std::atomic<int> calls{0};
int add3(int a, const tracked& b, int c) {
    ++calls;
    return a + b.v + c;
}

TEST(ptask, runs_once_every_future_argument_is_ready) {
    calls = 0;
    pelk::fut<int> a, c;
    // Future and plain arguments mix; the task runs only after both a and c complete: 1 + 10 + 100
    // = 111.
    pelk::fut<int> r = pelk::pcall(pelk::inline_scheduler(), &add3, a, tracked(10), c);
    EXPECT_TRUE(r.is_pending());
    a.set_value(1);
    EXPECT_TRUE(r.is_pending());
    c.set_value(100);
    EXPECT_EQ(r.get(), 111);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tracked::alive, 0);

    // Arguments ready at creation: the task runs at once.
    EXPECT_EQ(pelk::pcall(pelk::inline_scheduler(), &add3, 1, tracked(2), 3).get(), 6);
}

TEST(ptask, a_failed_input_fails_the_result_without_calling) {
    calls = 0;
    {
        // The second argument fails first: the task leaves the first and runs.
        pelk::fut<int> a, c;
        // Failing c completes r with that exception at once, without waiting for a or calling
        // add3; a's later value finds no task left.
        pelk::fut<int> r = pelk::pcall(pelk::inline_scheduler(), &add3, a, tracked(0), c);
        c.set_exception(pelk::exception("second failed"));
        EXPECT_EQ(thrown_text([&] { r.get(); }), "second failed");
        EXPECT_EQ(tracked::alive, 0);  // run and destroyed; a no longer holds it
        a.set_value(1);
    }
    {
        // Failed before the task was built.
        pelk::fut<int> a, c;
        c.set_exception(pelk::exception("already failed"));
        pelk::fut<int> r = pelk::pcall(pelk::inline_scheduler(), &add3, a, tracked(0), c);
        EXPECT_EQ(thrown_text([&] { r.get(); }), "already failed");
        EXPECT_EQ(tracked::alive, 0);
    }
    EXPECT_EQ(calls, 0);
}

int throws_pelk() { throw pelk::exception("bad input"); }
int throws_other() { throw std::runtime_error("x"); }
void no_result(int* p) { *p = 5; }

TEST(ptask, results_of_calls) {
    EXPECT_EQ(thrown_text([] { pelk::pcall(pelk::inline_scheduler(), &throws_pelk).get(); }), "bad input");
    // A non-pelk exception from the call reaches the result as a pelk exception whose text is ":".
    EXPECT_EQ(thrown_text([] { pelk::pcall(pelk::inline_scheduler(), &throws_other).get(); }), ":");

    int x = 0;
    // A function returning void yields a fut<int> that completes with 1.
    pelk::fut<int> done = pelk::pcall(pelk::inline_scheduler(), &no_result, &x);
    EXPECT_EQ(done.get(), 1);
    EXPECT_EQ(x, 5);

    EXPECT_TRUE(pelk::post_bool_call(pelk::inline_scheduler(), [] { return true; }).get());

    // pcatch stores the outcome in a variant: index 0 holds the value, index 1 the caught
    // exception.
    pelk::fut<pelk::catch_result> caught = pelk::pcatch(pelk::inline_scheduler(), &throws_pelk);
    ASSERT_EQ(caught.get().index(), 1u);
    EXPECT_STREQ(std::get<1>(caught.get()).what(), "bad input");
    pelk::fut<int> in;
    pelk::fut<pelk::catch_result> value = pelk::pcatch(pelk::inline_scheduler(), [](int v) { return v * 2; }, in);
    in.set_value(21);
    EXPECT_EQ(std::get<0>(value.get()), 42);
}

struct account : pelk::refc_obj_class {
    static inline std::atomic<int> alive{0};
    account() { ++alive; }
    ~account() override { --alive; }
    int64_t total = 0;
    // With the test's inputs: 1 + 10 + size of "abc" 3 + 1000 = 1014, added to total.
    int64_t deposit(int a, int64_t b, const std::string& c, int d) { return total += a + b + int64_t(c.size()) + d; }
};

TEST(ptask, member_calls_keep_their_object_alive) {
    pelk::fut<int64_t> b;
    pelk::fut<std::string> c;
    pelk::fut<int64_t> r;
    {
        auto obj = pelk::make_refc<account>();
        // The local handle goes out of scope, but the task keeps the object, so one account stays
        // alive until the call runs.
        r = pelk::pcallm(pelk::inline_scheduler(), obj, &account::deposit, 1, b, c, 1000);
    }
    EXPECT_EQ(account::alive, 1);
    b.set_value(10);
    c.set_value("abc");
    EXPECT_EQ(r.get(), 1014);
    EXPECT_EQ(account::alive, 0);
}

TEST(ptask, discarded_tasks_leave_results_pending_and_free_their_waiters) {
    calls = 0;
    pelk::fut<int> consumer_result;
    {
        auto m = std::make_unique<pelk::manual_executor>();
        pelk::fut<int> produced = pelk::pcall(m->get_scheduler(), &add3, 1, tracked(1), 1);
        consumer_result = pelk::pcall(pelk::inline_scheduler(), &add3, produced, tracked(2), produced);
        // One tracked copy is held by each task.
        EXPECT_EQ(tracked::alive, 2);
        // Destroying the executor drops the unrun producer task and its tracked copy; produced
        // stays pending while the caller holds it.
        m.reset();  // the producer is released unrun
        // The caller's handle still could complete the producer's result.
        EXPECT_EQ(tracked::alive, 1);
        EXPECT_TRUE(produced.is_pending());
    }
    // Nobody can complete it now: the waiting consumer is released, not run.
    EXPECT_EQ(tracked::alive, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(consumer_result.is_pending());
    EXPECT_EQ(thrown_text([&] { consumer_result.wait(0, false); }), "/timeout");
}

int plus_one(int v) { return v + 1; }

TEST(ptask, chain_over_a_serial_executor_on_a_pool) {
    // Odd steps go through the serial executor and even ones straight to the pool; 200 increments
    // from 0 must give 200 whatever thread runs each step.
    pelk::thread_pool pool = pelk::thread_pool::create(4, 1000);
    pelk::serial_executor serial(pool.get_scheduler());
    pelk::fut<int> start;
    pelk::fut<int> f = start;
    for (int i = 0; i < 200; ++i)
        f = pelk::pcall(i % 2 ? serial.get_scheduler() : pool.get_scheduler(), &plus_one, f);
    start.set_value(0);
    EXPECT_EQ(f.wait(30000, false), 200);
}

} // namespace
