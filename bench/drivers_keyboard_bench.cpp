// Press-to-injection latency of the keyboard handler under a private Xvfb:
// typing 'A' (keymap and state read from the server, key search, Shift
// around the key, the final sync) against the bare XTest events for the same
// keys with one sync, on a connection of its own.
#include "drivers/xkb_keyboard.h"
#include "tests/support/xvfb.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using bench::seconds;

void BM_keyboard_type_upper_a(benchmark::State& state) {
    test_support::xvfb server;
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const test_support::display_env env(server.display());
    Display* raw = XOpenDisplay(nullptr);
    auto handler = kavu_linux::alloc_xtest_keyboard_handler();
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] { handler->key_event(true, 1, 'A', 0, 0); });
        base += seconds([&] {
            XTestFakeKeyEvent(raw, 50, True, 0);
            XTestFakeKeyEvent(raw, 38, True, 0);
            XTestFakeKeyEvent(raw, 38, False, 0);
            XTestFakeKeyEvent(raw, 50, False, 0);
            XSync(raw, False);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_per_press"] = ours / n * 1e3;
    state.counters["ratio_vs_raw_xtest"] = ours / base;
    handler.reset();
    XCloseDisplay(raw);
}

} // namespace

BENCHMARK(BM_keyboard_type_upper_a)->Unit(benchmark::kMillisecond)->MinTime(2.0);
