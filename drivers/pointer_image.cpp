#include "drivers/pointer_image.h"

#include <stb_image.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace kavu_linux {

namespace {

int mask_byte(unsigned long mask) {
    switch (mask) {
    case 0xFF: return 0;
    case 0xFF00: return 1;
    case 0xFF0000: return 2;
    default: return 3;
    }
}

} // namespace

bool decode_pointer_image(const uint8_t* data, size_t size, const pixel_masks& masks, pointer_image& out) {
    if (!data || size == 0 || size > max_pointer_file) return false;
    const int length = static_cast<int>(size);
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return false;
    if (channels != 4 || w < 1 || h < 1 || w > max_pointer_side || h > max_pointer_side) return false;
    std::unique_ptr<stbi_uc, void (*)(void*)> rgba(stbi_load_from_memory(data, length, &w, &h, &channels, 4),
                                                   &stbi_image_free);
    if (!rgba || channels != 4 || w < 1 || h < 1 || w > max_pointer_side || h > max_pointer_side) return false;
    const int r = mask_byte(masks.red), g = mask_byte(masks.green), b = mask_byte(masks.blue);
    // Alpha takes the byte no colour took; with odd masks, byte 3.
    const int a = r != g && g != b && r != b ? 6 - r - g - b : 3;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    out.pixels.assign(count * 4, 0);
    for (size_t i = 0; i < count; ++i) {
        const stbi_uc* p = rgba.get() + i * 4;
        uint8_t* q = out.pixels.data() + i * 4;
        const unsigned alpha = p[3];
        q[r] = static_cast<uint8_t>((p[0] * alpha + 127) / 255);
        q[g] = static_cast<uint8_t>((p[1] * alpha + 127) / 255);
        q[b] = static_cast<uint8_t>((p[2] * alpha + 127) / 255);
        q[a] = static_cast<uint8_t>(alpha);
    }
    out.width = w;
    out.height = h;
    return true;
}

bool load_pointer_image(const std::string& path, const pixel_masks& masks, pointer_image& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::vector<uint8_t> bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > max_pointer_file) return false;
    }
    return decode_pointer_image(bytes.data(), bytes.size(), masks, out);
}

} // namespace kavu_linux
