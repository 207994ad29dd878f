// The Wayland driver over the tests' stand-in streaming library, whole
// desktop at 1920 x 1080 and 3840 x 2160. The grab of a new picture (both
// buffers cleared, the picture copied, the tiles compared, all under the
// driver's mutex) is set against a plain memcpy of the picture; the time the
// streamer's thread spends in the sink's frame call while grabs run is set
// against the same call with no grab running.
#include "drivers/linux_driver_factory.h"
#include "drivers/linux_wayland_driver.h"
#include "flag/item.h"
#include "pelk/auto_lib.h"
#include "tests/support/xdg_stand_in.h"
#include "tests/support/xvfb.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

using bench::seconds;

struct wayland_setup {
    explicit wayland_setup(const pelk_abi::Rect& desktop) : lib(XDG_STAND_IN, false) {
        flag::testing::pin("2024-05-17 VAVUVAZEV-6616 wayland streaming", true);
        control = reinterpret_cast<xdg_stand_in::control_fn>(lib.symbol(xdg_stand_in::control_symbol))();
        driver = pelk::make_refc<kavu_linux::linux_wayland_driver>(pelk::inline_scheduler(), XDG_STAND_IN);
        control->deliver_monitors(xdg_stand_in::monitor_records({desktop}), 1);
        // Two pictures that differ in every tile, neither black anywhere.
        const size_t n = static_cast<size_t>(desktop.w) * static_cast<size_t>(desktop.h);
        for (int k = 0; k < 2; ++k) {
            pictures[k].resize(n);
            for (size_t i = 0; i < n; ++i)
                pictures[k][i] = (static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(k) * 97u) | 0x010101u;
        }
    }
    double deliver(const pelk_abi::Rect& r, int k) {
        return control->deliver_frame(r.w, r.h, r.x, r.y, 4, pictures[k].data(), pictures[k].size() * 4);
    }

    // Read once per process: set before anything asks.
    test_support::env_var wayland{"WAYLAND_DISPLAY", "wayland-0"};
    test_support::display_env no_display{std::nullopt};
    pelk::auto_lib lib;
    xdg_stand_in::control* control = nullptr;
    pelk::refc_obj<kavu_linux::linux_wayland_driver> driver;
    std::vector<uint32_t> pictures[2];
};

pelk_abi::Rect desktop_of(const benchmark::State& state) {
    return {0, 0, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1))};
}

void BM_wayland_grab(benchmark::State& state) {
    const pelk_abi::Rect r = desktop_of(state);
    wayland_setup s(r);
    if (!kavu_linux::wayland_streaming()) {
        state.SkipWithError("the Wayland session was read before WAYLAND_DISPLAY was set");
        return;
    }
    std::vector<uint8_t> target(s.pictures[0].size() * 4);
    double grab = 0, copy = 0;
    int k = 0;
    for (auto _ : state) {
        k ^= 1;
        s.deliver(r, k);
        grab += seconds([&] { benchmark::DoNotOptimize(s.driver->grab_frame(1000, r)); });
        copy += seconds([&] {
            std::memcpy(target.data(), s.pictures[k].data(), target.size());
            benchmark::ClobberMemory();
        });
    }
    auto frame = s.driver->grab_frame(1000, r);
    if (!frame || frame->width != r.w) state.SkipWithError("no frame of the desktop's size");
    const double n = static_cast<double>(state.iterations()) / 1e3;  // results in ms
    state.counters["grab_ms"] = grab / n;
    state.counters["memcpy_ms"] = copy / n;
    state.counters["ratio_vs_memcpy"] = grab / copy;
}

// The sink waits for the driver's mutex while a grab holds it.
void BM_wayland_sink_wait(benchmark::State& state) {
    const pelk_abi::Rect r = desktop_of(state);
    wayland_setup s(r);
    constexpr int deliveries = 20;
    double idle = 0, busy = 0, worst = 0;
    for (auto _ : state) {
        for (int i = 0; i < deliveries; ++i) idle += s.deliver(r, i & 1);
        std::atomic<bool> done{false};
        std::thread encoder([&] {
            while (!done) benchmark::DoNotOptimize(s.driver->grab_frame(1000, r));
        });
        for (int i = 0; i < deliveries; ++i) {
            const double t = s.deliver(r, i & 1);
            busy += t;
            worst = std::max(worst, t);
            std::this_thread::yield();
        }
        done = true;
        encoder.join();
    }
    const double n = static_cast<double>(state.iterations()) * deliveries;
    state.counters["sink_idle_us"] = idle / n / 1e3;
    state.counters["sink_during_grabs_us"] = busy / n / 1e3;
    state.counters["sink_worst_ms"] = worst / 1e6;
    state.counters["ratio_vs_idle"] = busy / idle;
}

BENCHMARK(BM_wayland_grab)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_wayland_sink_wait)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
