// Decodes the bytes as a whiteboard pointer picture, as the peer's
// "pointer.png" is. An accepted picture stays within the size limits, has
// exactly its pixels, and every colour is premultiplied (never above alpha).

#include "drivers/pointer_image.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavu_linux::pointer_image image;
    if (!kavu_linux::decode_pointer_image(data, size, {0xFF0000, 0xFF00, 0xFF}, image)) return 0;
    if (image.width < 1 || image.height < 1 || image.width > kavu_linux::max_pointer_side ||
        image.height > kavu_linux::max_pointer_side)
        std::abort();
    if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) std::abort();
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            if (image.pixels[i + c] > image.pixels[i + 3]) std::abort();
    return 0;
}
