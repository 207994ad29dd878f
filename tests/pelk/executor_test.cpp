#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/executor.h"
#include "pelk/semaphore.h"
#include "pelk/serial_executor.h"
#include "pelk/thread.h"
#include "pelk/thread_pool.h"
#include "task_helpers.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitized.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test_tasks::counters;
using test_tasks::make;

using test_tasks::eventually;

TEST(executor, inline_scheduler_runs_then_releases_and_drops_exceptions) {
    counters c;
    std::vector<int> order;
    const pelk::scheduler s = pelk::inline_scheduler();
    s.post(make([&] { order.push_back(1); }, &c));
    s.post(make([&] { throw std::runtime_error("x"); }, &c));
    s.post(make([&] { throw pelk::exception("y"); }, &c));
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.releases, 3);
}

TEST(executor, manual_executor_runs_batches_in_order_until_stopped) {
    counters c;
    std::vector<int> order;
    {
        pelk::manual_executor m;
        for (int i = 0; i < 3; ++i) m.post(make([&order, i] { order.push_back(i); }, &c));
        bool idle = false;
        EXPECT_TRUE(m.run_one(&idle));
        EXPECT_FALSE(idle);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

        m.get_scheduler().post(make([&order] { order.push_back(3); }, &c));
        m.stop();
        EXPECT_FALSE(m.run_one(&idle));  // stopped: the queued task stays unrun
        m.post(make([&order] { order.push_back(9); }, &c));
    }
    // Tasks left queued at destruction are released, not run.
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.releases, 5);
}

TEST(executor, global_queue_keeps_tasks_unrun) {
    counters c;
    const size_t before = pelk::detail::global_queue_size();
    pelk::global_queue_scheduler(true).post(make([] {}, &c));
    pelk::global_queue_scheduler(false).post(make([] {}, &c));
    EXPECT_EQ(pelk::detail::global_queue_size(), before + 2);
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(c.releases, 0);
}

TEST(serial_executor, dispatches_one_drain_per_busy_period) {
    pelk::manual_executor m;
    std::vector<int> order;
    counters c;
    {
        pelk::serial_executor s(m.get_scheduler());
        for (int i = 0; i < 3; ++i) s.post(make([&order, i] { order.push_back(i); }, &c));
        // One drain job queued on the manual executor for all three.
        bool idle = false;
        ASSERT_TRUE(m.run_one(&idle));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

        // A task posted from inside a running task is taken by the same drain.
        s.post(make(
            [&] {
                order.push_back(3);
                s.post(make([&order] { order.push_back(4); }, &c));
            },
            &c));
        ASSERT_TRUE(m.run_one(&idle));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(c.releases, 5);

        // Idle again: the next post dispatches a new drain.
        s.post(make([&order] { order.push_back(5); }, &c));
        ASSERT_TRUE(m.run_one(&idle));
        EXPECT_EQ(order.size(), 6u);
        s.post(make([&order] { order.push_back(6); }, &c));
    }
    // The executor handle went with a task still waiting for its drain job;
    // the drain job holds the state, and running it still runs the task.
    bool idle = false;
    ASSERT_TRUE(m.run_one(&idle));
    EXPECT_EQ(order.size(), 7u);
    EXPECT_EQ(c.releases, 7);
}

TEST(serial_executor, tasks_never_run_are_released) {
    counters c;
    {
        auto m = std::make_unique<pelk::manual_executor>();
        pelk::serial_executor s(m->get_scheduler());
        s.post(make([] {}, &c));
        s.post(make([] {}, &c));
        m.reset();  // discards the drain job
    }
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(c.releases, 2);
}

TEST(serial_executor, posts_from_several_threads_run_one_at_a_time_in_order) {
    pelk::thread_pool pool = pelk::thread_pool::create(8, 1000);
    std::vector<int> ran;  // written only by the serial executor's tasks
    std::atomic<int> active{0};
    std::atomic<bool> overlap{false};
    counters c;
    pelk::semaphore all_done(2147483647, 0);
    constexpr int producers = 4, per_producer = 250, total = producers * per_producer;
    {
        pelk::serial_executor s(pool.get_scheduler());
        std::mutex post_order;  // makes the posting order one global sequence
        int next = 0;           // guarded by post_order
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < per_producer; ++i) {
                    std::lock_guard lock(post_order);
                    const int n = next++;
                    s.post(make(
                        [&, n] {
                            if (active.fetch_add(1) != 0) overlap = true;
                            ran.push_back(n);
                            active.fetch_sub(1);
                            if (n == total - 1) all_done.post();
                        },
                        &c));
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(all_done.wait_s(30));
    }
    EXPECT_FALSE(overlap);
    ASSERT_EQ(ran.size(), size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_TRUE(eventually([&] { return c.releases == total; }));
}

TEST(thread_pool, queues_beyond_its_limit_and_ends_idle_workers) {
    pelk::thread_pool pool = pelk::thread_pool::create(2, 100);
    pelk::semaphore gate1(2147483647, 0), gate2(2147483647, 0), started(2147483647, 0), third_ran(2147483647, 0);
    std::thread::id first, third;
    pool.post(make([&] {
        first = std::this_thread::get_id();
        started.post();
        gate1.wait();
    }));
    pool.post(make([&] {
        started.post();
        gate2.wait();
    }));
    ASSERT_TRUE(started.wait_s(10));
    ASSERT_TRUE(started.wait_s(10));
    pool.post(make([&] {
        third = std::this_thread::get_id();
        third_ran.post();
    }));
    auto n = pool.get_counts();
    EXPECT_EQ(n.running, 2);
    EXPECT_EQ(n.queued, 1u);
    EXPECT_FALSE(third_ran.wait_ms(20));

    gate1.post();  // the first worker to finish takes the queued task
    ASSERT_TRUE(third_ran.wait_s(10));
    EXPECT_EQ(third, first);
    gate2.post();

    ASSERT_TRUE(eventually([&] { return pool.get_counts().running == 0; }));
    EXPECT_EQ(pool.get_counts().idle, 0u);

    // The next post starts a new worker.
    pool.post(make([&] { third_ran.post(); }));
    EXPECT_EQ(pool.get_counts().running, 1);
    ASSERT_TRUE(third_ran.wait_s(10));
}

TEST(thread_pool, an_idle_worker_takes_the_next_task) {
    pelk::thread_pool pool = pelk::thread_pool::create(4, 10000);
    pelk::semaphore done(2147483647, 0);
    pool.post(make([&] { done.post(); }));
    ASSERT_TRUE(done.wait_s(10));
    ASSERT_TRUE(eventually([&] { return pool.get_counts().idle == 1; }));
    for (int i = 0; i < 20; ++i) {
        pool.get_scheduler().post(make([&] { done.post(); }));
        ASSERT_TRUE(done.wait_s(10));
        ASSERT_TRUE(eventually([&] { return pool.get_counts().idle == 1; }));
    }
    EXPECT_EQ(pool.get_counts().running, 1);
}

TEST(thread_pool, failed_worker_start_leaves_the_task_queued) {
    pelk::thread_pool pool = pelk::thread_pool::create(2, 100);
    counters c;
    pelk::semaphore done(2147483647, 0);
    pelk::detail::set_thread_create([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    pool.post(make([&] { done.post(); }, &c));
    pelk::detail::set_thread_create(nullptr);
    EXPECT_EQ(pool.get_counts().running, 0);
    EXPECT_EQ(pool.get_counts().queued, 1u);
    pool.post(make([&] { done.post(); }, &c));  // this worker also takes the waiting task
    ASSERT_TRUE(done.wait_s(10));
    ASSERT_TRUE(done.wait_s(10));
    EXPECT_TRUE(eventually([&] { return c.releases == 2; }));
    EXPECT_EQ(c.runs, 2);
}

// A forked child has only the forking thread: the pool's workers from
// before the fork are not there to take its tasks. Each case leaves the
// parent's pool in another state at the fork; the child's task must run.
TEST(thread_pool, a_forked_child_runs_its_tasks_whatever_the_parents_workers_did) {
    struct fork_case {
        const char* name;
        int32_t max_workers;
        bool busy_at_fork;  // else the worker is idle
    };
    for (const fork_case c : {fork_case{"idle worker", 4, false}, fork_case{"only worker busy", 1, true}}) {
        SCOPED_TRACE(c.name);
        pelk::thread_pool pool = pelk::thread_pool::create(c.max_workers, 10000);
        pelk::semaphore done(2147483647, 0), gate(2147483647, 0);
        pool.post(make([&] {
            done.post();
            if (c.busy_at_fork) gate.wait();
        }));
        ASSERT_TRUE(done.wait_s(10));
        if (!c.busy_at_fork) {
            ASSERT_TRUE(eventually([&] { return pool.get_counts().idle == 1; }));
        }
        const int status = test_support::run_forked([&] {
            ::alarm(20);  // a post that never returns ends the child
            pool.post(make([&] { done.post(); }));
            return done.wait_s(10) ? 0 : 1;
        });
        EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
        gate.post();
        // The parent's pool goes on as before.
        pool.post(make([&] { done.post(); }));
        EXPECT_TRUE(done.wait_s(10));
    }
}

// A thread inside a post (here failing to start a worker, which it tries
// holding the pool) when another forks: the child must find the pool free.
// The start fails so that no new thread is busy in the parent at the fork.
std::atomic<bool> hold_next_start{false};
pelk::semaphore* start_held;
int held_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (!hold_next_start.exchange(false)) return pthread_create(t, a, fn, arg);
    start_held->post();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return EAGAIN;
}

TEST(thread_pool, a_fork_during_a_post_leaves_the_child_a_usable_pool) {
    // The failed start's report is caught here, out of the test's output.
    test_support::log_capture logs;
    pelk::thread_pool pool = pelk::thread_pool::create(4, 10000);
    pelk::semaphore done(2147483647, 0), held(2147483647, 0), forked(2147483647, 0);
    start_held = &held;
    hold_next_start = true;
    pelk::detail::set_thread_create(&held_create);
    std::thread poster([&] {
        pool.post(make([&] { done.post(); }));
        forked.wait();
    });
    EXPECT_TRUE(held.wait_s(10));  // not ASSERT: the poster waits for the fork
    const int status = test_support::run_forked([&] {
        ::alarm(20);  // a post that never returns ends the child
        pool.post(make([&] { done.post(); }));
        return done.wait_s(10) ? 0 : 1;
    });
    forked.post();
    poster.join();
    pelk::detail::set_thread_create(nullptr);
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
    // The parent's queued task runs with the next worker.
    pool.post(make([&] { done.post(); }));
    EXPECT_TRUE(done.wait_s(10));
    EXPECT_TRUE(done.wait_s(10));
}

// The process's first pool made while a fork runs its prepare handlers,
// after the runtime's (by a handler registered before it), and then another
// thread holding the pools' registry: the fork's later handlers must let go
// of what its prepare handlers took, and the registry is not among them.
// Checked in a process started anew (a death test): the runtime's handlers
// are registered once, at its first thread use, which must come after ours.
pelk::semaphore* holder_go;
pelk::semaphore* holder_holds;
pelk::thread_pool* first_pool;
void make_first_pool_then_hold_the_registry() {
    if (first_pool) return;
    first_pool = new pelk::thread_pool(pelk::thread_pool::create(2, 10000));
    holder_go->post();
    holder_holds->wait();
}

// Exit codes: 0 all held; 2 the fork failed; 3 the registry's lock was let
// go in the parent; 4 the child's post did not run, or the child failed;
// 5 the parent's post did not run; SIGALRM: hung (as when the
// runtime's handlers came first, whose prepare then waits for the holder).
[[noreturn]] void first_pool_made_during_a_fork() {
    ::alarm(20);
    pelk::semaphore go(2147483647, 0), holds(2147483647, 0), release(2147483647, 0);
    holder_go = &go;
    holder_holds = &holds;
    std::thread holder([&] {
        go.wait();
        std::mutex& registry = pelk::detail::pool_registry_mutex();
        registry.lock();
        holds.post();
        release.wait();
        registry.unlock();
    });
    // Prepare handlers run last registered first: ours after the runtime's.
    ::pthread_atfork(&make_first_pool_then_hold_the_registry, nullptr, nullptr);
    pelk::init_thread();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The holder is not here, nor its hold on the registry, which no
        // post takes; the pool is free.
        pelk::semaphore done(2147483647, 0);
        first_pool->post(make([&] { done.post(); }));
        ::_exit(done.wait_s(10) ? 0 : 4);
    }
    if (pid < 0) std::_Exit(2);
    const bool let_go = pelk::detail::pool_registry_mutex().try_lock();
    if (let_go) pelk::detail::pool_registry_mutex().unlock();
    release.post();
    holder.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (let_go) std::_Exit(3);
    if (!test_support::exited_with(status, 0)) std::_Exit(4);
    pelk::semaphore done(2147483647, 0);
    first_pool->post(make([&] { done.post(); }));
    std::_Exit(done.wait_s(10) ? 0 : 5);
}

TEST(thread_pool_death, the_first_pool_made_during_a_fork_leaves_the_locks_as_they_were) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_pool_made_during_a_fork(), testing::ExitedWithCode(0), "");
}

// A thread starting threads in a loop holds the start's lock at times; a
// child forked then had it held by a thread it does not have, and its
// first post, which starts a worker, waited for good.
TEST(thread_pool, a_child_forked_while_threads_start_runs_its_first_post) {
    // Their runtimes hold an allocator lock of their own while a thread
    // starts, and this toolchain's take no fork handlers for it: a child
    // forked then hangs at its first allocation, whatever the pool does.
    if (test_support::sanitized) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe here";
    struct quick final : pelk::thread {
        quick() : thread(true, "quick", 0) {}
        void run() override {}
    };
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread starter([&] {
        while (!stop) {
            try {
                (new quick)->start();
                ++started;
            } catch (...) {
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return started > 10; }));
    pelk::thread_pool pool = pelk::thread_pool::create(4, 10000);
    constexpr int children = 200, at_once = 20;
    int ran = 0;
    for (int first = 0; first < children; first += at_once) {
        std::vector<pid_t> pids;
        for (int i = 0; i < at_once; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(10);  // a post that never returns ends the child
                pelk::semaphore done(2147483647, 0);
                pool.post(make([&] { done.post(); }));
                ::_exit(done.wait_s(10) ? 0 : 1);
            }
            ASSERT_GT(pid, 0);
            pids.push_back(pid);
        }
        for (const pid_t pid : pids) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0) {
            }
            ran += test_support::exited_with(status, 0);
        }
    }
    stop = true;
    starter.join();
    EXPECT_EQ(ran, children);
}

// Tasks the parent had queued at the fork are the parent's work: the child
// never runs them, whether it forks from another thread and posts, or from
// the pool's own busy worker, which goes on in the child.
TEST(thread_pool, tasks_queued_in_the_parent_at_the_fork_never_run_in_the_child) {
    const pid_t parent = ::getpid();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto say = [&](char c) { (void)!::write(fds[1], &c, 1); };
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // Read once the child has ended: all it said is there.
    const auto heard = [&] {
        std::string text;
        char c;
        while (::read(fds[0], &c, 1) == 1) text += c;
        return text;
    };
    pelk::thread_pool pool = pelk::thread_pool::create(1, 10000);
    for (const bool from_the_worker : {false, true}) {
        SCOPED_TRACE(from_the_worker ? "forked by the busy worker" : "forked by another thread");
        pelk::semaphore busy(2147483647, 0), gate(2147483647, 0), parents(2147483647, 0);
        pid_t child = -1;
        pool.post(make([&] {
            busy.post();
            gate.wait();
            if (!from_the_worker) return;
            child = ::fork();
            if (child != 0) return;
            // The child's worker goes on from here: its next task is E.
            ::alarm(10);
            pool.post(make([&] {
                say('E');
                ::_exit(0);
            }));
        }));
        ASSERT_TRUE(busy.wait_s(10));
        for (int i = 0; i < 3; ++i) {
            pool.post(make([&] {
                if (::getpid() != parent) {
                    say('Q');
                    ::_exit(3);
                }
                parents.post();
            }));
        }
        ASSERT_EQ(pool.get_counts().queued, 3u);
        if (from_the_worker) {
            gate.post();
        } else {
            child = ::fork();
            if (child == 0) {
                ::alarm(10);
                pelk::semaphore done(2147483647, 0);
                pool.post(make([&] {
                    say('C');
                    done.post();
                }));
                // One worker: a queued task runs before the next, had the
                // child kept it.
                if (done.wait_s(10)) pool.post(make([&] { done.post(); }));
                say(done.wait_s(10) ? 'E' : 'T');
                ::_exit(0);
            }
            gate.post();
        }
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(parents.wait_s(10));
        ASSERT_GT(child, 0);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
        EXPECT_EQ(heard(), from_the_worker ? "E" : "CE");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

pelk::semaphore* host_ran;
void host_post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) {
    EXPECT_EQ(context, &host_ran);
    pelk::task_callback{run, release, argument}.run_and_release();
    host_ran->post();
}

TEST(thread_pool, scheduler_pool_is_the_hosts_when_given) {
    pelk::semaphore done(2147483647, 0), hosted(2147483647, 0);
    pelk::scheduler_pool().post(make([&] { done.post(); }));
    ASSERT_TRUE(done.wait_s(10));
    EXPECT_EQ(pelk::scheduler_pool().context, pelk::scheduler_pool().context);  // one local pool

    host_ran = &hosted;
    pelk::detail::set_scheduler_pool_hook([](pelk::scheduler* out) { *out = {&host_post, &host_ran}; });
    pelk::scheduler_pool().post(make([&] { done.post(); }));
    pelk::detail::set_scheduler_pool_hook(nullptr);
    EXPECT_TRUE(hosted.wait_ms(0));
    EXPECT_TRUE(done.wait_ms(0));
}

} // namespace
