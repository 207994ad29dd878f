#pragma once
// JPEG rectangles: the quality-dependent header (part 1) and the Huffman
// tables (part 2) travel once and are cached by the viewer, which patches the
// image size into its cached frame header; part 3 is the scan.

#include "KAVU/encode_context.h"
#include "KAVU/frame_target.h"
#include "KAVU/mem_buf.h"
#include "KAVU/stream.h"
#include "KAVU/zrle.h"
#include "pelk/netbuf.h"

#include <cstdint>
#include <memory>

namespace kavu {

struct jpeg_parts {
    int32_t header_offset = 0;  // the frame header's height field in part 1
    int32_t part2 = 0;          // the first Huffman-table marker
    int32_t part3 = 0;          // the start-of-scan marker
};

// Walks the markers of a compressed image. Failures: "Not a JPEG file",
// "Premature EOF in JPEG file", "Erroneous JPEG marker length",
// "Bogus SOF marker length".
jpeg_parts jpeg_split(netbuf& compressed);

// By colour reduction level 1 to 7; 16-bit clients get q + (5q)/(-10).
int32_t jpeg_quality(int32_t reduce, int32_t client_bpp);
inline int64_t jpeg_quality_key(int32_t quality, int32_t h_factor, int32_t v_factor) {
    return quality | (int64_t{h_factor} << 8) | (int64_t{v_factor} << 16);
}
void jpeg_log_version();

// Receiving limits above anything the encoder sends.
inline constexpr uint32_t jpeg_max_table_part = 64 << 10;
inline constexpr uint32_t jpeg_max_scan_part = 32u << 20;

class jpeg_encoder {
public:
    jpeg_encoder();
    ~jpeg_encoder();
    jpeg_encoder(const jpeg_encoder&) = delete;
    jpeg_encoder& operator=(const jpeg_encoder&) = delete;

    // rect is in frame coordinates; the source is 16- or 32-bit. Failure:
    // "JPEG encode failure".
    void compress(const uint8_t* pixels, int32_t stride, const pelk_abi::Rect& rect, int32_t quality,
                  int32_t h_factor, int32_t v_factor, bool optimize, const PixelFormat& source);
    netbuf& output();

    int64_t last_key = -1;        // of the last part 1 sent
    bool huffman_cached = false;  // the viewer holds the standard tables

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// JPEG when the client allows it (reduce > 0, more than 15 bits per pixel on
// both sides), unless the same rectangle in ZRLE is at most twice as big;
// otherwise ZRLE.
bool encode_jpeg_rect(encode_context& ctx, pelk_abi::Rect& rect, std::unique_ptr<jpeg_encoder>& encoder,
                      zrle_output& to);

class jpeg_decoder {
public:
    jpeg_decoder();
    ~jpeg_decoder();
    jpeg_decoder(const jpeg_decoder&) = delete;
    jpeg_decoder& operator=(const jpeg_decoder&) = delete;

    // Reads one JPG rectangle (after its header) and draws it. Missing bytes
    // give incomplete before any cache changes or anything is drawn.
    void decode(frame_target& frame, const pelk_abi::Rect& rect, stream_in& stream);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace kavu
