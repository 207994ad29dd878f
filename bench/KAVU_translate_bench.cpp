// Translation of a 1080p 32-bit frame into 16- and 8-bit client formats,
// against a plain memcpy of the frame (the 32 -> 32 copy).
#include "KAVU/translate.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;

using bench::seconds;

// Fills the 1080p input from a fixed-seed generator, so each run translates the same pixels. The
// output is sized at 4 bytes a pixel so it fits any of the formats below.
void run(benchmark::State& state, const kavu::PixelFormat& out_pf) {
    std::vector<uint32_t> in(static_cast<size_t>(kW) * kH);
    std::mt19937 rng(1);
    for (auto& p : in) p = rng();
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
    std::vector<uint32_t> copy(in.size());
    kavu::pixel_translator t;
    t.init(kavu::PixelFormat(), nullptr, out_pf, nullptr);
    // Row length of the translated frame: 1920 pixels at 16 bpp give 3840 bytes, and at 8 bpp
    // 1920.
    const int out_stride = kW * out_pf.bpp / 8;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            t.translate_rect(in.data(), kW * 4, {0, 0, kW, kH}, out.data(), out_stride);
            benchmark::DoNotOptimize(out.data());
        });
        base += seconds([&] {
            std::memcpy(copy.data(), in.data(), in.size() * 4);
            benchmark::DoNotOptimize(copy.data());
        });
    }
    const double n = static_cast<double>(state.iterations());
    // Frame pixels times iterations over the summed translate time: 2,073,600 pixels in 2 ms is
    // about 1037 MPixel/s.
    state.counters["MPixel_per_s"] = static_cast<double>(kW) * kH * n / ours / 1e6;
    // Above 1 when translating costs more than copying the same 8,294,400 bytes.
    state.counters["ratio_vs_memcpy"] = ours / base;
}

void BM_translate_32_to_565(benchmark::State& s) { run(s, kavu::rgb565_format()); }
void BM_translate_32_to_555_tables(benchmark::State& s) {
    run(s, {16, 15, false, true, {31, 10}, {31, 5}, {31, 0}});
}
void BM_translate_32_to_8_cube(benchmark::State& s) {
    run(s, {8, 8, false, false, {}, {}, {}});
}
// The output is as wide as the input, so against memcpy this shows what the channel and byte-order
// work alone costs.
void BM_translate_32_to_32_big_endian(benchmark::State& s) {
    run(s, {32, 24, true, true, {255, 16}, {255, 8}, {255, 0}});
}
BENCHMARK(BM_translate_32_to_565)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_translate_32_to_555_tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_translate_32_to_8_cube)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_translate_32_to_32_big_endian)->Unit(benchmark::kMillisecond);

} // namespace
