#pragma once
// Pixels in the default 32-bit frame format with the translator and the
// encode context that the rectangle encoders read them through.

#include "KAVU/encode_context.h"
#include "KAVU/translate.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace test_support {

struct encode_source {
    int w, h;
    std::vector<uint32_t> px;
    kavu::pixel_translator tr;
    kavu::encode_context ctx;

    encode_source(int width, int height, std::vector<uint32_t> pixels,
                  const kavu::PixelFormat& client = kavu::PixelFormat())
        : w(width), h(height), px(std::move(pixels)) {
        tr.init(kavu::PixelFormat(), nullptr, client, nullptr);
        ctx.translator = &tr;
        ctx.pixels = reinterpret_cast<const uint8_t*>(px.data());
        ctx.stride = width * 4;
    }
    encode_source(const encode_source&) = delete;
    encode_source& operator=(const encode_source&) = delete;
};

} // namespace test_support
