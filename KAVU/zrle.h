#pragma once
// ZRLE and Raw rectangles: the tile writers of the sharing side and the tile
// and Raw readers of the viewing side.

#include "KAVU/encode_context.h"
#include "KAVU/frame_target.h"
#include "KAVU/pixel_format.h"
#include "KAVU/stream.h"
#include "KAVU/zip_stream.h"
#include "pelk/netbuf.h"

#include <cstdint>

namespace kavu {

// How a pixel of a format travels as a CPIXEL; both sides use the same rule.
enum class cpixel_kind { whole8, whole16, first3, last3, four, none };
cpixel_kind cpixel_rule(const PixelFormat& pf);
int32_t cpixel_bytes(cpixel_kind kind);

inline constexpr int32_t zrle_default_budget = 0x400000;
// Receiving limits, well above what the tile writers produce for one
// rectangle (at most about 12 MiB of tile bytes).
inline constexpr uint32_t zrle_max_compressed = 32u << 20;
inline constexpr int64_t zrle_max_inflated = 32 << 20;
inline constexpr int64_t raw_max_bytes = 64 << 20;

// The tile budget for an update already holding written bytes.
int32_t zrle_budget(int32_t byte_limit, uint64_t written);

// Appends the tiles of rect (desktop coordinates) to out. Once a row of tiles
// leaves the budget below 0, rect is cut to end with that row: true when rows
// were left out, false when it was the last. True when everything fitted.
// Throws "ZRLE: not enough space for first line?" for rectangles too wide.
// Gives up, returning false, as soon as more than stop_above bytes were
// written.
bool write_zrle_tiles(const encode_context& ctx, pelk_abi::Rect& rect, netbuf& out, int32_t budget,
                      int64_t stop_above = INT64_MAX);

// The sending side's stream: the shared deflate state and the output.
struct zrle_output {
    stream_out& out;
    compress_handle& zip;
};

// Compresses the tiles with a sync flush and writes the rectangle, or an
// empty Raw rectangle when nothing came out.
void send_zrle_rect(encode_context& ctx, const pelk_abi::Rect& rect, int64_t time_mark_us,
                    netbuf& tiles, zrle_output& to);
// announce, when given, replaces the rectangle's position on the wire.
bool encode_zrle_rect(encode_context& ctx, pelk_abi::Rect& rect, const pelk_abi::Point* announce,
                      zrle_output& to);
// Sends only when the tiles fit: false (nothing sent) when the writer
// returned false, wrote nothing, or half its bytes exceed bound.
bool try_zrle_rect(encode_context& ctx, pelk_abi::Rect& rect, uint32_t bound, zrle_output& to);

// Told how long each rectangle's inflate and tile steps took.
class zrle_timing {
public:
    virtual void zrle_steps(int64_t inflate_us, int64_t rle_us, int64_t pixels) = 0;

protected:
    ~zrle_timing() = default;
};

// The viewing side: host pixels from 8-bit values go through palette.
struct zrle_input {
    PixelFormat server_format;
    const uint32_t* palette = nullptr;  // 256 host pixels
    decompress_handle* zip = nullptr;   // the shared inflate state
    zrle_timing* timing = nullptr;      // optional
};

// rect must lie inside the frame ("invalid update sizes"). Missing bytes give
// incomplete before anything is inflated or drawn.
void decode_zrle(const pelk_abi::Rect& rect, stream_in& in, frame_target& frame, zrle_input& from);
void decode_raw(const pelk_abi::Rect& rect, stream_in& in, frame_target& frame, const zrle_input& from);

// Subtracts n from left, or fails with "no more data".
void read_budget(int64_t& left, int64_t n);
uint32_t rgb565_to_argb(uint16_t p);

} // namespace kavu
