// Tile comparison of two 1080p 32-bit frames against memcmp over the same
// bytes: the baseline compares a frame with an identical copy, so it reads
// both buffers in full as the tile comparison must.
#include "KAVU/frame_compare.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;

struct frames {
    std::vector<uint8_t> a, b, same;
    explicit frames(int percent) {
        const size_t bytes = static_cast<size_t>(kW) * 4 * (kH + 32);
        a.resize(bytes);
        std::mt19937 rng(3);
        for (auto& v : a) v = static_cast<uint8_t>(rng());
        b = a;
        same = a;
        const int tiles_x = kW / 16, tiles_y = (kH + 15) / 16;
        const int total = tiles_x * tiles_y;
        for (int t = 0; t < total; ++t) {
            if (static_cast<int>(rng() % 100) >= percent) continue;
            const int x = (t % tiles_x) * 16 + static_cast<int>(rng() % 16);
            const int y = std::min(kH - 1, (t / tiles_x) * 16 + static_cast<int>(rng() % 16));
            b[static_cast<size_t>(y) * kW * 4 + static_cast<size_t>(x) * 4] ^= 0x5A;
        }
    }
};

using bench::seconds;

void run(benchmark::State& state, bool vector) {
    const frames f(static_cast<int>(state.range(0)));
    kavu::frame_compare cmp;
    cmp.set_geometry({kW, kH}, 32, kW * 4);
    const size_t frame_bytes = static_cast<size_t>(kW) * 4 * kH;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            if (vector) {
                cmp.compare_vector(f.a.data(), f.b.data());
            } else {
                cmp.compare_rows(f.a.data(), f.b.data());
            }
            benchmark::DoNotOptimize(cmp.changed().box_count());
        });
        base += seconds([&] {
            benchmark::DoNotOptimize(std::memcmp(f.a.data(), f.same.data(), frame_bytes));
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = 2.0 * static_cast<double>(frame_bytes) * n / ours / 1e6;
    state.counters["ratio_vs_memcmp"] = ours / base;
}

void BM_compare_vector_1080p(benchmark::State& state) { run(state, true); }
void BM_compare_rows_1080p(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_compare_vector_1080p)->Arg(0)->Arg(1)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compare_rows_1080p)->Arg(0)->Arg(1)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
