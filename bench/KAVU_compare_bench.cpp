// Tile comparison of two 32-bit frames (1080p and 2160p) against memcmp
// over the same bytes: the baseline compares a frame with an identical copy,
// so it reads both buffers in full as the tile comparison must. Then the
// Linux frame's grab step as a driver runs it: the new picture copied into
// the buffer that is not current, the swap and the compare with the previous
// picture, against memcpy plus memcmp of the same bytes.
#include "KAVU/frame_compare.h"
#include "drivers/linux_desktop_frame.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Two pictures of w x h (with the spare rows a Linux frame keeps) whose
// 16 x 16 tiles differ in about percent of the tiles, and a copy of the
// first.
struct frames {
    int w, h;
    std::vector<uint8_t> a, b, same;
    frames(int width, int height, int percent) : w(width), h(height) {
        const size_t bytes = static_cast<size_t>(w) * 4 * (h + 32);
        a.resize(bytes);
        std::mt19937 rng(3);
        for (auto& v : a) v = static_cast<uint8_t>(rng());
        b = a;
        same = a;
        const int tiles_x = w / 16, tiles_y = (h + 15) / 16;
        const int total = tiles_x * tiles_y;
        for (int t = 0; t < total; ++t) {
            if (static_cast<int>(rng() % 100) >= percent) continue;
            const int x = (t % tiles_x) * 16 + static_cast<int>(rng() % 16);
            const int y = std::min(h - 1, (t / tiles_x) * 16 + static_cast<int>(rng() % 16));
            b[static_cast<size_t>(y) * w * 4 + static_cast<size_t>(x) * 4] ^= 0x5A;
        }
    }
    size_t frame_bytes() const { return static_cast<size_t>(w) * 4 * h; }
};

using bench::seconds;

// Arguments: width (the height is 9/16 of it), percent of tiles changed.
frames make_frames(const benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    return frames(w, w * 9 / 16, static_cast<int>(state.range(1)));
}

void run(benchmark::State& state, bool vector) {
    const frames f = make_frames(state);
    kavu::frame_compare cmp;
    cmp.set_geometry({f.w, f.h}, 32, f.w * 4);
    const size_t frame_bytes = f.frame_bytes();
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

void BM_compare_vector(benchmark::State& state) { run(state, true); }
void BM_compare_rows(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_compare_vector)->ArgsProduct({{1920, 3840}, {0, 1, 30, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compare_rows)->ArgsProduct({{1920, 3840}, {0, 1, 30, 100}})->Unit(benchmark::kMillisecond);

// One grab of a Linux driver, the two pictures shown in turn, so that every
// grab differs from the previous picture in the given share of tiles.
// MB_per_s counts the picture's bytes (one frame per grab).
void BM_linux_frame_swap_and_compare(benchmark::State& state) {
    const frames f = make_frames(state);
    const size_t frame_bytes = f.frame_bytes();
    auto frame = pelk::make_refc<kavu_linux::linux_desktop_frame>(pelk_abi::Rect{0, 0, f.w, f.h},
                                                                  kavu::PixelFormat{});
    const auto grab = [&](const uint8_t* picture) {
        frame->clear();
        std::memcpy(frame->next_buffer(), picture, frame_bytes);
        frame->swap_and_compare();
        benchmark::DoNotOptimize(frame->changed().box_count());
    };
    grab(f.b.data());
    std::vector<uint8_t> copy(frame_bytes);
    bool second = false;
    double ours = 0, base = 0;
    for (auto _ : state) {
        const uint8_t* picture = second ? f.b.data() : f.a.data();
        second = !second;
        ours += seconds([&] { grab(picture); });
        base += seconds([&] {
            std::memcpy(copy.data(), picture, frame_bytes);
            benchmark::DoNotOptimize(std::memcmp(copy.data(), picture, frame_bytes));
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = static_cast<double>(frame_bytes) * n / ours / 1e6;
    state.counters["grabs_per_s"] = n / ours;
    state.counters["ratio_vs_memcpy_memcmp"] = ours / base;
}
BENCHMARK(BM_linux_frame_swap_and_compare)->ArgsProduct({{1920, 3840}, {0, 1, 100}})->Unit(benchmark::kMillisecond);

} // namespace
