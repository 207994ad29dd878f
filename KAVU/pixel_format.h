#pragma once
// The pixel-format record used everywhere in the codec.

#include <cstdint>

namespace kavu {

struct PixelFormat {
    struct channel {
        int32_t max = 0;
        int32_t half = 0;   // max >> 1, for rounding
        int32_t shift = 0;
        int32_t mask = 0;   // max << shift

        channel() = default;
        channel(int32_t max_value, int32_t shift_value) { set(max_value, shift_value); }
        void set(int32_t max_value, int32_t shift_value) {
            max = max_value;
            shift = shift_value;
            update();
        }
        // Derives half and mask again; a shift outside the word gives no mask
        // rather than an undefined shift.
        void update();
    };

    // The default: 32 bpp, depth 24, little-endian true colour, bytes in memory
    // blue, green, red, unused.
    PixelFormat();
    PixelFormat(int32_t bpp, int32_t depth, bool big_endian, bool true_colour, channel red,
                channel green, channel blue);

    // Half and mask follow from max and shift, so they are not compared.
    bool equals(const PixelFormat& other) const;

    int32_t bpp;
    int32_t depth;
    bool big_endian;
    bool true_colour;
    channel red;
    channel green;
    channel blue;
};

// Little-endian RGB565.
PixelFormat rgb565_format();

bool native_big_endian();

// A format from the peer is checked before any of its shifts or maxima is
// used: 8, 16 or 32 bits per pixel, depth within the pixel and, for true
// colour, each maximum above 0 with max << shift inside the pixel. Throws
// pelk::exception "invalid pixel format" otherwise.
void check_pixel_format(const PixelFormat& pf);
bool is_valid_pixel_format(const PixelFormat& pf);
// The same for a server's format, drawn by the viewer rather than
// translated: a true-colour channel with maximum 0 is accepted and draws 0.
void check_server_pixel_format(const PixelFormat& pf);

} // namespace kavu
