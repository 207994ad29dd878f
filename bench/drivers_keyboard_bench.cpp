// The keyboard handler under a private Xvfb. Press-to-injection latency:
// typing 'A' (state read from the server, key search, Shift around the key,
// the final sync) against the bare XTest events for the same keys with one
// sync, on a connection of its own. Key events a second with the keymap kept
// and with it read again at every press.
#include "drivers/xkb_keyboard.h"
#include "tests/support/xvfb.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// Key events a second through the handler: 'a' pressed and released, each
// event ending with the server having processed it. Each iteration times
// one pair with the keymap kept, then one after another client changed the
// mapping of an unused key, so that the press reads the keymap again as it
// did at every press before it was kept.
void BM_keyboard_key_events(benchmark::State& state) {
    test_support::xvfb server;
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const test_support::display_env env(server.display());
    Display* other = XOpenDisplay(nullptr);
    constexpr KeyCode unused = 247;
    auto handler = kavu_linux::alloc_xtest_keyboard_handler();
    const auto pair = [&] {
        handler->key_event(true, 0, 'a', 0, 0);
        handler->key_event(false, 0, 'a', 0, 0);
    };
    pair();
    double kept = 0, reloaded = 0;
    KeySym column = XK_F30;
    for (auto _ : state) {
        kept += seconds(pair);
        column = column == XK_F30 ? XK_F31 : XK_F30;
        XChangeKeyboardMapping(other, unused, 1, &column, 1);
        XSync(other, False);
        reloaded += seconds(pair);
    }
    column = NoSymbol;
    XChangeKeyboardMapping(other, unused, 1, &column, 1);
    XSync(other, False);
    const double events = 2.0 * static_cast<double>(state.iterations());
    state.counters["events_per_s_kept"] = events / kept;
    state.counters["events_per_s_reload"] = events / reloaded;
    state.counters["speedup_vs_reload"] = reloaded / kept;
    handler.reset();
    XCloseDisplay(other);
}

} // namespace

BENCHMARK(BM_keyboard_type_upper_a)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_keyboard_key_events)->Unit(benchmark::kMillisecond)->MinTime(3.0);
