// Decodes hand-made ZRLE tile data: byte 0 picks the server pixel format,
// bytes 1-2 the rectangle size (1 to 128 each), the rest are tile bytes,
// compressed here so that the fuzzer drives the tile reader directly. With
// bit 7 of byte 0 set, the rest goes to the inflater as it is. Failures must
// be protocol errors and nothing may be drawn outside the rectangle.

#include "KAVU/zrle.h"
#include "pelk/exception.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const kavu::PixelFormat formats[] = {
        kavu::PixelFormat(),
        kavu::rgb565_format(),
        {8, 8, false, true, {7, 0}, {7, 3}, {3, 6}},
        {32, 24, false, true, {255, 24}, {255, 16}, {255, 8}},
        {32, 24, false, true, {255, 0}, {255, 8}, {255, 24}},
    };
    const kavu::PixelFormat& pf = formats[(data[0] & 0x7F) % 5];
    const int w = 1 + data[1] % 128, h = 1 + data[2] % 128;
    netbuf block;
    if (data[0] & 0x80) {
        block.append_bytes(data + 3, static_cast<int32_t>(size - 3));
    } else {
        kavu::compress_handle z = kavu::make_stream_compress();
        z->write(data + 3, static_cast<int32_t>(size - 3));
        z->flush();
        z->take(block);
    }
    kavu::stream_out_nb out;
    out.write_u32(static_cast<uint32_t>(block.size()));
    out.write_netbuf(block);
    out.flush();
    const std::string wire = out.buffer().to_string();

    const uint32_t marker = 0x0BADF00D;
    kavu::memory_frame frame(160, 160, marker);
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | i;
    kavu::decompress_handle zip;
    kavu::zrle_input from{pf, palette, &zip};
    kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
    const pelk_abi::Rect r{16, 16, w, h};
    try {
        kavu::decode_zrle(r, in, frame, from);
    } catch (const pelk::exception&) {
    } catch (const kavu::incomplete&) {
        std::abort();  // the whole block was there
    }
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 160; ++x) {
            const bool inside = x >= r.x && x < r.x + w && y >= r.y && y < r.y + h;
            if (!inside && frame.at(x, y) != marker) std::abort();
        }
    return 0;
}
