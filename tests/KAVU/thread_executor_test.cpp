/*
 * Tests kavu's thread executor and the shared codec pool. Both are handed out as pelk::scheduler
 * values that accept task_callback objects made of a run function, a release function and a
 * context pointer. Probes record run and release events along with the running thread, and a gate
 * holds the executor's thread so that tasks queue up behind it. log_capture routes pelk log lines
 * into a vector so that exact messages can be compared. The tests cover FIFO order on a dedicated
 * thread, draining at destruction, rejection after stop, exception handling, concurrent posting
 * and a post racing stop.
 */
#include "KAVU/thread_executor.h"

#include "pelk/logger.h"

#include "pelk/sys_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex log_mutex;
std::vector<std::string> log_lines;  // guarded by log_mutex

// Stores the line as n bytes; the other arguments are ignored.
int capture(const char* line, size_t n, int, void*) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.emplace_back(line, n);
    return 0;
}

// Clears earlier lines and installs capture for the object's lifetime, so each test sees only its
// own output. Destruction removes the filter.
struct log_capture {
    log_capture() {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines.clear();
        pelk::set_log_filter(capture);
    }
    ~log_capture() { pelk::set_log_filter(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(log_mutex);
        return log_lines;
    }
};

// A task recording the thread it ran on and the order of its calls.
struct probe {
    std::mutex m;
    std::vector<std::string> events;  // guarded by m
    // Filled by probe_task::run under m, one entry per run.
    std::vector<std::thread::id> threads;

    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
};

struct probe_task {
    probe* p;
    std::string name;
    // Appends the run event and the thread id under one lock, so the two lists stay in step.
    static void run(void* a) {
        auto* t = static_cast<probe_task*>(a);
        std::lock_guard<std::mutex> lock(t->p->m);
        t->p->events.push_back("run " + t->name);
        t->p->threads.push_back(std::this_thread::get_id());
    }
    // Release is the only place a probe_task is freed, so it must be called once per task.
    static void release(void* a) {
        auto* t = static_cast<probe_task*>(a);
        t->p->add("release " + t->name);
        delete t;
    }
};

// Allocates the context on the heap because the executor may call release after this function
// returns.
pelk::task_callback task(probe& p, std::string name) {
    return {&probe_task::run, &probe_task::release, new probe_task{&p, std::move(name)}};
}

// Blocks the executor's thread until opened.
struct gate {
    std::promise<void> entered;
    std::promise<void> open;
    // A shared future, so the executor thread can wait on it while the test keeps the promise.
    std::shared_future<void> opened{open.get_future().share()};
    // Signals entered, then blocks the running thread until open is set. The gate is posted with
    // no release, so the test keeps ownership of it.
    static void run(void* a) {
        auto* g = static_cast<gate*>(a);
        g->entered.set_value();
        g->opened.wait();
    }
};

TEST(thread_executor, runs_tasks_in_order_on_its_own_thread) {
    probe p;
    {
        auto e = kavu::thread_executor::create();
        const pelk::scheduler s = e->get_scheduler();
        for (int i = 0; i < 50; ++i) s.post(task(p, std::to_string(i)));
    }  // destruction finishes the queue
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) {
        want.push_back("run " + std::to_string(i));
        want.push_back("release " + std::to_string(i));
    }
    // Each task's release comes right after its run, before the next task starts.
    EXPECT_EQ(p.get(), want);
    ASSERT_EQ(p.threads.size(), 50u);
    for (const auto& id : p.threads) {
        EXPECT_EQ(id, p.threads[0]);
        // All runs share one thread, and it is not the test thread.
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(thread_executor, queued_tasks_run_after_stop_later_posts_are_released_unrun) {
    log_capture logs;
    probe p;
    gate g;
    // In the free-function form, create, stop and destroy all act on the scheduler value itself.
    const pelk::scheduler s = kavu::create_thread_executor();
    s.post({&gate::run, nullptr, &g});
    // Waiting for entered ensures "before" queues behind a running task instead of starting at
    // once.
    g.entered.get_future().wait();
    s.post(task(p, "before"));
    kavu::stop_thread_executor(s);
    s.post(task(p, "after"));
    // The post after stop releases "after" at once without running it, while "before" is still
    // queued.
    EXPECT_EQ(p.get(), (std::vector<std::string>{"release after"}));
    g.open.set_value();
    kavu::destroy_thread_executor(s);
    // Destruction runs the task queued before stop, then releases it.
    EXPECT_EQ(p.get(), (std::vector<std::string>{"release after", "run before", "release before"}));

    const std::vector<std::string> lines = logs.lines();
    // The first line comes from the rejected post, the second from the executor thread finishing.
    EXPECT_EQ(lines, (std::vector<std::string>{"kavu_executor: not running any more", "kavu_executor: exiting"}));
}

TEST(thread_executor, a_throwing_task_is_logged_and_still_released) {
    log_capture logs;
    probe p;
    {
        auto e = kavu::thread_executor::create();
        // A std::exception is logged with its what() text and any other thrown type as "na". The
        // release still follows in both cases.
        e->post({[](void*) { throw std::runtime_error("boom"); }, &probe_task::release,
                 new probe_task{&p, "std"}});
        e->post({[](void*) { throw 42; }, &probe_task::release, new probe_task{&p, "other"}});
        // With neither a run function nor a context, only the release is called, and its exception
        // must not stop the thread.
        e->post({nullptr, [](void*) { throw 1; }, nullptr});  // a throwing release is swallowed
        e->post(task(p, "next"));
    }
    // "run next" shows the thread kept working after every throw.
    EXPECT_EQ(p.get(), (std::vector<std::string>{"release std", "release other", "run next", "release next"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"kavu_executor: exc: boom", "kavu_executor: exc: na",
                                                      "kavu_executor: exiting"}));
}

TEST(thread_executor, posts_from_many_threads_all_run) {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    struct counters {
        std::atomic<int>* runs;
        std::atomic<int>* releases;
    } c{&runs, &releases};
    const auto run = [](void* a) { static_cast<counters*>(a)->runs->fetch_add(1); };
    const auto release = [](void* a) { static_cast<counters*>(a)->releases->fetch_add(1); };
    {
        auto e = kavu::thread_executor::create();
        const pelk::scheduler s = e->get_scheduler();
        std::vector<std::thread> posters;
        // Four threads post 500 tasks each, 2000 in all. They share one context, so the counters
        // are atomic.
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    s.post({run, release, &c});
                    if (i % 50 == 0) std::this_thread::yield();
                }
            });
        for (auto& t : posters) t.join();
    }
    // Both counts reach 2000 once destruction has drained the queue.
    EXPECT_EQ(runs.load(), 2000);
    EXPECT_EQ(releases.load(), 2000);
}

TEST(thread_executor, a_late_post_racing_stop_is_run_or_released_never_lost) {
    // Rejected posts each log a line, and capturing keeps them out of the test output.
    log_capture quiet;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> releases{0};
        const auto release = [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); };
        auto e = kavu::thread_executor::create();
        const pelk::scheduler s = e->get_scheduler();
        std::thread poster([&] {
            // These tasks have no run function, so the release count alone shows that each post
            // was handled, whether it ran or was rejected.
            for (int i = 0; i < 100; ++i) s.post({nullptr, release, &releases});
        });
        e->stop();
        poster.join();
        // reset destroys the executor, which finishes whatever was queued before stop.
        e.reset();
        EXPECT_EQ(releases.load(), 100);
    }
}

TEST(codec_pool, one_pool_per_process_runs_tasks_elsewhere) {
    const pelk::scheduler a = kavu::codec_pool();
    const pelk::scheduler b = kavu::codec_pool();
    // Two calls return the same scheduler: the same context and the same post function.
    EXPECT_EQ(a.context, b.context);
    EXPECT_EQ(a.post_function, b.post_function);

    std::promise<std::thread::id> ran;
    a.post({[](void* p) { static_cast<std::promise<std::thread::id>*>(p)->set_value(std::this_thread::get_id()); },
            nullptr, &ran});
    // The task runs on a pool thread, not on the caller's thread.
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

    // cpu_count must match the number of online processors reported by sysconf.
    EXPECT_EQ(pelk::cpu_count(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

} // namespace
