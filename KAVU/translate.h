#pragma once
// Conversion of captured pixels into the client's pixel format through
// lookup tables built once per format change.

#include "KAVU/color_map.h"
#include "KAVU/pixel_format.h"
#include "pelk/abi_geometry.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavu {

// Rows top to bottom, pixels left to right; each buffer advances by its own
// stride in pixels. Pixels are native 8-, 16- or 32-bit words.
using translate_fn = void (*)(const void* table, const PixelFormat& in_pf, const void* in,
                              int in_stride, const PixelFormat& out_pf, void* out,
                              int out_stride, int width, int height);

void translate_copy(const void* table, const PixelFormat& in_pf, const void* in, int in_stride,
                    const PixelFormat& out_pf, void* out, int out_stride, int width, int height);
// ((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F), eight
// pixels per step where the output is 16-byte aligned.
void translate_bgr32_to_bgr565(const void* table, const PixelFormat& in_pf, const void* in,
                               int in_stride, const PixelFormat& out_pf, void* out,
                               int out_stride, int width, int height);

class pixel_translator {
public:
    pixel_translator();
    pixel_translator(const pixel_translator&) = delete;
    pixel_translator& operator=(const pixel_translator&) = delete;
    ~pixel_translator();

    // Chooses the translation and builds its table. On failure the
    // translator translates nothing until a later init succeeds.
    void init(const PixelFormat& in_format, const ColorMap* in_map,
              const PixelFormat& out_format, ColorCube* cube);
    // A count of 0 means every index from first up to the input depth.
    void set_color_map(uint32_t first, uint32_t count, const ColorMap* map);
    void record_color_map(uint32_t first, uint32_t count, const ColorMap* map);

    void translate_rect(const void* in, int in_stride_bytes, const pelk_abi::Rect& rect, void* out,
                        int out_stride_bytes) const;
    // Output rows are packed: width = out_stride_bytes / output pixel size.
    void translate_pixels(const void* in, int in_stride_bytes, void* out, int out_stride_bytes,
                          int count) const;

    const PixelFormat& in_format() const { return in_format_; }
    const PixelFormat& out_format() const { return out_format_; }
    translate_fn function() const { return function_; }
    // The palette the client must receive after this update, or null.
    const color_map_entries* color_map() const { return color_map_.get(); }
    std::unique_ptr<color_map_entries> take_color_map() { return std::move(color_map_); }

private:
    void build_single_table();
    void build_channel_tables();
    void build_color_map_table(const ColorMap* map);
    void build_single_cube_table();
    void build_channel_cube_tables();
    void build_color_map_cube_table(const ColorMap* map);
    template <typename Out>
    std::vector<Out>& table_of();

    PixelFormat in_format_;
    PixelFormat out_format_;
    // One typed table at a time; table_ points at the one in use.
    std::vector<uint8_t> table8_;
    std::vector<uint16_t> table16_;
    std::vector<uint32_t> table32_;
    const void* table_ = nullptr;
    translate_fn function_ = nullptr;
    ColorCube* cube_ = nullptr;  // not owned
    std::unique_ptr<color_map_entries> color_map_;
};

} // namespace kavu
