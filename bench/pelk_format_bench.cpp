// Message formatting: the runtime pattern scanner against the descriptor
// prepared at build time, with 1 to 3 arguments, measured side by side.

#include "pelk/format.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr const char* pattern = "connection %1% from %2% failed: %3%";

std::string runtime(int args) {
    pelk::runtime_format f(pattern);
    for (int i = 0; i < args; ++i) f.add("argument");
    return f.str();
}

std::string prepared(int args) {
    pelk::constexpr_format f(pelk::fmt<"connection %1% from %2% failed: %3%">());
    for (int i = 0; i < args; ++i) f.add("argument");
    return f.str();
}

void format_runtime(benchmark::State& state) {
    const int args = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(runtime(args));
}
BENCHMARK(format_runtime)->DenseRange(1, 3);

void format_prepared(benchmark::State& state) {
    const int args = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(prepared(args));
}
BENCHMARK(format_prepared)->DenseRange(1, 3);

// Both forms timed in alternating batches of the same run; the ratio is
// prepared time over runtime time (below 1: prepared is faster).
void format_ratio(benchmark::State& state) {
    const int args = static_cast<int>(state.range(0));
    using clock = std::chrono::steady_clock;
    clock::duration rt{}, pre{};
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(runtime(args));
        auto t1 = clock::now();
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(prepared(args));
        auto t2 = clock::now();
        rt += t1 - t0;
        pre += t2 - t1;
    }
    state.counters["ratio_prepared_vs_runtime"] =
        static_cast<double>(pre.count()) / static_cast<double>(rt.count());
}
BENCHMARK(format_ratio)->DenseRange(1, 3);

} // namespace
