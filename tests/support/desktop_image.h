#pragma once
// A synthetic desktop for codec tests and benchmarks: flat background,
// windows with title bars, text-like glyph rows and a photo-like region, as
// 32-bit pixels 0x00RRGGBB in rows of width pixels.

#include <cstdint>
#include <vector>

namespace test_support {

inline std::vector<uint32_t> desktop_image(int width, int height, uint32_t seed = 1) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height, 0x003A6EA5);
    uint32_t s = seed * 2654435761u + 1;
    auto rnd = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    auto rect = [&](int x0, int y0, int w, int h, uint32_t c) {
        for (int y = y0; y < y0 + h && y < height; ++y)
            for (int x = x0; x < x0 + w && x < width; ++x)
                if (x >= 0 && y >= 0) px[static_cast<size_t>(y) * width + x] = c;
    };
    // A text window: white page, title bar, rows of glyph-like strokes.
    const int tw = width * 11 / 20, th = height * 3 / 4;
    rect(width / 20, height / 12, tw, th, 0x00FFFFFF);
    rect(width / 20, height / 12, tw, 24 < th ? 24 : th, 0x002B579A);
    for (int line = height / 12 + 32; line + 10 < height / 12 + th; line += 14) {
        for (int x = width / 20 + 8; x + 6 < width / 20 + tw - 8; x += 7) {
            if (rnd() % 9 == 0) continue;  // word gaps
            const uint32_t glyph = rnd();
            for (int gy = 0; gy < 9; ++gy)
                for (int gx = 0; gx < 5; ++gx)
                    if ((glyph >> ((gy * 5 + gx) % 31)) & 1)
                        px[static_cast<size_t>(line + gy) * width + x + gx] =
                            (gx + gy) % 3 == 0 ? 0x00606060 : 0x00101010;
        }
    }
    // A photo: smooth gradients with fine noise.
    const int px0 = width * 13 / 20, py0 = height / 5, pw = width * 3 / 10, ph = height / 2;
    for (int y = py0; y < py0 + ph && y < height; ++y)
        for (int x = px0; x < px0 + pw && x < width; ++x) {
            const uint32_t n = rnd() & 0x0F;
            const uint32_t r = ((x - px0) * 200 / (pw > 0 ? pw : 1) + n) & 0xFF;
            const uint32_t g = ((y - py0) * 180 / (ph > 0 ? ph : 1) + 40 + n) & 0xFF;
            const uint32_t b = ((x + y) % 97 + 100 + n) & 0xFF;
            px[static_cast<size_t>(y) * width + x] = (r << 16) | (g << 8) | b;
        }
    // A task bar with buttons.
    rect(0, height - height / 24, width, height / 24, 0x00202020);
    for (int x = 8; x + 40 < width; x += 160) rect(x, height - height / 24 + 4, 140, height / 24 - 8, 0x00404858);
    return px;
}

} // namespace test_support
