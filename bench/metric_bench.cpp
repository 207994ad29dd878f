// Metric add against a bare atomic add, uncontended and with threads on one
// metric, measured in the same run.

#include "metric/manager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

pelk::metric::stats_ifc* handle() {
    static pelk::metric::stats_ifc* h = [] {
        pelk::metric::manager_implementation* m = pelk::metric::create_local_manager();
        return pelk::metric::stats_ifc_manager::get_typed(m, 7, "bench.add");
    }();
    return h;
}

std::atomic<int64_t> baseline{0};

// Keeps the threads in the same phase, so that our adds meet only our adds
// and bare adds only bare adds. Every thread runs the same iteration count.
class phase_barrier {
public:
    void wait(int threads) {
        const int gen = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            return;
        }
        while (generation_.load(std::memory_order_acquire) == gen) {
        }
    }

private:
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};
phase_barrier barrier;

// Each thread times a batch of our adds and a batch of bare adds in turn.
void metric_add(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    constexpr int batch = 1000;
    pelk::metric::stats_ifc* h = handle();
    clock::duration ours{}, base{};
    int32_t v = static_cast<int32_t>(state.thread_index()) * 97;
    const int threads = state.threads();
    for (auto _ : state) {
        barrier.wait(threads);
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) h->add(v + (i & 1023), 1);
        const auto t1 = clock::now();
        barrier.wait(threads);
        const auto t2 = clock::now();
        for (int i = 0; i < batch; ++i) baseline.fetch_add(v + (i & 1023), std::memory_order_relaxed);
        const auto t3 = clock::now();
        ours += t1 - t0;
        base += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / n;
    const double base_ns = std::chrono::duration<double, std::nano>(base).count() / n;
    state.counters["ns_per_add"] = benchmark::Counter(ours_ns, benchmark::Counter::kAvgThreads);
    state.counters["ns_per_atomic_add"] = benchmark::Counter(base_ns, benchmark::Counter::kAvgThreads);
    state.counters["ratio_vs_atomic_add"] =
        benchmark::Counter(base_ns > 0 ? ours_ns / base_ns : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(metric_add)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
