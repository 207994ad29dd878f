// Union of N tile boxes, as a tile comparison of a large frame produces them,
// against sorting the same boxes (the least work that orders them).
#include "KAVU/region.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

std::vector<pelk_abi::Rect> scattered_tiles(int n) {
    // 4K frame: 240 x 135 tiles of 16 x 16; pick n distinct tiles in scan order.
    std::vector<int> all(240 * 135);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(static_cast<size_t>(n));
    std::sort(all.begin(), all.end());
    std::vector<pelk_abi::Rect> rects;
    for (int t : all) rects.push_back({(t % 240) * 16, (t / 240) * 16, 16, 16});
    return rects;
}

using bench::seconds;

void BM_region_union_tiles(benchmark::State& state) {
    const auto rects = scattered_tiles(static_cast<int>(state.range(0)));
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            kavu::Region r;
            for (const auto& rect : rects) r.add_rect(rect);
            benchmark::DoNotOptimize(r.box_count());
        });
        base += seconds([&] {
            std::vector<pelk_abi::Rect> copy(rects.rbegin(), rects.rend());
            std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
                return a.y != b.y ? a.y < b.y : a.x < b.x;
            });
            benchmark::DoNotOptimize(copy.data());
        });
    }
    state.counters["ns_per_box"] =
        ours * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(rects.size()));
    state.counters["ratio_vs_sort"] = ours / base;
}
BENCHMARK(BM_region_union_tiles)->Arg(100)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

} // namespace
