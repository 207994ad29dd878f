#pragma once
// The command-line options both demonstrations share.

#include "tools/codec_demo/scene.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace codec_demo {

struct scene_options {
    int frames = 120;
    int32_t width = 1280;
    int32_t height = 720;
    uint32_t seed = 1;
    scene_mode mode = scene_mode::desktop;
    std::string out;
};

// Takes argv[i] (and its value, advancing i) into o when it is a shared
// option; false for any other argument. A bad or missing value calls usage,
// which does not return.
inline bool take_scene_option(int argc, char** argv, int& i, scene_options& o, int min_side, int max_side,
                              void (*usage)(const char*)) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
        if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
        return argv[++i];
    };
    if (arg == "--frames") {
        o.frames = std::atoi(value().c_str());
        if (o.frames < 1 || o.frames > 1000000) usage("--frames wants 1 to 1000000");
    } else if (arg == "--size") {
        const std::string v = value();
        int w = 0, h = 0;
        char tail = 0;
        if (std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < min_side || h < min_side || w > max_side ||
            h > max_side)
            usage(("--size wants WxH, each " + std::to_string(min_side) + " to " + std::to_string(max_side)).c_str());
        o.width = w;
        o.height = h;
    } else if (arg == "--seed") {
        o.seed = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--scrolling") {
        o.mode = scene_mode::scrolling_text;
    } else if (arg == "--out") {
        o.out = value();
    } else {
        return false;
    }
    return true;
}

} // namespace codec_demo
