#pragma once
// What the demonstrations print and write at the end: the last viewed frame
// as a PNG, its pixels compared with the source, and the short report.

#include <cstdint>
#include <string>

namespace codec_demo {

// 32-bit pixels 0x00RRGGBB, rows of stride_bytes.
struct frame_view {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride_bytes = 0;
    const uint8_t* pixels = nullptr;
};

bool write_png(const std::string& path, const frame_view& f);
// Pixels whose colour differs (the unused byte ignored); same sizes.
uint64_t differing_pixels(const frame_view& a, const frame_view& b);

struct report {
    std::string path;  // what carried the frames
    int32_t width = 0, height = 0;
    uint32_t seed = 1;
    bool scrolling = false;
    int frames = 0;
    double seconds = 0;
    uint64_t raw_bytes = 0;   // the changed areas as raw pixels
    uint64_t wire_bytes = 0;  // what crossed the link
    uint64_t late = 0;        // frames not shown within the limit
    std::string png;
    uint64_t differ = 0;
};
void print_report(const report& r);

} // namespace codec_demo
