#pragma once
// Plain geometry records shared across the host boundary.

#include <cstddef>
#include <cstdint>

namespace pelk_abi {

struct Point {
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;

    // Zero width or height is valid; negative is not.
    bool is_valid() const { return w >= 0 && h >= 0; }
    // 32-bit product, as the host side computes it.
    int32_t area() const {
        return w >= 0 && h >= 0
                   ? static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(h))
                   : 0;
    }
    int32_t width() const { return is_valid() ? w : 0; }
    int32_t height() const { return is_valid() ? h : 0; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

static_assert(sizeof(Point) == 8 && offsetof(Point, y) == 4);
static_assert(sizeof(Rect) == 16 && offsetof(Rect, y) == 4 && offsetof(Rect, w) == 8 &&
              offsetof(Rect, h) == 12);

} // namespace pelk_abi
