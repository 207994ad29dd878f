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

// Each thread times a batch of our adds and a batch of bare adds in turn, so
// both see the same contention from the other threads.
void metric_add(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    constexpr int batch = 1000;
    pelk::metric::stats_ifc* h = handle();
    clock::duration ours{}, base{};
    int32_t v = static_cast<int32_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) h->add(v + (i & 1023), 1);
        const auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) baseline.fetch_add(v + (i & 1023), std::memory_order_relaxed);
        const auto t2 = clock::now();
        ours += t1 - t0;
        base += t2 - t1;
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
