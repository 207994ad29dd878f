// Base runtime benchmarks.

#include "pelk/format.h"

#include <benchmark/benchmark.h>

namespace {

void format_runtime(benchmark::State& state) {
    const int args = static_cast<int>(state.range(0));
    for (auto _ : state) {
        pelk::runtime_format f("connection %1% from %2% failed: %3%");
        for (int i = 0; i < args; ++i) f.add("argument");
        benchmark::DoNotOptimize(f.str());
    }
}
BENCHMARK(format_runtime)->DenseRange(1, 3);

void format_prepared(benchmark::State& state) {
    const int args = static_cast<int>(state.range(0));
    for (auto _ : state) {
        pelk::constexpr_format f(pelk::fmt<"connection %1% from %2% failed: %3%">());
        for (int i = 0; i < args; ++i) f.add("argument");
        benchmark::DoNotOptimize(f.str());
    }
}
BENCHMARK(format_prepared)->DenseRange(1, 3);

} // namespace
