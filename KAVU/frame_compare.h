#pragma once
// Finds the changed area of a grabbed frame by comparing it with the previous
// one in 16 x 16 tiles.

#include "KAVU/region.h"

#include <cstdint>

namespace kavu {

struct frame_size {
    int32_t width = 0;
    int32_t height = 0;
};

class frame_compare {
public:
    static constexpr int32_t tile = 16;

    void set_geometry(frame_size size, int32_t bits_per_pixel, int32_t line_bytes);

    // Empties changed, then adds every tile in which a and b differ. The path
    // (rows or vector) is chosen once per process at the first call.
    void compare(const void* a, const void* b);
    // Tiles at the right and bottom edge are cut to the frame.
    void compare_rows(const void* a, const void* b);
    // Reports whole tiles, also at the edges; only 8, 16 and 32 bits per
    // pixel are compared. Reads nothing outside the frame.
    void compare_vector(const void* a, const void* b);

    const Region& changed() const { return changed_; }
    int32_t line_bytes() const { return line_bytes_; }
    int32_t bits_per_pixel() const { return bits_per_pixel_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

private:
    int32_t line_bytes_ = 0;
    int32_t bits_per_pixel_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    Region changed_;
};

namespace detail {
enum class compare_path { rows, vector };
// The process-wide choice: the vector path only when the flag
// "2024-12-20 LIB-1511 fix querying for cpu features gcc" is on and the
// processor reports SSE2.
compare_path chosen_compare_path();
bool cpu_has_sse2();
} // namespace detail

} // namespace kavu
