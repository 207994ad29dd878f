/*
 * Builds and validates pixel formats. channel::update keeps half and mask in step with max and
 * shift. The validity checks bound bpp, depth and each true-colour channel so that later shifts
 * and masks stay inside the pixel; a peer's channels must also have a maximum of at least 1.
 */
#include "KAVU/pixel_format.h"

#include "pelk/exception.h"

#include <bit>

namespace kavu {

void PixelFormat::channel::update() {
    // Example: max 31 and shift 11 give half 15 and mask 0xF800.
    half = max >> 1;
    mask = shift >= 0 && shift < 32
               ? static_cast<int32_t>(static_cast<uint32_t>(max) << static_cast<uint32_t>(shift))
               : 0;
}

PixelFormat::PixelFormat()
    : PixelFormat(32, 24, false, true, channel(255, 16), channel(255, 8), channel(255, 0)) {}

PixelFormat::PixelFormat(int32_t bpp_value, int32_t depth_value, bool big, bool true_col,
                         channel r, channel g, channel b)
    : bpp(bpp_value), depth(depth_value), big_endian(big), true_colour(true_col), red(r),
      green(g), blue(b) {}

bool PixelFormat::equals(const PixelFormat& o) const {
    auto same = [](const channel& a, const channel& b) {
        return a.max == b.max && a.shift == b.shift;
    };
    return bpp == o.bpp && depth == o.depth && big_endian == o.big_endian &&
           true_colour == o.true_colour && same(red, o.red) && same(green, o.green) &&
           same(blue, o.blue);
}

PixelFormat rgb565_format() {
    return {16, 16, false, true, {31, 11}, {63, 5}, {31, 0}};
}

bool native_big_endian() { return std::endian::native == std::endian::big; }

namespace {

bool valid_format(const PixelFormat& pf, int32_t least_max) {
    if (pf.bpp != 8 && pf.bpp != 16 && pf.bpp != 32) return false;
    if (pf.depth < 0 || pf.depth > pf.bpp) return false;
    if (!pf.true_colour) return true;
    // 64-bit so that 1 << 32 for a 32-bit pixel does not overflow. With 16 bpp, red 31 << 11 =
    // 63488 fits, while 32 << 11 = 65536 would fail.
    const uint64_t limit = uint64_t{1} << pf.bpp;
    for (const auto* c : {&pf.red, &pf.green, &pf.blue}) {
        // Past this check the shift is below bpp, which is at most 32, so the 64-bit shift on the
        // next line is defined.
        if (c->max < least_max || c->shift < 0 || c->shift >= pf.bpp) return false;
        if ((static_cast<uint64_t>(c->max) << c->shift) >= limit) return false;
    }
    return true;
}

} // namespace

bool is_valid_pixel_format(const PixelFormat& pf) { return valid_format(pf, 1); }

void check_pixel_format(const PixelFormat& pf) {
    if (!is_valid_pixel_format(pf)) throw pelk::exception("invalid pixel format");
}

void check_server_pixel_format(const PixelFormat& pf) {
    if (!valid_format(pf, 0)) throw pelk::exception("invalid pixel format");
}

} // namespace kavu
