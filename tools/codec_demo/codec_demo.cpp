// The codec end to end on this machine: a synthetic animated desktop goes
// through the codec path, the last viewed frame is written as a PNG and a
// short report follows.

#include "tools/codec_demo/codec_loop.h"
#include "tools/codec_demo/demo_options.h"
#include "tools/codec_demo/demo_report.h"
#include "tools/codec_demo/scene.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using codec_demo::scene;

using codec_demo::frame_view;

// ---------------------------------------------------------------------------
// The codec path: the sharing side's frame goes into our encoder through a
// desktop driver, crosses an in-process pipe and comes out of our decoder
// into an in-memory host frame. Each frame is viewed once the decoder shows
// it, so the frame rate is end to end.
class codec_path {
public:
    codec_path(int32_t width, int32_t height, const std::string& preset) : loop_(width, height, preset), preset_(preset) {}

    const frame_view& view(const frame_view& source, const std::vector<pelk_abi::Rect>& changed,
                           const std::vector<codec_demo::scene::copy>& copies = {}) {
        for (const auto& r : changed) raw_bytes_ += uint64_t{4} * static_cast<uint32_t>(r.w) * static_cast<uint32_t>(r.h);
        std::vector<codec_demo::demo_desktop_driver::copy> moved;
        for (const auto& c : copies) moved.push_back({c.dest, {-c.delta.x, -c.delta.y}});
        const auto* words = reinterpret_cast<const uint32_t*>(source.pixels);
        loop_.driver().show(words, source.stride_bytes / 4, changed, moved);
        if (!loop_.wait_shown(words, std::chrono::seconds(10))) ++missed_;
        if (auto v = loop_.view()) {
            viewed_pixels_ = codec_demo::rgb_pixels(*v);
            viewed_ = {source.width, source.height, source.width * 4,
                       reinterpret_cast<const uint8_t*>(viewed_pixels_.data())};
        }
        return viewed_;
    }

    // Bytes the changed areas take as raw pixels, and bytes that crossed the wire.
    uint64_t raw_bytes() const { return raw_bytes_; }
    uint64_t wire_bytes() const { return loop_.wire_bytes(); }
    // Frames the view did not show within the limit.
    uint64_t missed() const { return missed_; }
    std::string name() const { return "encoder -> in-process pipe -> decoder, " + preset_; }

private:
    codec_demo::codec_loop loop_;
    std::string preset_;
    std::vector<uint32_t> viewed_pixels_;
    frame_view viewed_;
    uint64_t raw_bytes_ = 0;
    uint64_t missed_ = 0;
};
// ---------------------------------------------------------------------------

struct options : codec_demo::scene_options {
    options() { out = "codec_demo.png"; }
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "codec_demo: %s\n"
                 "usage: codec_demo [--frames N] [--size WxH] [--seed N] [--scrolling] [--out file.png]\n",
                 why);
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        if (codec_demo::take_scene_option(argc, argv, i, o, 1, 16384, usage)) continue;
        const std::string arg = argv[i];
        usage(("unknown argument " + arg).c_str());
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    scene desktop(o.width, o.height, o.seed, o.mode);
    codec_path codec(o.width, o.height, "ZRLE_24");
    const frame_view source{desktop.width(), desktop.height(), desktop.stride_bytes(), desktop.bytes()};

    const auto start = std::chrono::steady_clock::now();
    // The first frame is all new to a viewer.
    const frame_view* viewed = &codec.view(source, {{0, 0, desktop.width(), desktop.height()}});
    for (int i = 1; i < o.frames; ++i) {
        const std::vector<pelk_abi::Rect> changed = desktop.step();
        viewed = &codec.view(source, changed, desktop.copies());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (viewed->width != source.width || viewed->height != source.height) {
        std::fprintf(stderr, "codec_demo: the viewed frame is %dx%d, the source %dx%d\n", viewed->width,
                     viewed->height, source.width, source.height);
        return 1;
    }
    const uint64_t differ = codec_demo::differing_pixels(source, *viewed);
    if (!codec_demo::write_png(o.out, *viewed)) {
        std::fprintf(stderr, "codec_demo: cannot write %s\n", o.out.c_str());
        return 1;
    }
    codec_demo::report r;
    r.path = codec.name();
    r.width = o.width;
    r.height = o.height;
    r.seed = o.seed;
    r.scrolling = o.mode == codec_demo::scene_mode::scrolling_text;
    r.frames = o.frames;
    r.seconds = seconds;
    r.raw_bytes = codec.raw_bytes();
    r.wire_bytes = codec.wire_bytes();
    r.late = codec.missed();
    r.png = o.out;
    r.differ = differ;
    codec_demo::print_report(r);
    return differ == 0 ? 0 : 1;
}
