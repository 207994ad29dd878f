#pragma once
// The whiteboard's pointer picture, decoded into the pixels of a 32-bit
// visual. The file may come from the peer: its size and the picture's
// dimensions are checked before anything is decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavu_linux {

// The channel masks of the visual the picture is drawn with.
struct pixel_masks {
    unsigned long red, green, blue;
};

struct pointer_image {
    std::vector<uint8_t> pixels;  // 4 bytes a pixel, rows without padding
    int width = 0;
    int height = 0;
};

// Largest accepted width and height, and file size.
constexpr int max_pointer_side = 256;
constexpr size_t max_pointer_file = 4 << 20;

// A PNG with four channels (RGBA) within the limits, its colours
// premultiplied by alpha as RENDER's ARGB32 pictures expect, each channel at
// the byte its mask selects (0xFF byte 0, 0xFF00 byte 1, 0xFF0000 byte 2,
// alpha at the remaining byte). False for anything else.
bool decode_pointer_image(const uint8_t* data, size_t size, const pixel_masks& masks, pointer_image& out);
bool load_pointer_image(const std::string& path, const pixel_masks& masks, pointer_image& out);

} // namespace kavu_linux
