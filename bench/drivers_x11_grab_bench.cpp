// One grab of the X11 driver on a private Xvfb showing a scene frame, at
// 1920 x 1080 (one monitor) and 3200 x 1080 (1920 x 1080 and 1280 x 1024),
// with MIT-SHM and with the raw GetImage request, in the same run: the read,
// the copy into the frame and the tile compare of a new picture, and the
// whole grab (with cursor and clipboard) of an unchanged one. The baseline of the read without shared memory is Xlib's
// XGetImage, which allocates a new image per grab; the SHM grab is set
// against the GetImage grab.
#include "drivers/linux_x11_driver.h"
#include "tests/support/xvfb.h"
#include "tools/codec_demo/scene.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::seconds;

struct timings {
    double read = 0, copy = 0, compare = 0, grab = 0;
};

// Times the steps once over a new picture (another scene: nearly every
// tile changes), then a whole grab of the same picture (no tile changes).
template <typename Repaint>
void time_steps(kavu_linux::linux_x11_driver& d, timings& t, Repaint repaint) {
    auto frame = d.grab_frame(1000, {});
    auto* f = static_cast<kavu_linux::linux_desktop_frame*>(frame.get());
    repaint();
    bool read = false;
    t.read += seconds([&] { read = d.read_picture(); });
    if (!read) return;
    t.copy += seconds([&] { d.copy_picture(); });
    t.compare += seconds([&] { f->swap_and_compare(); });
    t.grab += seconds([&] { benchmark::DoNotOptimize(d.grab_frame(1000, {})); });
}

void BM_x11_grab(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = 1080;
    test_support::xvfb server({std::to_string(width) + "x" + std::to_string(height) + "x24"});
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const test_support::display_env env(server.display());
    std::unique_ptr<test_support::randr_monitors> monitors;
    if (width == 3200)
        monitors = std::make_unique<test_support::randr_monitors>(
            server.display(),
            std::vector<test_support::randr_monitors::monitor>{{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}});
    test_support::root_painter painter(server.display());
    const codec_demo::scene first(width, height, 3), second(width, height, 4);
    int shown = 0;
    auto repaint = [&] {
        const codec_demo::scene& next = ++shown % 2 ? second : first;
        std::vector<uint32_t> px(next.pixels(), next.pixels() + static_cast<size_t>(width) * height);
        painter.put(0, 0, width, height, px.data(), width);
    };
    repaint();

    auto shm = pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
    ::setenv("KAVU_USE_XIMAGE", "", 1);
    auto raw = pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
    ::unsetenv("KAVU_USE_XIMAGE");
    if (!shm->use_shm() || raw->use_shm()) {
        state.SkipWithError("MIT-SHM not offered");
        return;
    }

    Display* d = painter.display();
    timings s, r;
    double xgetimage = 0;
    for (auto _ : state) {
        time_steps(*shm, s, repaint);
        time_steps(*raw, r, repaint);
        xgetimage += seconds([&] {
            XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
            benchmark::DoNotOptimize(image);
            if (image) XDestroyImage(image);
        });
    }
    const double n = static_cast<double>(state.iterations()) / 1e3;  // results in ms
    state.counters["shm_read_ms"] = s.read / n;
    state.counters["shm_copy_ms"] = s.copy / n;
    state.counters["shm_compare_ms"] = s.compare / n;
    state.counters["shm_grab_ms"] = s.grab / n;
    state.counters["getimage_read_ms"] = r.read / n;
    state.counters["getimage_copy_ms"] = r.copy / n;
    state.counters["getimage_compare_ms"] = r.compare / n;
    state.counters["getimage_grab_ms"] = r.grab / n;
    state.counters["xgetimage_read_ms"] = xgetimage / n;
    state.counters["ratio_shm_vs_getimage_grab"] = s.grab / r.grab;
    state.counters["ratio_getimage_read_vs_xgetimage"] = r.read / xgetimage;
}

BENCHMARK(BM_x11_grab)->Arg(1920)->Arg(3200)->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace
