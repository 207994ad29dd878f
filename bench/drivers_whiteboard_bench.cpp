// One whiteboard replay of N queued lines over a 3200x1080 screen under a
// private Xvfb, until the server has drawn them: the shaped window (mask,
// shape and remap on every replay) and the translucent window (lines on a
// 32-bit window), each against the same lines drawn with plain Xlib on a
// window of the screen's size with one sync.
// First: it orders gtest before Xlib, whose macros clash with gtest's names.
#include "tests/support/xvfb.h"

#include "drivers/whiteboard_driver_imp.h"
#include "tests/support/pinned_flag.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <utility>
#include <vector>

namespace {

using bench::seconds;

constexpr int screen_w = 3200, screen_h = 1080;

// Lines spread over the screen, some long, some short.
std::vector<std::pair<pelk_abi::Point, pelk_abi::Point>> lines(int n) {
    std::vector<std::pair<pelk_abi::Point, pelk_abi::Point>> out;
    uint32_t seed = 12345;
    auto next = [&](int limit) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(limit));
    };
    for (int i = 0; i < n; ++i) {
        const pelk_abi::Point a{next(screen_w), next(screen_h)};
        out.push_back({a, {a.x + next(200) - 100, a.y + next(200) - 100}});
    }
    return out;
}

void replay(benchmark::State& state, bool translucent) {
    test_support::xvfb server({"3200x1080x24"});
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const test_support::display_env env(server.display());
    Display* plain = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(plain);
    // The translucent window is chosen only while a compositor runs.
    const Window compositor = XCreateSimpleWindow(plain, root, 0, 0, 1, 1, 0, 0, 0);
    if (translucent) XSetSelectionOwner(plain, XInternAtom(plain, "_NET_WM_CM_S0", False), compositor, CurrentTime);
    XSync(plain, False);
    const test_support::pinned_flag wanted("2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image",
                                           translucent);
    {
        pelk::refc_obj<kavu_linux::whiteboard_driver_imp> board(new kavu_linux::whiteboard_driver_imp(false, true));
        if (board->new_implementation() != translucent) {
            state.SkipWithError("the wanted implementation was not chosen");
            return;
        }
        board->show_impl();

        const Window window = XCreateSimpleWindow(plain, root, 0, 0, screen_w, screen_h, 0, 0, 0);
        XMapWindow(plain, window);
        XGCValues v{};
        v.foreground = 0xFF0000;
        v.line_width = 3;
        GC gc = XCreateGC(plain, window, GCForeground | GCLineWidth, &v);
        XSync(plain, False);

        const auto drawn = lines(static_cast<int>(state.range(0)));
        double ours = 0, base = 0;
        for (auto _ : state) {
            for (const auto& [a, b] : drawn) board->queue_line(a, b);
            ours += seconds([&] {
                board->replay();
                board->sync_display();
            });
            base += seconds([&] {
                for (const auto& [a, b] : drawn) XDrawLine(plain, window, gc, a.x, a.y, b.x, b.y);
                XSync(plain, False);
            });
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["ms_per_replay"] = ours / n * 1e3;
        state.counters["ratio_vs_plain_xlib"] = ours / base;
        XFreeGC(plain, gc);
        XDestroyWindow(plain, window);
        board->hide_impl();
    }
    XDestroyWindow(plain, compositor);
    XCloseDisplay(plain);
}

void BM_whiteboard_replay_shaped(benchmark::State& state) { replay(state, false); }
void BM_whiteboard_replay_translucent(benchmark::State& state) { replay(state, true); }

} // namespace

BENCHMARK(BM_whiteboard_replay_shaped)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_whiteboard_replay_translucent)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
