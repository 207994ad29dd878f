#pragma once
// Where decoded rectangles are drawn: host pixels 0xAARRGGBB. The decoder's
// host image frame and cursor image implement it; memory_frame keeps the
// pixels in memory.

#include "pelk/abi_geometry.h"

#include <cstdint>
#include <vector>

namespace kavu {

class frame_target {
public:
    virtual ~frame_target() = default;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual void fill(const pelk_abi::Rect& r, uint32_t pixel) = 0;
    // Rows of r.w pixels, stride_bytes apart.
    virtual void write(const pelk_abi::Rect& r, const uint32_t* pixels, int32_t stride_bytes) = 0;
};

// Draws clipped to its own size.
class memory_frame : public frame_target {
public:
    memory_frame(int32_t width, int32_t height, uint32_t pixel = 0)
        : w_(width), h_(height), px_(static_cast<size_t>(width) * static_cast<size_t>(height), pixel) {}

    int32_t width() const override { return w_; }
    int32_t height() const override { return h_; }
    void fill(const pelk_abi::Rect& r, uint32_t pixel) override;
    void write(const pelk_abi::Rect& r, const uint32_t* pixels, int32_t stride_bytes) override;

    uint32_t at(int32_t x, int32_t y) const { return px_[static_cast<size_t>(y) * w_ + x]; }
    const std::vector<uint32_t>& pixels() const { return px_; }

private:
    int32_t w_, h_;
    std::vector<uint32_t> px_;
};

} // namespace kavu
