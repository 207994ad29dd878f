// A desktop session between two hosts on this machine: the demonstration's
// animated desktop is drawn at a steady rate onto a private X server, one
// stand-in host process shares that screen through the desktop plug-in's X11
// driver, and a second one views it through its own copy of the plug-in. The
// report gives what the session delivers: pictures per second, the time from
// a change to a picture that shows it, the sharing host's CPU per update, and
// the last viewed frame (written as a PNG) against the source. The X servers
// are our children and end with us.

#include "tests/support/host_process.h"
#include "tests/support/xvfb_server.h"
#include "tools/codec_demo/demo_options.h"
#include "tools/codec_demo/demo_report.h"
#include "tools/codec_demo/scene.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::host_process;

struct options : codec_demo::scene_options {
    options() { out = "session_demo.png"; }
    std::string plugin = REMOTE_LIB_DIR "/libremote_screen.so";
    std::string host = HOST_PROGRAM;
    int rate = 60;  // frames drawn per second
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "session_demo: %s\n"
                 "usage: session_demo [--frames N] [--rate N] [--size WxH] [--seed N] [--scrolling] [--out file.png]\n"
                 "                    [--plugin libremote_screen.so] [--host stand_in_host_process]\n",
                 why);
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        if (codec_demo::take_scene_option(argc, argv, i, o, 16, 8192, usage)) continue;
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--plugin") {
            o.plugin = value();
            continue;
        }
        if (arg == "--host") {
            o.host = value();
            continue;
        }
        if (arg == "--rate") {
            o.rate = std::atoi(value().c_str());
            if (o.rate < 1 || o.rate > 1000) usage("--rate wants 1 to 1000");
            continue;
        }
        usage(("unknown argument " + arg).c_str());
    }
    return o;
}

using clock_type = std::chrono::steady_clock;

bool until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each frame ends with its number drawn as the colour of a small block, so
// the viewer's picture tells which frame it holds: the block goes last, so a
// picture with frame n's block holds every change up to frame n.
constexpr pelk_abi::Rect stamp{0, 0, 8, 8};

// The sharer's screen once the frame is drawn: the scene as it is now under
// that frame's stamp.
std::vector<uint32_t> screen_after(const codec_demo::scene& s, int frame) {
    std::vector<uint32_t> px(s.pixels(), s.pixels() + size_t(s.width()) * size_t(s.height()));
    for (int32_t y = stamp.y; y < stamp.y + stamp.h; ++y)
        std::fill_n(px.begin() + std::ptrdiff_t(y) * s.width() + stamp.x, stamp.w, uint32_t(frame));
    return px;
}

// Pixels of the viewer's picture that differ from the screen's; every pixel
// when the sizes differ.
uint64_t differing(const host_process::frame& viewed, const std::vector<uint32_t>& screen, int32_t w, int32_t h) {
    if (viewed.width != w || viewed.height != h || viewed.pixels.size() != screen.size()) return screen.size();
    return codec_demo::differing_pixels({w, h, w * 4, reinterpret_cast<const uint8_t*>(screen.data())},
                                        {w, h, w * 4, reinterpret_cast<const uint8_t*>(viewed.pixels.data())});
}

// CPU time the process used so far, all its threads.
std::chrono::nanoseconds cpu_time(pid_t pid) {
    clockid_t id;
    timespec t{};
    if (::clock_getcpuclockid(pid, &id) != 0 || ::clock_gettime(id, &t) != 0) return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The p-th percentile (nearest rank) of a non-empty list.
double percentile(std::vector<double> v, double p) {
    const size_t rank = std::max<size_t>(1, size_t(std::ceil(p / 100.0 * double(v.size()))));
    const auto at = v.begin() + std::ptrdiff_t(std::min(rank, v.size()) - 1);
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

int fail(const std::string& why, const std::string& logs) {
    std::fprintf(stderr, "session_demo: %s (the hosts' logs: %s)\n", why.c_str(), logs.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const std::filesystem::path out_dir = std::filesystem::absolute(o.out).parent_path();
    const std::string share_log = (out_dir / "session_demo.share.log").string();
    const std::string view_log = (out_dir / "session_demo.view.log").string();
    const std::string logs = share_log + ", " + view_log;

    // One X server per host; the sharer's shows the scene.
    test_support::xvfb_server share_x({std::to_string(o.width) + "x" + std::to_string(o.height) + "x24"});
    test_support::xvfb_server view_x({"320x240x24"});
    if (share_x.display().empty() || view_x.display().empty()) return fail("Xvfb did not start", "none");
    test_support::root_painter painter(share_x.display());
    if (!painter.ok()) return fail("cannot draw on " + share_x.display(), "none");
    codec_demo::scene desktop(o.width, o.height, o.seed, o.mode);
    painter.put(0, 0, o.width, o.height, screen_after(desktop, 0).data(), o.width);

    test_support::host_link_pair link;
    host_process sharer(o.host, {"--plugin", o.plugin, "--name", "share", "--display", share_x.display()}, link.a,
                        share_log);
    host_process viewer(o.host, {"--plugin", o.plugin, "--name", "view", "--display", view_x.display(), "--client"},
                        link.b, view_log);
    link.close();
    if (!sharer.started() || !viewer.started()) return fail("cannot start " + o.host, logs);

    const char* const view_node = "desktop/view.id_1";
    for (const auto& [key, json] : std::vector<std::pair<std::string, std::string>>{
             {"desktop.view", R"("true")"}, {"desktop.view_control", R"("true")"}})
        if (!viewer.set("", key, json).ok) return fail("the viewer refused " + key, logs);
    for (const auto& [key, json] : std::vector<std::pair<std::string, std::string>>{
             {"desktop.stream", R"("true")"}, {"app_on.connect.desktop", R"({"show":"true","color":"ZRLE_24"})"}})
        if (!sharer.set("", key, json).ok) return fail("the sharer refused " + key, logs);
    // A probe build makes its own views; the plug-in proper answers "no probe".
    (void)viewer.ask({"probe", "probe_real_views"});
    for (host_process* h : {&sharer, &viewer})
        if (const auto a = h->ask({"open", "10"}); !a.ok) return fail("open: " + a.error, logs);
    for (host_process* h : {&sharer, &viewer})
        if (const auto a = h->ask({"connect"}); !a.ok) return fail("connect: " + a.error, logs);
    if (const auto a = viewer.wait(view_node, "state", "running", 30000); !a.ok)
        return fail("no view of the shared screen: " + a.error, logs);
    // The sharer offers its speed preset; the viewer asks for full colour.
    // A selection only goes out with the next request, which may already be
    // a "changes only" one that a still screen never answers: the refresh
    // sends it with a full request at once. Only once the first picture is
    // in: a format asked for while the first update is on its way would be
    // taken as that update's.
    if (!until(std::chrono::seconds(30), [&] { return viewer.image(0, 0, 1, 1).presents > 0; }))
        return fail("no picture arrived", logs);
    if (const auto a = viewer.call(view_node, "quality", R"("ZRLE_24")"); !a.ok) return fail("quality: " + a.error, logs);
    if (const auto a = viewer.call(view_node, "refresh", "null"); !a.ok) return fail("refresh: " + a.error, logs);
    {
        const std::vector<uint32_t> first = screen_after(desktop, 0);
        auto arrived = [&] { return differing(viewer.image(), first, o.width, o.height) == 0; };
        if (!until(std::chrono::seconds(30), arrived))
            return fail("the first frame did not arrive", logs);
    }

    auto wire = [&] {
        const auto t = sharer.ask({"traffic"});
        return t.ok ? std::stoull(t.field(4)) : 0ull;
    };
    auto shown = [&](uint64_t& presents) {
        const auto f = viewer.image(stamp.x, stamp.y, 1, 1);
        presents = f.presents;
        return f.pixels.size() == 1 ? int64_t(f.pixels[0] & 0xFFFFFFu) : -1;
    };
    uint64_t presents_start = 0;
    if (shown(presents_start) != 0) return fail("the viewer lost its picture", logs);
    const uint64_t wire_start = wire();
    const auto cpu_start = cpu_time(sharer.pid());

    // The scene changes at a steady rate, as a live desktop does, whatever
    // the viewer shows meanwhile; each frame's time is when the server holds
    // all of it.
    const auto period = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / o.rate));
    const auto start = clock_type::now();
    std::vector<clock_type::time_point> drawn_at(size_t(o.frames), start);
    std::atomic<int> drawn{1};  // frames whose time is in drawn_at
    uint64_t raw_bytes = 0;
    std::jthread draw([&](std::stop_token stop) {
        for (int i = 1; i < o.frames && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_until(start + i * period);
            for (const auto& r : desktop.step()) {
                painter.put(r.x, r.y, r.w, r.h, desktop.pixels() + size_t(r.y) * o.width + r.x, o.width);
                raw_bytes += uint64_t{4} * uint32_t(r.w) * uint32_t(r.h);
            }
            painter.fill(stamp.x, stamp.y, stamp.w, stamp.h, uint32_t(i));
            drawn_at[size_t(i)] = clock_type::now();
            drawn.store(i + 1, std::memory_order_release);
        }
    });

    // The viewer's stamp, polled: a picture shows its own frame and every
    // earlier one, so each frame's change-to-picture time ends when the
    // first picture holding it is seen.
    const int last = o.frames - 1;
    constexpr auto limit = std::chrono::seconds(10);
    std::vector<double> latency_ms;
    uint64_t late = 0, presents_end = presents_start;
    auto seen_at = start;
    for (int seen = 0; seen < last;) {
        uint64_t presents = 0;
        const int64_t frame = shown(presents);
        const auto now = clock_type::now();
        if (frame < 0) return fail("the viewer has no picture", logs);
        if (frame > last) return fail("the viewer shows frame " + std::to_string(frame) + ", never drawn", logs);
        const int ready = drawn.load(std::memory_order_acquire);
        for (; seen < std::min<int64_t>(frame, ready - 1); ++seen) {
            const auto waited = now - drawn_at[size_t(seen + 1)];
            latency_ms.push_back(std::chrono::duration<double, std::milli>(waited).count());
            if (waited > limit) ++late;
        }
        presents_end = presents;
        seen_at = now;
        if (ready == o.frames && now - drawn_at[size_t(last)] > limit) {
            late += uint64_t(last - seen);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto cpu = cpu_time(sharer.pid()) - cpu_start;
    const uint64_t wire_bytes = wire() - wire_start;
    draw.join();
    const double draw_seconds = std::chrono::duration<double>(drawn_at[size_t(last)] - start).count();
    const double seconds = std::chrono::duration<double>(seen_at - start).count();
    const uint64_t updates = presents_end - presents_start;

    // The last picture against the screen the sharer shows. The stamp may be
    // drawn before the rest of its update is, so the picture gets a bounded
    // while to be whole.
    const std::vector<uint32_t> expected = screen_after(desktop, last);
    (void)until(std::chrono::seconds(10),
                [&] { return differing(viewer.image(), expected, o.width, o.height) == 0; });
    const auto viewed = viewer.image();
    if (viewed.width != o.width || viewed.height != o.height)
        return fail("the viewed frame is " + std::to_string(viewed.width) + "x" + std::to_string(viewed.height), logs);
    const uint64_t differ = differing(viewed, expected, o.width, o.height);
    if (!codec_demo::write_png(o.out, {viewed.width, viewed.height, viewed.width * 4,
                                       reinterpret_cast<const uint8_t*>(viewed.pixels.data())}))
        return fail("cannot write " + o.out, logs);
    for (host_process* h : {&viewer, &sharer}) (void)h->ask({"close"});
    for (host_process* h : {&viewer, &sharer}) (void)h->exit();

    const bool scrolling = o.mode == codec_demo::scene_mode::scrolling_text;
    const double per_update = updates > 0 ? 1.0 / double(updates) : 0.0;
    std::printf("session:       X server -> sharing host -> link -> viewing host, ZRLE_24\n");
    std::printf("desktop:       %dx%d, seed %u, %s\n", o.width, o.height, o.seed,
                scrolling ? "scrolling text" : "animated desktop");
    std::printf("drawn:         %d frames in %.3f s, %.1f frames/s (%llu bytes of changes as raw pixels)\n", last,
                draw_seconds, draw_seconds > 0 ? last / draw_seconds : 0.0, static_cast<unsigned long long>(raw_bytes));
    std::printf("delivered:     %llu pictures in %.3f s, %.1f frames/s\n", static_cast<unsigned long long>(updates),
                seconds, seconds > 0 ? double(updates) / seconds : 0.0);
    if (!latency_ms.empty())
        std::printf("change to picture: median %.1f ms, 90th percentile %.1f ms\n", percentile(latency_ms, 50),
                    percentile(latency_ms, 90));
    std::printf("sharing host:  %.3f s CPU, %.1f ms per update\n", std::chrono::duration<double>(cpu).count(),
                std::chrono::duration<double, std::milli>(cpu).count() * per_update);
    std::printf("sent:          %llu bytes, %.0f per update\n", static_cast<unsigned long long>(wire_bytes),
                double(wire_bytes) * per_update);
    if (late > 0)
        std::printf("late frames:   %llu not shown within 10 s\n", static_cast<unsigned long long>(late));
    std::printf("last frame:    %s, %llu pixels differ from the source\n", o.out.c_str(),
                static_cast<unsigned long long>(differ));
    return differ == 0 ? 0 : 1;
}
