// A desktop session between two hosts on this machine: the demonstration's
// animated desktop is drawn frame by frame onto a private X server, one
// stand-in host process shares that screen through the desktop plug-in's X11
// driver, and a second one views it through its own copy of the plug-in. The
// last viewed frame is written as a PNG and the codec demonstration's report
// follows. The X servers are our children and end with us.

#include "tests/support/host_process.h"
#include "tests/support/xvfb_server.h"
#include "tools/codec_demo/demo_options.h"
#include "tools/codec_demo/demo_report.h"
#include "tools/codec_demo/scene.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "session_demo: %s\n"
                 "usage: session_demo [--frames N] [--size WxH] [--seed N] [--scrolling] [--out file.png]\n"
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
        usage(("unknown argument " + arg).c_str());
    }
    return o;
}

bool until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True when the viewer's image shows the scene's pixels in r.
bool shows(host_process& viewer, const codec_demo::scene& s, const pelk_abi::Rect& r) {
    const auto f = viewer.image(r.x, r.y, r.w, r.h);
    if (f.width != s.width() || f.height != s.height() || f.pixels.size() != size_t(r.w) * r.h) return false;
    for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x)
            if (((f.pixels[size_t(y) * r.w + x] ^ s.at(r.x + x, r.y + y)) & 0xFFFFFFu) != 0) return false;
    return true;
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
    painter.put(0, 0, o.width, o.height, desktop.pixels(), o.width);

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
    if (const auto a = viewer.call(view_node, "quality", R"("ZRLE_24")"); !a.ok) return fail("quality: " + a.error, logs);
    const pelk_abi::Rect whole{0, 0, o.width, o.height};
    if (!until(std::chrono::seconds(30), [&] { return shows(viewer, desktop, whole); }))
        return fail("the first frame did not arrive", logs);

    auto wire = [&] {
        const auto t = sharer.ask({"traffic"});
        return t.ok ? std::stoull(t.field(4)) : 0ull;
    };
    const uint64_t wire_start = wire();
    uint64_t raw_bytes = 0, late = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < o.frames; ++i) {
        const std::vector<pelk_abi::Rect> changed = desktop.step();
        for (const auto& r : changed) {
            painter.put(r.x, r.y, r.w, r.h, desktop.pixels() + size_t(r.y) * o.width + r.x, o.width);
            raw_bytes += uint64_t{4} * uint32_t(r.w) * uint32_t(r.h);
        }
        // Each frame is viewed before the next is drawn, so the rate is end to end.
        const bool shown = until(std::chrono::seconds(10), [&] {
            for (const auto& r : changed)
                if (!shows(viewer, desktop, r)) return false;
            return true;
        });
        if (!shown) ++late;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t wire_bytes = wire() - wire_start;

    const auto last = viewer.image();
    if (last.width != o.width || last.height != o.height)
        return fail("the viewed frame is " + std::to_string(last.width) + "x" + std::to_string(last.height), logs);
    const codec_demo::frame_view viewed{last.width, last.height, last.width * 4,
                                        reinterpret_cast<const uint8_t*>(last.pixels.data())};
    const codec_demo::frame_view source{desktop.width(), desktop.height(), desktop.stride_bytes(), desktop.bytes()};
    const uint64_t differ = codec_demo::differing_pixels(source, viewed);
    if (!codec_demo::write_png(o.out, viewed)) return fail("cannot write " + o.out, logs);
    for (host_process* h : {&viewer, &sharer}) (void)h->ask({"close"});
    for (host_process* h : {&viewer, &sharer}) (void)h->exit();

    codec_demo::report r;
    r.path = "X server -> sharing host -> link -> viewing host, ZRLE_24";
    r.width = o.width;
    r.height = o.height;
    r.seed = o.seed;
    r.scrolling = o.mode == codec_demo::scene_mode::scrolling_text;
    r.frames = o.frames - 1;  // the first is the start, not timed
    r.seconds = seconds;
    r.raw_bytes = raw_bytes;
    r.wire_bytes = wire_bytes;
    r.late = late;
    r.png = o.out;
    r.differ = differ;
    codec_demo::print_report(r);
    return differ == 0 ? 0 : 1;
}
