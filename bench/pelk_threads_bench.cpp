// Executors, futures, semaphores and mutexes against bare standard-library
// hand-offs measured in the same run; counters carry the ratios.

#include "pelk/executor.h"
#include "pelk/fut.h"
#include "pelk/mutex.h"
#include "pelk/ptask.h"
#include "pelk/semaphore.h"
#include "pelk/serial_executor.h"
#include "pelk/thread_pool.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <semaphore>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counting replacements of the global allocation functions. GCC pairs the
// inlined free with the standard operator new and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<int64_t> allocations{0};
}

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {


using bench::elapsed_ns;

// A one-slot flag signalled through a mutex and condition variable.
struct cv_flag {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;  // guarded by m
    void signal() {
        {
            std::lock_guard l(m);
            set = true;
        }
        cv.notify_one();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return set; });
        set = false;
    }
};

// Baseline: a thread that answers each request flag with a reply flag.
struct cv_echo {
    cv_flag request, reply;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        for (;;) {
            request.wait();
            if (stop) return;
            reply.signal();
        }
    }};
    ~cv_echo() {
        stop = true;
        request.signal();
        t.join();
    }
    void round_trip() {
        request.signal();
        reply.wait();
    }
};

void signal_task(void* p) { static_cast<cv_flag*>(p)->signal(); }

constexpr int round_trips = 200;

// Context switches of the process so far: steadier than times on a busy machine.
int64_t context_switches() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

void report(benchmark::State& state, double ours, double base, const char* ratio_name, int64_t per) {
    state.counters["ns_ours"] = ours / double(per);
    state.counters["ns_base"] = base / double(per);
    state.counters[ratio_name] = ours / base;
}

// A fork with 1, 10 or 100 live pools, each with an idle worker: the fork's
// handlers take every pool's lock and the thread-start lock, and the child
// sets the parents' workers and queued tasks aside. Against a fork by the
// bare system call, which runs no handler, in the same run. The child ends
// at once; the time is fork to reaped.
// The pools are the process's, kept from run to run: an idle worker keeps
// its pool registered after the handle goes, so pools made per run would
// pile up, as many as the runs the library chose to make.
void fork_with_pools(benchmark::State& state) {
    static std::vector<pelk::thread_pool> pools;
    while (pools.size() < static_cast<size_t>(state.range(0))) pools.push_back(pelk::thread_pool::create(2, 60000));
    for (auto& pool : pools) {
        // Runs on the idle worker, or starts one if it timed out.
        cv_flag ran;
        pool.post(pelk::task_callback{&signal_task, nullptr, &ran});
        ran.wait();
    }
    const auto fork_and_reap = [](auto fork_fn) {
        const pid_t pid = fork_fn();
        if (pid == 0) ::_exit(0);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    };
    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += elapsed_ns([&] { fork_and_reap([] { return ::fork(); }); });
        base += elapsed_ns([&] { fork_and_reap([] { return static_cast<pid_t>(::syscall(SYS_fork)); }); });
        ++n;
    }
    report(state, ours, base, "ratio_vs_bare_fork", n);
}
BENCHMARK(fork_with_pools)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Post to an idle serial executor over a pool, run, reply: against a bare
// mutex + condition variable hand-off to a waiting thread and back.
// Round trips through post, timed against the cv hand-off in the same run.
template <typename Post>
void round_trips_vs_cv(benchmark::State& state, Post&& post) {
    cv_echo echo;
    cv_flag reply;
    double ours = 0, base = 0;
    int64_t n = 0, ours_switches = 0, base_switches = 0;
    for (auto _ : state) {
        const int64_t c0 = context_switches();
        ours += elapsed_ns([&] {
            for (int i = 0; i < round_trips; ++i) {
                post(pelk::task_callback{&signal_task, nullptr, &reply});
                reply.wait();
            }
        });
        const int64_t c1 = context_switches();
        base += elapsed_ns([&] {
            for (int i = 0; i < round_trips; ++i) echo.round_trip();
        });
        ours_switches += c1 - c0;
        base_switches += context_switches() - c1;
        n += round_trips;
    }
    report(state, ours, base, "ratio_vs_cv_handoff", n);
    state.counters["switches_ratio"] = double(ours_switches) / double(base_switches);
}

void serial_post_to_run_round_trip(benchmark::State& state) {
    pelk::thread_pool pool = pelk::thread_pool::create(1, 60000);
    pelk::serial_executor serial(pool.get_scheduler());
    round_trips_vs_cv(state, [&](const pelk::task_callback& t) { serial.post(t); });
}
BENCHMARK(serial_post_to_run_round_trip)->UseRealTime();

// The same through the pool alone (an idle worker handed the task).
void pool_handoff_round_trip(benchmark::State& state) {
    pelk::thread_pool pool = pelk::thread_pool::create(1, 60000);
    round_trips_vs_cv(state, [&](const pelk::task_callback& t) { pool.post(t); });
}
BENCHMARK(pool_handoff_round_trip)->UseRealTime();

// Baseline serial queue: producers push under a mutex, one thread drains.
struct cv_queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<pelk::task_callback> q;  // guarded by m
    bool stop = false;                  // guarded by m
    std::thread t{[this] {
        std::deque<pelk::task_callback> batch;
        for (;;) {
            {
                std::unique_lock l(m);
                cv.wait(l, [&] { return stop || !q.empty(); });
                if (q.empty()) return;
                batch.swap(q);
            }
            for (auto& task : batch) task.run_and_release();
            batch.clear();
        }
    }};
    void post(const pelk::task_callback& task) {
        bool wake;
        {
            std::lock_guard l(m);
            wake = q.empty();
            q.push_back(task);
        }
        if (wake) cv.notify_one();
    }
    ~cv_queue() {
        {
            std::lock_guard l(m);
            stop = true;
        }
        cv.notify_one();
        t.join();
    }
};

struct counted_batch {
    std::atomic<int> left;
    cv_flag done;
};
void count_down(void* p) {
    auto* b = static_cast<counted_batch*>(p);
    if (b->left.fetch_sub(1) == 1) b->done.signal();
}

// Tasks per second through a serial executor from P producers, against the
// baseline queue.
void serial_throughput(benchmark::State& state) {
    const int producers = int(state.range(0));
    constexpr int per_producer = 5000;
    pelk::thread_pool pool = pelk::thread_pool::create(4, 60000);
    pelk::serial_executor serial(pool.get_scheduler());
    cv_queue baseline;
    double ours = 0, base = 0;
    int64_t n = 0;
    auto run = [&](auto post) {
        counted_batch b;
        b.left = producers * per_producer;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < per_producer; ++i) post({&count_down, nullptr, &b});
            });
        for (auto& t : threads) t.join();
        b.done.wait();
    };
    for (auto _ : state) {
        ours += elapsed_ns([&] { run([&](const pelk::task_callback& t) { serial.post(t); }); });
        base += elapsed_ns([&] { run([&](const pelk::task_callback& t) { baseline.post(t); }); });
        n += producers * per_producer;
    }
    report(state, ours, base, "ratio_vs_mutex_queue", n);
    state.counters["tasks_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(serial_throughput)->Arg(1)->Arg(4)->UseRealTime();

int plus_one(int v) { return v + 1; }

// A chain of call tasks, each taking the previous result, on the inline
// scheduler; against a chain of std::function continuations.
void future_task_chain(benchmark::State& state) {
    constexpr int length = 100;
    double ours = 0, base = 0;
    int64_t allocs = 0, n = 0;
    for (auto _ : state) {
        ours += elapsed_ns([&] {
            const int64_t a0 = allocations.load();
            pelk::fut<int> start;
            pelk::fut<int> f = start;
            for (int i = 0; i < length; ++i) f = pelk::pcall(pelk::inline_scheduler(), &plus_one, f);
            start.set_value(0);
            benchmark::DoNotOptimize(f.get());
            allocs += allocations.load() - a0;
        });
        base += elapsed_ns([&] {
            std::vector<std::function<int(int)>> chain;
            for (int i = 0; i < length; ++i) chain.emplace_back([](int v) { return plus_one(v); });
            int v = 0;
            for (auto& c : chain) v = c(v);
            benchmark::DoNotOptimize(v);
        });
        n += length;
    }
    report(state, ours, base, "ratio_vs_function_chain", n);
    state.counters["allocs_per_task"] = double(allocs) / double(n);
}
BENCHMARK(future_task_chain);

void add_to(std::atomic<int>* sum, int v) { sum->fetch_add(v, std::memory_order_relaxed); }

// set_value with K task waiters (run inline) against calling K callbacks
// taken from a mutex-guarded vector.
void fut_set_value_with_waiters(benchmark::State& state) {
    const int k = int(state.range(0));
    std::atomic<int> sum{0};
    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        {
            pelk::fut<int> f;
            std::vector<pelk::fut<int>> results;
            for (int i = 0; i < k; ++i) results.push_back(pelk::pcall(pelk::inline_scheduler(), &add_to, &sum, f));
            ours += elapsed_ns([&] { f.set_value(1); });
        }
        {
            std::mutex m;
            std::vector<std::function<void()>> waiters;
            for (int i = 0; i < k; ++i) waiters.emplace_back([&sum] { add_to(&sum, 1); });
            base += elapsed_ns([&] {
                std::vector<std::function<void()>> taken;
                {
                    std::lock_guard l(m);
                    taken.swap(waiters);
                }
                for (auto& w : taken) w();
            });
        }
        n += 1;
    }
    report(state, ours, base, "ratio_vs_callback_vector", n);
}
BENCHMARK(fut_set_value_with_waiters)->Arg(1)->Arg(8)->Arg(64);

// A thread answering each unit on a with one on b, for blocks of rounds.
template <typename Sem>
struct ping_pong {
    Sem a, b;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        for (;;) {
            a.acquire();
            if (stop) return;
            b.release();
        }
    }};
    ~ping_pong() {
        stop = true;
        a.release();
        t.join();
    }
    double block(int rounds) {
        return elapsed_ns([&] {
            for (int i = 0; i < rounds; ++i) {
                a.release();
                b.acquire();
            }
        });
    }
};

struct pelk_sem {
    std::unique_ptr<pelk::semaphore> s = std::make_unique<pelk::semaphore>(2147483647, 0);
    void acquire() { s->wait(); }
    void release() { s->post(); }
};
struct cv_sem {
    std::unique_ptr<std::mutex> m = std::make_unique<std::mutex>();
    std::unique_ptr<std::condition_variable> cv = std::make_unique<std::condition_variable>();
    int64_t count = 0;  // guarded by m
    void acquire() {
        std::unique_lock l(*m);
        cv->wait(l, [&] { return count > 0; });
        --count;
    }
    void release() {
        {
            std::lock_guard l(*m);
            ++count;
        }
        cv->notify_one();
    }
};
struct std_sem {
    std::unique_ptr<std::counting_semaphore<>> s = std::make_unique<std::counting_semaphore<>>(0);
    void acquire() { s->acquire(); }
    void release() { s->release(); }
};

void semaphore_ping_pong(benchmark::State& state) {
    constexpr int rounds = 200;
    ping_pong<pelk_sem> ours_pp;
    ping_pong<cv_sem> cv_pp;
    ping_pong<std_sem> std_pp;
    double ours = 0, cv = 0, stdsem = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += ours_pp.block(rounds);
        cv += cv_pp.block(rounds);
        stdsem += std_pp.block(rounds);
        n += rounds;
    }
    report(state, ours, cv, "ratio_vs_mutex_cv", n);
    state.counters["ratio_vs_std_semaphore"] = ours / stdsem;
}
BENCHMARK(semaphore_ping_pong)->UseRealTime();

// Lock and unlock with T threads (1: uncontended).
template <typename M>
double lock_loop(M& m, int threads, int per_thread) {
    int64_t shared = 0;
    return elapsed_ns([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) {
                    m.lock();
                    ++shared;
                    m.unlock();
                }
            });
        for (auto& t : ts) t.join();
        benchmark::DoNotOptimize(shared);
    });
}

void rec_mutex_lock_unlock(benchmark::State& state) {
    const int threads = int(state.range(0));
    constexpr int per_thread = 100000;
    pelk::rec_mutex ours_m;
    std::recursive_mutex rec_m;
    std::mutex plain_m;
    double ours = 0, rec = 0, plain = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += lock_loop(ours_m, threads, per_thread);
        rec += lock_loop(rec_m, threads, per_thread);
        plain += lock_loop(plain_m, threads, per_thread);
        n += int64_t(threads) * per_thread;
    }
    report(state, ours, rec, "ratio_vs_std_recursive_mutex", n);
    state.counters["ratio_vs_std_mutex"] = ours / plain;
}
BENCHMARK(rec_mutex_lock_unlock)->Arg(1)->Arg(4)->UseRealTime();

} // namespace
