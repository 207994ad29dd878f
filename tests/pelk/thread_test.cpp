/*
 * Tests the semaphore, the pelk::thread life cycle and the pool, the logging and counting of
 * failed thread starts, the one-time start-up of the sync and thread globals, and the
 * process-control calls that end or signal the process. Hooks set through pelk::detail and the log
 * filter are process-wide, so tests set them back to nullptr before ending. Tests that need a
 * fresh process or end it run as gtest death tests with the threadsafe style, which starts the
 * child anew, or in a child from run_forked.
 */
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/init.h"
#include "pelk/logger.h"
#include "pelk/process_control.h"
#include "pelk/semaphore.h"
#include "pelk/thread.h"
#include "pelk/thread_pool.h"
#include "task_helpers.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(semaphore, timed_waits) {
    // The mode is changed only around construction, so each semaphore is built under one setting
    // and the waits below run with monotonic waits back on.
    for (bool monotonic : {true, false}) {
        SCOPED_TRACE(monotonic);
        pelk::detail::set_monotonic_waits(monotonic);
        pelk::semaphore s(2147483647, 0);
        pelk::detail::set_monotonic_waits(true);
        const int64_t start = pelk::tick_ms();
        // Nothing is posted, so the 50 ms wait times out; 45 leaves slack for tick resolution.
        // Zero and negative timeouts only poll.
        EXPECT_FALSE(s.wait_ms(50));
        EXPECT_GE(pelk::tick_ms() - start, 45);
        s.post();
        EXPECT_TRUE(s.wait_ms(0));
        EXPECT_FALSE(s.wait_ms(0));
        EXPECT_FALSE(s.wait_ms(-5));
        s.post();
        s.post();
        EXPECT_TRUE(s.wait_s(0));
        s.wait();
    }
}

TEST(semaphore, wakes_a_waiter_on_another_thread) {
    pelk::semaphore ping(2147483647, 0), pong(2147483647, 0);
    // Each round the main thread posts ping and waits for pong, so the 100 round trips need the
    // echo thread to wake on every post.
    struct echo : pelk::thread {
        pelk::semaphore &in, &out;
        echo(pelk::semaphore& i, pelk::semaphore& o) : thread(false, "echo", 1), in(i), out(o) {}
        ~echo() override { join(); }
        void run() override {
            for (int i = 0; i < 100; ++i) {
                in.wait();
                out.post();
            }
        }
    } t(ping, pong);
    t.start();
    for (int i = 0; i < 100; ++i) {
        ping.post();
        ASSERT_TRUE(pong.wait_s(10));
    }
}

// run blocks until gate is posted, giving a thread that has started but not finished; the
// destructor joins so the thread ends before gate is destroyed.
struct gated : pelk::thread {
    pelk::semaphore gate{2147483647, 0};
    std::atomic<bool> finished{false};
    explicit gated(const std::string& name = "", int number = 0) : thread(false, name, number) {}
    ~gated() override { join(); }
    void run() override {
        gate.wait();
        finished = true;
    }
};

TEST(thread, names) {
    gated named("N", 3), unnamed;
    // The name is the given name and number joined by a colon, and empty when no name is given.
    EXPECT_EQ(named.name(), "N:3");
    EXPECT_EQ(unnamed.name(), "");
}

TEST(thread, join_waits_for_run_and_may_repeat) {
    gated t;
    t.start();
    EXPECT_FALSE(t.finished);
    t.gate.post();
    t.join();
    EXPECT_TRUE(t.finished);
    t.join();
}

TEST(thread, destroying_a_started_thread_blocks_until_run_returns) {
    std::atomic<bool> ran{false};
    pelk::semaphore entered(2147483647, 0);
    // run touches nothing of the object itself: its members are gone before
    // the base destructor waits.
    struct slow : pelk::thread {
        std::atomic<bool>* ran;
        pelk::semaphore* entered;
        slow(std::atomic<bool>* r, pelk::semaphore* e) : thread(false, "", 0), ran(r), entered(e) {}
        void run() override {
            // ran is read into a local before entered is posted: once posted, the owner may leave
            // its scope and the members may be gone.
            std::atomic<bool>* r = ran;
            entered->post();
            usleep(50000);
            *r = true;
        }
    };
    {
        slow t(&ran, &entered);
        t.start();
        entered.wait();
    }
    EXPECT_TRUE(ran);
}

TEST(thread, deletes_itself_when_done) {
    // Static so the local class can use it: a local class cannot refer to the enclosing function's
    // automatic variables.
    static pelk::semaphore* gone;
    pelk::semaphore s(2147483647, 0);
    gone = &s;
    struct self_deleting : pelk::thread {
        self_deleting() : thread(true, "", 0) {}
        ~self_deleting() override { gone->post(); }
        void run() override {}
    };
    (new self_deleting)->start();
    EXPECT_TRUE(s.wait_s(10));
}

TEST(thread, second_start_throws_detach) {
    gated t;
    t.start();
    const int32_t errors = pelk::thread_error_count();
    try {
        t.start();
        ADD_FAILURE();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'detach'");
    }
    EXPECT_EQ(pelk::thread_error_count(), errors);  // a refusal is not a failed start
    // Opening the gate lets run return, so the destructor's join ends.
    t.gate.post();
}

std::mutex log_mutex;
std::vector<std::string> log_lines;  // guarded by log_mutex
// Log filter that appends each line under log_mutex and returns 0.
int capture(const char* line, size_t length, int, void*) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line, length);
    return 0;
}

TEST(thread, failed_start_is_logged_and_counted) {
    pelk::set_log_filter(&capture);
    // Every pthread_create call fails with EAGAIN until the hook is cleared.
    pelk::detail::set_thread_create([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    int32_t host_counter = 40;
    const int32_t local_before = pelk::thread_error_count();
    {
        gated t;
        EXPECT_THROW(t.start(), pelk::exception);
        // From here failures count into host_counter, taking it from 40 to 41, while the local
        // count keeps the single rise from the first failure.
        pelk::detail::set_thread_error_counter(&host_counter);
        EXPECT_THROW(t.start(), pelk::exception);  // not started, so it may try again
    }
    pelk::detail::set_thread_create(nullptr);
    pelk::detail::set_thread_error_counter(nullptr);
    pelk::set_log_filter(nullptr);
    EXPECT_EQ(host_counter, 41);
    EXPECT_EQ(pelk::thread_error_count(), local_before + 1);
    std::lock_guard lock(log_mutex);
    // Each failed start logs two lines: the pthread_create error, then the count it updated.
    ASSERT_EQ(log_lines.size(), 4u);
    EXPECT_EQ(log_lines[0], "thread startup: pthread_create failed: Resource temporarily unavailable");
    EXPECT_EQ(log_lines[1], "thread startup: error count: " + std::to_string(local_before + 1));
    EXPECT_EQ(log_lines[3], "thread startup: error count: 41");
    // log_lines is global, so it is emptied for any later test.
    log_lines.clear();
}

// The first failed start of a fresh process, where no log writer runs yet:
// its report starts the writer, whose thread begins by taking the lock that
// orders starts. A start, or a pool's post, that reported while holding it
// waited for good, and every fork after it too. Checked in a child started
// anew (a death test), so that nothing has logged before.
std::atomic<bool> fail_next_create{false};
int fail_once(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    // exchange clears the flag as it reads it, so exactly one create fails and later ones go to
    // pthread_create.
    if (fail_next_create.exchange(false)) return EAGAIN;
    return pthread_create(t, a, fn, arg);
}

enum first_failure { by_a_start, by_a_post };

// Exit codes: 0 all held, 2 the start did not throw, 3 it took over 1 s,
// 4 the posts' tasks did not run, 5 the fork's child failed; SIGALRM: hung.
void first_failed_start_without_a_log_writer(first_failure how) {
    ::alarm(20);
    pelk::thread_pool pool = pelk::thread_pool::create(4, 10000);
    pelk::semaphore ran(2147483647, 0);
    const auto post = [&] { pool.post(test_tasks::make([&] { ran.post(); })); };
    pelk::detail::set_thread_create(&fail_once);
    fail_next_create = true;
    const int64_t start = pelk::tick_ms();
    if (how == by_a_start) {
        gated t;
        try {
            t.start();
            std::_Exit(2);
        } catch (const pelk::exception&) {
        }
    } else {
        post();  // its worker fails to start: the task waits for the next worker
    }
    if (pelk::tick_ms() - start > 1000) std::_Exit(3);
    post();
    // A failed post leaves its task queued until the next worker starts, so by_a_post waits for
    // both tasks.
    for (int i = 0; i < (how == by_a_post ? 2 : 1); ++i)
        if (!ran.wait_s(10)) std::_Exit(4);
    // A forked child must also post and run a task, so the first failure cannot have left the lock
    // that orders starts taken across the fork.
    const int status = test_support::run_forked([&] {
        post();
        return ran.wait_s(10) ? 0 : 1;
    });
    std::_Exit(test_support::exited_with(status, 0) ? 0 : 5);
}

TEST(thread_death, a_first_failed_start_returns_and_posts_and_forks_go_on) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_failed_start_without_a_log_writer(by_a_start), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(first_failed_start_without_a_log_writer(by_a_post), testing::ExitedWithCode(0), "");
}

// Once-only process state: checked in a child process.
void start_up_sequence() {
    pelk::init_clock();
    pelk::init_time_source();
    pelk::init_thread();
    // Before init_sync(true) there is no local process lock, and init_sync(false) leaves it unset.
    bool ok = pelk::local_process_lock() == nullptr;
    pelk::init_sync(false);  // the host gave its own lock
    ok = ok && pelk::local_process_lock() == nullptr;
    pelk::init_sync(true);
    pelk::rec_mutex* m = pelk::local_process_lock();
    ok = ok && m != nullptr;
    {
        pelk::scoped_lock a(*m);
        pelk::scoped_lock b(*m);  // recursive
    }
    pelk::semaphore s(2147483647, 0);
    ok = ok && !s.wait_ms(10);
    // std::exit ends the death-test child with 0 only if every check held.
    std::exit(ok ? 0 : 1);
}

TEST(thread_death, start_up_of_the_sync_and_thread_globals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_up_sequence(), testing::ExitedWithCode(0), "");
}

void noisy_hook() { std::fputs("fatal hook ran\n", stderr); }

TEST(process_control_death, fatal_error_runs_the_hook_then_dies_by_sigsegv) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // fatal_error runs the installed hook first, so its text reaches stderr, and then ends by
    // SIGSEGV; without a hook it still ends by SIGSEGV.
    EXPECT_EXIT(
        {
            pelk::detail::set_fatal_error_hook(&noisy_hook);
            pelk::fatal_error();
        },
        testing::KilledBySignal(SIGSEGV), "fatal hook ran");
    EXPECT_EXIT(pelk::fatal_error(), testing::KilledBySignal(SIGSEGV), "");  // no hook installed
}

bool host_reports_crashes(const char*) { return true; }

TEST(process_control_death, fatal_error_after_start_up_with_and_without_the_crash_set_up) {
    struct row {
        bool host_reports_crashes;  // then the crash set-up is skipped and installs no hook
        int signal;
    } rows[] = {{true, SIGSEGV}, {false, SIGABRT}};
    for (const row& r : rows) {
        // init_runtime reads the table built here; with a crash_report entry fatal_error ends by
        // SIGSEGV, without one by SIGABRT. A false return from init_runtime exits the child with
        // 1.
        const int status = test_support::run_forked([&r]() -> int {
            // A host table without a fatal hook.
            test_support::runtime_table table(pelk::rpt::min_version);
            if (r.host_reports_crashes)
                table.set(pelk::rpt::crash_report, reinterpret_cast<const void*>(&host_reports_crashes));
            if (!pelk::init_runtime(table.get())) return 1;
            pelk::fatal_error();
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal)
            << "host reports crashes " << r.host_reports_crashes << ", status " << status;
    }
}

TEST(process_control_death, kill_self) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // kill_self(true) exits with status 0, while false ends the process by SIGKILL.
    EXPECT_EXIT(pelk::kill_self(true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pelk::kill_self(false), testing::KilledBySignal(SIGKILL), "");
}

TEST(process_control, signal_setup_without_a_host) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
    // ending the process; SIGCHLD gets a handler rather than the default or ignore.
    pelk::ignore_sigpipe();
    pelk::catch_sigchld();
    struct sigaction pipe_action {}, child_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigaction(SIGCHLD, nullptr, &child_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
    EXPECT_NE(child_action.sa_handler, SIG_DFL);
    EXPECT_NE(child_action.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

} // namespace
