// The viewer's pointer moves through the X11 driver on a private Xvfb, the
// server having processed every one at the end of a round. Baselines in the
// same run, on a connection of their own: the same XTest requests as the
// driver sent before it synced (queued, one round trip per round) and as it
// sent with a round trip before every move.
#include "drivers/linux_x11_driver.h"
#include "tests/support/xvfb.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using bench::seconds;

constexpr int moves_per_round = 1000;

// A position for each move, never the one before it.
pelk_abi::Point nth(int i) { return {10 + i % 200, 10 + (i / 200) % 100}; }

// A private Xvfb with the X11 driver on it, its first frame grabbed; no
// driver when the server did not start. Members go in reverse: the driver
// before the server.
struct driver_on_xvfb {
    test_support::xvfb server;
    std::optional<test_support::display_env> env;
    pelk::refc_obj<kavu_linux::linux_x11_driver> driver;

    explicit driver_on_xvfb(const char* size) : server({size}) {
        if (server.display().empty()) return;
        env.emplace(server.display());
        driver = pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
        benchmark::DoNotOptimize(driver->grab_frame(1000, {}));
    }
};

// Argument: the moves of one run of the encoder's input, from all of a
// round's in one batch down to one each (a viewer whose moves come apart).
void BM_pointer_moves(benchmark::State& state) {
    const auto moves_per_run = static_cast<int>(state.range(0));
    driver_on_xvfb x("320x240x24");
    if (!x.driver) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto& driver = x.driver;
    Display* raw = XOpenDisplay(nullptr);
    Display* probe = XOpenDisplay(nullptr);
    int move = 0;
    double ours = 0, queued = 0, synced = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            for (int i = 0; i < moves_per_round; ++i) {
                driver->viewer_mouse_event(0, nth(move++), kavu::open_input_gate());
                // The encoder's run of input ends: what was held back goes.
                if ((i + 1) % moves_per_run == 0) driver->viewer_input_end();
            }
            // Every move processed: the key path's sync, on the probe's
            // connection once the driver's own are in.
            driver->viewer_mouse_event(1, nth(move), kavu::open_input_gate());
            XSync(probe, False);
        });
        driver->viewer_mouse_event(0, nth(move++), kavu::open_input_gate());
        queued += seconds([&] {
            for (int i = 0; i < moves_per_round; ++i) {
                const auto p = nth(move++);
                XTestFakeMotionEvent(raw, -1, p.x, p.y, CurrentTime);
            }
            XSync(raw, False);
        });
        synced += seconds([&] {
            for (int i = 0; i < moves_per_round; ++i) {
                const auto p = nth(move++);
                XSync(raw, False);
                XTestFakeMotionEvent(raw, -1, p.x, p.y, CurrentTime);
                XFlush(raw);
            }
            XSync(raw, False);
        });
    }
    const double moves = static_cast<double>(state.iterations()) * moves_per_round;
    state.counters["moves_per_s"] = moves / ours;
    state.counters["us_per_move"] = ours / moves * 1e6;
    state.counters["queued_us_per_move"] = queued / moves * 1e6;
    state.counters["synced_us_per_move"] = synced / moves * 1e6;
    // Speed against the driver before the sync (at least 0.5 is the aim),
    // and against the sync before every move.
    state.counters["ratio_vs_queued"] = queued / ours;
    state.counters["ratio_vs_synced"] = synced / ours;
    driver = {};
    XCloseDisplay(probe);
    XCloseDisplay(raw);
}
BENCHMARK(BM_pointer_moves)->Arg(moves_per_round)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A burst of the viewer's places in one run of the encoder's input, beyond
// what the raw-motion record keeps, so the driver is paced to the watch:
// the time until the server has processed the last of them (a button's
// sync). With key: a key press and release behind the burst instead, timed
// until the server has processed the release. Between bursts the watch is
// given a rest to read what is left.
void BM_viewer_burst(benchmark::State& state) {
    const auto places = static_cast<int>(state.range(0));
    const bool key = state.range(1) != 0;
    driver_on_xvfb x("1920x1080x24");
    if (!x.driver) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto& driver = x.driver;
    Display* probe = XOpenDisplay(nullptr);
    int move = 0;
    const auto at = [](int i) { return pelk_abi::Point{10 + i % 1900, 10 + (i / 1900) % 1000}; };
    for (auto _ : state) {
        for (int i = 0; i < places; ++i) driver->viewer_mouse_event(0, at(move++), kavu::open_input_gate());
        if (key) {
            driver->viewer_key_event(true, 0, XK_a, kavu::open_input_gate());
            driver->viewer_key_event(false, 0, XK_a, kavu::open_input_gate());
        } else {
            driver->viewer_mouse_event(1, at(move), kavu::open_input_gate());
            driver->viewer_mouse_event(0, at(move++), kavu::open_input_gate());
        }
        driver->viewer_input_end();
        XSync(probe, False);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
    }
    state.counters["per_place"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * places,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    driver = {};
    XCloseDisplay(probe);
}
BENCHMARK(BM_viewer_burst)
    ->Args({5000, 0})
    ->Args({8000, 0})
    ->Args({16000, 0})
    ->Args({8000, 1})
    ->Args({20000, 1})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
