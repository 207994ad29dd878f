/*
 * Turns a pointer picture's bytes into pixels for a 32-bit visual. load_pointer_image reads a file
 * up to the size cap and hands it to decode_pointer_image. That refuses PNGs whose chunk lengths
 * overrun the data, checks stb_image's header dimensions before decoding to four channels, then
 * checks them again. Each pixel is written premultiplied, at the bytes mask_byte picks from the
 * masks.
 */
#include "drivers/pointer_image.h"

#include <stb_image.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace kavu_linux {

namespace {

// Byte index of a channel mask; any other mask, zero included, gives 3.
int mask_byte(unsigned long mask) {
    switch (mask) {
    case 0xFF: return 0;
    case 0xFF00: return 1;
    case 0xFF0000: return 2;
    default: return 3;
    }
}

// The decoder sizes its buffer for compressed data from each chunk's
// declared length before reading it: a PNG whose chunks claim more bytes
// than the file holds is refused here.
bool png_chunks_fit(const uint8_t* data, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(data, signature, 8) != 0) return true;  // not a PNG
    // `at` never passes `size`: a chunk is skipped only when its checksum fits, so the
    // subtractions below cannot wrap.
    size_t at = 8;
    // Each chunk: length, type, data, checksum.
    while (size - at >= 8) {
        const size_t length = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) |
                              (size_t(data[at + 2]) << 8) | size_t(data[at + 3]);
        if (length > size - at - 8) return false;
        // Under four bytes left for the checksum: the scan stops and leaves the truncated tail to
        // the decoder.
        if (size - at - 8 - length < 4) break;
        at += 12 + length;
    }
    return true;
}

} // namespace

bool decode_pointer_image(const uint8_t* data, size_t size, const pixel_masks& masks, pointer_image& out) {
    if (!data || size == 0 || size > max_pointer_file || !png_chunks_fit(data, size)) return false;
    // The size is at most max_pointer_file here, so it fits an int.
    const int length = static_cast<int>(size);
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return false;
    // Checked from the header alone, so an oversized picture is refused before its pixels are
    // allocated.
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
        // Rounded to nearest: colour 200 at alpha 128 gives (25600+127)/255 = 100.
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
    // The last short read fails but leaves gcount above zero, so its bytes are still kept.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > max_pointer_file) return false;
    }
    return decode_pointer_image(bytes.data(), bytes.size(), masks, out);
}

} // namespace kavu_linux
