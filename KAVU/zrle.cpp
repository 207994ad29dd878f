/*
 * Writes ZRLE tile bytes on the sharing side and reads them back on the viewing side. The writer
 * picks a CPIXEL layout from the output format with cpixel_rule and translates each 64x64 tile
 * into a scratch buffer. It then chooses solid, raw, packed palette, plain RLE or palette RLE by
 * estimated size and appends the result. send_zrle_rect deflates those bytes through the
 * connection's shared stream and writes the header, compact length and data. The reader inflates
 * one block through stream_in_zip, walks the tiles in the same row-major order and decodes each
 * subencoding into host ARGB pixels for the frame.
 */
#include "KAVU/zrle.h"

#include "KAVU/protocol.h"
#include "KAVU/thread_executor.h"
#include "metric/manager_ifc.h"
#include "pelk/clock.h"
#include "pelk/exception.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavu {

namespace {

// Tiles are 64x64; edge tiles are cut to what is left of the rectangle, so a rectangle 100 pixels
// wide has tile columns of 64 and 36.
constexpr int tile_side = 64;
constexpr int tile_pixels = tile_side * tile_side;

int64_t now_us() { return pelk::monotonic_ns() / 1000; }

// Timing samples are stored as int32: negative spans become 0 and longer ones are capped at
// INT32_MAX.
int32_t clamp_us(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); }

// Each handle is obtained once per process.
pelk::metric::stats_ifc* timing_metric(const char* name) {
    return pelk::metric::site_handle(nullptr, name, &pelk::metric::typed_factory<11>);
}
pelk::metric::stats_ifc& enc_rle_times() {
    static pelk::metric::stats_ifc* m = timing_metric("_kavu.enc.rle_times");
    return *m;
}
pelk::metric::stats_ifc& enc_zrle_times() {
    static pelk::metric::stats_ifc* m = timing_metric("_kavu.enc.zrle_times");
    return *m;
}
pelk::metric::stats_ifc& dec_zrle_times() {
    static pelk::metric::stats_ifc* m = timing_metric("_kavu.dec.zrle_times");
    return *m;
}
pelk::metric::stats_ifc& dec_rle_times() {
    static pelk::metric::stats_ifc* m = timing_metric("_kavu.dec.rle_times");
    return *m;
}

// Colours of one tile in order of first appearance, found through a hash
// index with linear probing. The count goes on growing past 127 without
// storing more, so that it still tells "too many".
template <typename T>
struct zrle_palette {
    // Palette subencodings carry at most 127 colours, since the palette size sits in the low 7
    // bits of the subencoding byte.
    static constexpr int max_colours = 127;
    // start() yields at most 0xFFF, and a probe only walks occupied slots, of which there are at
    // most 127, so probing never passes index 4095 + 127.
    static constexpr int slots = 4096 + 127;

    T colours[max_colours];
    // Palette position of each slot's key; 255 marks an empty slot, which is why the constructor
    // fills the table with 255 and why stored positions stop at 126.
    uint8_t index[slots];
    T keys[slots];
    int count = 0;

    zrle_palette() { std::memset(index, 255, sizeof index); }

    // Start slot of the probe: 8-bit values use themselves, wider ones fold their high bits into
    // the low 12.
    static uint32_t start(T v) {
        if constexpr (sizeof(T) == 1)
            return v;
        else if constexpr (sizeof(T) == 2)
            return (uint32_t{v} ^ (uint32_t{v} >> 9)) & 0xFFF;
        else
            return (v ^ (v >> 17)) & 0xFFF;
    }

    // Probes from start(v) until it meets v, already counted, or an empty slot. Once 127 colours
    // are stored new ones are not placed, so a colour seen again after that is counted again; only
    // whether count exceeds 127 is relied on.
    void insert(T v) {
        uint32_t s = start(v);
        while (index[s] != 255) {
            if (keys[s] == v) return;
            ++s;
        }
        if (count < max_colours) {
            index[s] = static_cast<uint8_t>(count);
            keys[s] = v;
            colours[count] = v;
        }
        ++count;
    }

    // v must be a colour that insert stored: the probe runs until it reaches v's slot.
    uint8_t lookup(T v) const {
        uint32_t s = start(v);
        while (keys[s] != v || index[s] == 255) ++s;
        return index[s];
    }
};

// Bits per packed index for p colours: 2 colours take 1 bit, 3 or 4 take 2, 5 to 16 take 4; a
// solid tile takes 0.
int packed_bits(int p) { return p <= 1 ? 0 : p == 2 ? 1 : p <= 4 ? 2 : 4; }

// T holds one translated pixel, Off is the byte of it where the CPIXEL starts and C is the CPIXEL
// size.
template <typename T, int Off, int C>
struct tile_writer {
    // Copies C bytes of v's in-memory representation, starting at byte Off.
    static void put_pixel(uint8_t*& o, T v) {
        std::memcpy(o, reinterpret_cast<const uint8_t*>(&v) + Off, C);
        o += C;
    }
    // A run goes out as len - 1 in bytes of 255 followed by the remainder: a run of 300 is 255
    // then 44, and a run of 255 is a single 254.
    static void put_run(uint8_t*& o, int len) {
        int l = len - 1;
        while (l >= 255) {
            *o++ = 255;
            l -= 255;
        }
        *o++ = static_cast<uint8_t>(l);
    }

    // Encodes one tile of tw x th pixels (buf has room for a sentinel);
    // returns the bytes written to o.
    static int64_t encode(T* buf, int tw, int th, uint8_t* const out) {
        const int n = tw * th;
        // The sentinel differs from the last pixel, so both the counting loop and the run loop
        // below end their last run at n without a bounds check.
        buf[n] = static_cast<T>(~buf[n - 1]);
        zrle_palette<T> pal;
        int runs = 0, singles = 0;
        T prev = buf[0];
        int len = 1;
        // One pass counts runs of two or more and single pixels and feeds each run's colour to the
        // palette; the step at i == n flushes the final run against the sentinel.
        for (int i = 1; i <= n; ++i) {
            if (buf[i] == prev) {
                ++len;
                continue;
            }
            if (len == 1)
                ++singles;
            else
                ++runs;
            pal.insert(prev);
            prev = buf[i];
            len = 1;
        }
        const int p = pal.count;
        uint8_t* o = out;
        // One colour is sent as solid subencoding 1 with a single CPIXEL.
        if (p == 1) {
            *o++ = 1;
            put_pixel(o, buf[0]);
            return o - out;
        }
        // Estimated sizes in bytes, starting from raw; a later choice replaces an earlier one only
        // when strictly smaller. Plain RLE counts one length byte per run, palette RLE two bytes
        // per run and one per single pixel, packed one index per pixel. Example, C = 3, a 64x64
        // tile of 2 colours in 10 runs: raw 12288, plain 40, palette RLE 6 + 20 = 26, packed 6 +
        // 512 = 518, so palette RLE wins.
        int64_t estimate = int64_t{n} * C;
        bool rle = false, use_palette = false;
        const int64_t plain_rle = int64_t{C + 1} * (runs + singles);
        if (plain_rle < estimate) {
            rle = true;
            estimate = plain_rle;
        }
        if (p <= zrle_palette<T>::max_colours) {
            const int64_t palette_rle = int64_t{C} * p + 2 * runs + singles;
            if (palette_rle < estimate) {
                rle = true;
                use_palette = true;
                estimate = palette_rle;
            }
            // Packing is allowed only up to 16 colours, the most that packed_bits covers.
            if (p <= 16) {
                const int64_t packed = int64_t{C} * p + (int64_t{n} * packed_bits(p)) / 8;
                if (packed < estimate) {
                    rle = false;
                    use_palette = true;
                }
            }
        }
        *o++ = static_cast<uint8_t>((rle ? 128 : 0) + (use_palette ? p : 0));
        // The subencoding byte just written is 0 for raw, p for packed, 128 for plain RLE and 128
        // + p for palette RLE (130 in the example above); only the palette forms are followed by
        // the palette.
        if (use_palette)
            for (int i = 0; i < p; ++i) put_pixel(o, pal.colours[i]);
        if (rle) {
            int i = 0;
            while (i < n) {
                const T v = buf[i];
                int j = i + 1;
                while (buf[j] == v) ++j;  // the sentinel stops the last run
                const int run = j - i;
                // In palette RLE a run of 2 costs two bytes either as two plain indexes or as a
                // marked index plus a length byte, so only runs of 3 or more set the top bit and
                // carry a length.
                if (use_palette) {
                    const uint8_t idx = pal.lookup(v);
                    if (run == 1) {
                        *o++ = idx;
                    } else if (run == 2) {
                        *o++ = idx;
                        *o++ = idx;
                    } else {
                        *o++ = static_cast<uint8_t>(idx | 0x80);
                        put_run(o, run);
                    }
                } else {
                    put_pixel(o, v);
                    put_run(o, run);
                }
                i = j;
            }
        } else if (use_palette) {
            // Packed rows start on a byte boundary: indexes enter from the high bits, and a
            // partial last byte is shifted up so its unused low bits are zero. Example, bits = 2
            // and tw = 5: four indexes fill the first byte and the fifth sits in the top two bits
            // of the second.
            const int bits = packed_bits(p);
            for (int y = 0; y < th; ++y) {
                const T* row = buf + y * tw;
                uint32_t acc = 0;
                int filled = 0;
                for (int x = 0; x < tw; ++x) {
                    acc = (acc << bits) | pal.lookup(row[x]);
                    filled += bits;
                    if (filled == 8) {
                        *o++ = static_cast<uint8_t>(acc);
                        acc = 0;
                        filled = 0;
                    }
                }
                if (filled > 0) *o++ = static_cast<uint8_t>(acc << (8 - filled));
            }
        } else {
            // Raw: every pixel as a CPIXEL, row after row.
            for (int i = 0; i < n; ++i) put_pixel(o, buf[i]);
        }
        return o - out;
    }

    // One tile's pixels plus the sentinel, and its largest encoding.
    struct scratch {
        // The extra slot holds the sentinel that encode writes.
        T buf[tile_pixels + 1];
        uint8_t bytes[1 + 127 * 4 + tile_pixels * 6 + 64];
    };

    // Encodes the tile of tw x th at frame position (x, y) into s.bytes.
    static int64_t tile_at(const encode_context& ctx, int32_t x, int32_t y, int tw, int th, scratch& s) {
        // The translator converts the frame region into buf in the output format, with rows tw
        // pixels apart so the tile is contiguous.
        ctx.translator->translate_rect(ctx.pixels, ctx.stride, {x, y, tw, th}, s.buf,
                                       tw * static_cast<int>(sizeof(T)));
        return encode(s.buf, tw, th, s.bytes);
    }

    static bool write(const encode_context& ctx, pelk_abi::Rect& rect, netbuf& out, int64_t budget,
                      int64_t stop_above) {
        if (rect.w <= 0 || rect.h <= 0) return true;
        // One row of tiles across the rectangle, sent raw with a subencoding byte per full tile,
        // plus 5 bytes for each 32 KiB and 12 more, must fit the default budget. Example: w = 1920
        // and C = 4 give d = 491550, far below 4194304.
        const int64_t d = int64_t{rect.w} * tile_side * C + rect.w / tile_side;
        if (d + ((d + 1) >> 15) * 5 + 12 > zrle_default_budget)
            throw pelk::exception("ZRLE: not enough space for first line?");
        const int32_t fx = rect.x + ctx.dx, fy = rect.y + ctx.dy;
        // Bands are tried only when there is no early stop, since they write every tile before any
        // byte count could be checked.
        if (stop_above == INT64_MAX && write_in_bands(ctx, rect, fx, fy, out, budget)) return true;
        scratch s;
        int64_t written = 0;
        // Tiles go row by row, left to right, the order the reader walks.
        for (int32_t ty = 0; ty < rect.h; ty += tile_side) {
            const int th = std::min(tile_side, rect.h - ty);
            for (int32_t tx = 0; tx < rect.w; tx += tile_side) {
                const int tw = std::min(tile_side, rect.w - tx);
                const int64_t len = tile_at(ctx, fx + tx, fy + ty, tw, th, s);
                out.append_bytes(s.bytes, static_cast<int32_t>(len));
                // The budget is charged half of each tile's bytes but checked only at the end of a
                // tile row, so a cut rectangle always ends with a whole row.
                budget -= len / 2;
                written += len;
                // Giving up here returns false and leaves a partial rectangle in out.
                if (written > stop_above) return false;
            }
            // Example: a budget of 1000 and a first row of 2400 bytes leave -200, so rect.h
            // becomes that row's height and the result tells whether rows were left out.
            if (budget < 0) {
                const bool cut = ty + th < rect.h;
                rect.h = ty + th;
                return cut;
            }
        }
        return true;
    }

    // Large rectangles that cannot run out of budget have their tiles
    // written on several threads in bands of up to band_tiles tiles of one
    // row, joined in order: the same bytes as one thread writes. False when
    // the rectangle does not qualify (nothing written).
    static bool write_in_bands(const encode_context& ctx, const pelk_abi::Rect& rect, int32_t fx, int32_t fy,
                               netbuf& out, int64_t budget) {
        // A band holds at most 8 tiles of one tile row, so each task covers at most 512 pixels
        // across.
        constexpr int32_t band_tiles = 8;
        const deflate_split split = deflate_split_settings();
        const int64_t pixels = int64_t{rect.w} * rect.h;
        const int32_t cols = (rect.w + tile_side - 1) / tile_side, rows = (rect.h + tile_side - 1) / tile_side;
        const int32_t bands_per_row = (cols + band_tiles - 1) / band_tiles;
        const int64_t bands = int64_t{rows} * bands_per_row;
        // A tile's encoding is never longer than its pixels plus its
        // subencoding byte and the extra bytes of runs past 255.
        const int64_t worst = pixels * C + pixels / 255 + 2 * int64_t{cols} * rows;
        // Bands need more than one thread, at least two bands and at least band_min_bytes of
        // CPIXEL bytes. Even the worst case, charged at half as write does, must not use up the
        // budget, so the serial cut can never apply. Example, 1920x1080 with C = 4: 30 x 17 tiles,
        // 4 bands per row, 68 bands, worst 8294400 + 8131 + 1020 = 8303551, half 4151775 <
        // 4194304, so it qualifies.
        if (split.threads <= 1 || bands < 2 || pixels * C < split.band_min_bytes || worst / 2 >= budget) return false;
        std::vector<netbuf> written(static_cast<size_t>(bands));
        // Each band writes into its own netbuf with its own scratch, so tasks share no output;
        // split.threads - 1 helpers are requested because the caller counts as one of the threads.
        run_on_codec_pool(static_cast<int32_t>(bands), split.threads - 1, [&](int32_t band) {
            const int32_t ty = band / bands_per_row * tile_side, th = std::min(tile_side, rect.h - ty);
            const int32_t first = band % bands_per_row * band_tiles * tile_side;
            const int32_t end = std::min(rect.w, first + band_tiles * tile_side);
            scratch s;
            netbuf& to = written[static_cast<size_t>(band)];
            for (int32_t tx = first; tx < end; tx += tile_side) {
                const int tw = std::min(tile_side, rect.w - tx);
                to.append_bytes(s.bytes, static_cast<int32_t>(tile_at(ctx, fx + tx, fy + ty, tw, th, s)));
            }
        });
        // Joining in band index order, which is row-major tile order, gives the same bytes a
        // single thread writes.
        for (netbuf& b : written) out.append_move(b);
        return true;
    }
};

// Host pixels from CPIXEL bytes; the viewer always asks for these layouts.
template <cpixel_kind K>
struct cpixel_reader {
    // CPIXEL sizes: 1 for whole8, 2 for whole16, 4 for four and 3 for the two three-byte kinds.
    static constexpr int size = K == cpixel_kind::whole8 ? 1 : K == cpixel_kind::whole16 ? 2
                                : K == cpixel_kind::four ? 4 : 3;
    // 8-bit values go through the 256-entry palette and 16-bit ones are little-endian RGB565; the
    // remaining kinds are assembled from their bytes with alpha forced to 0xFF.
    static uint32_t get(const uint8_t* p, const uint32_t* palette) {
        if constexpr (K == cpixel_kind::whole8)
            return palette[p[0]];
        else if constexpr (K == cpixel_kind::whole16)
            return rgb565_to_argb(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        else if constexpr (K == cpixel_kind::four)
            return (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) |
                   0xFF000000u;
        else if constexpr (K == cpixel_kind::first3)
            return (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16) | 0xFF000000u;
        else
            return (uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) | 0xFF000000u;
    }
};

[[noreturn]] void bad_run() { throw pelk::exception("ZRLE: run past the end of the tile"); }

template <cpixel_kind K>
void read_tiles(const pelk_abi::Rect& rect, const uint8_t* p, int64_t left, frame_target& frame,
                const uint32_t* palette8) {
    using px = cpixel_reader<K>;
    constexpr int C = px::size;
    // Tile pixels are decoded into host ARGB here and written to the frame with a row stride of tw
    // * 4 bytes.
    uint32_t tile[tile_pixels];
    // 128 entries, so any 7-bit index is in range.
    uint32_t pal[128];
    for (int32_t ty = 0; ty < rect.h; ty += tile_side) {
        const int th = std::min(tile_side, rect.h - ty);
        for (int32_t tx = 0; tx < rect.w; tx += tile_side) {
            const int tw = std::min(tile_side, rect.w - tx);
            const int n = tw * th;
            const pelk_abi::Rect where{rect.x + tx, rect.y + ty, tw, th};
            // Each read is preceded by read_budget against the inflated bytes left, so malformed
            // data fails with "no more data" instead of reading past the block.
            read_budget(left, 1);
            const int sub = *p++;
            const int pal_size = sub & 0x7F;
            // Indexes beyond the palette draw a defined colour.
            std::fill(pal, pal + 128, 0u);
            read_budget(left, int64_t{pal_size} * C);
            // Every subencoding reads its palette here; raw and plain RLE have a palette size of
            // 0.
            for (int i = 0; i < pal_size; ++i, p += C) pal[i] = px::get(p, palette8);
            // A one-colour palette is a solid tile whatever the RLE bit says, so subencoding 129
            // also fills.
            if (pal_size == 1) {
                frame.fill(where, pal[0]);
                continue;
            }
            if (sub == 0) {
                read_budget(left, int64_t{n} * C);
                for (int i = 0; i < n; ++i, p += C) tile[i] = px::get(p, palette8);
            } else if (sub < 128) {
                // The index width follows the palette size: 2 colours 1 bit, 3 or 4 colours 2
                // bits, 5 to 16 colours 4 bits, and larger palettes 8 bits, which the writer above
                // never produces.
                const int bits = pal_size > 16 ? 8 : pal_size > 4 ? 4 : pal_size > 2 ? 2 : 1;
                const uint32_t mask = (1u << bits) - 1;
                const int row_bytes = (tw * bits + 7) / 8;
                read_budget(left, int64_t{row_bytes} * th);
                for (int y = 0; y < th; ++y, p += row_bytes) {
                    for (int x = 0; x < tw; ++x) {
                        const int bit = x * bits;
                        // Indexes are read from the high bits: with bits = 2 and x = 5, bit = 10,
                        // so the value is byte 1 shifted right by 4. Masking with 0x7F keeps the
                        // index inside pal.
                        const uint32_t b = p[bit / 8] >> (8 - bits - bit % 8);
                        tile[y * tw + x] = pal[b & mask & 0x7F];
                    }
                }
            } else {
                int i = 0;
                while (i < n) {
                    uint32_t colour;
                    bool long_run;
                    // Plain RLE, with palette size 0, always sends a colour followed by a length;
                    // palette RLE sends an index byte whose top bit says whether a length follows.
                    if (pal_size == 0) {
                        read_budget(left, C);
                        colour = px::get(p, palette8);
                        p += C;
                        long_run = true;
                    } else {
                        read_budget(left, 1);
                        const uint8_t b = *p++;
                        colour = pal[b & 0x7F];
                        long_run = (b & 0x80) != 0;
                    }
                    int64_t run = 1;
                    if (long_run) {
                        uint8_t b;
                        do {
                            read_budget(left, 1);
                            b = *p++;
                            run += b;
                            // Checked after each length byte, so a run never passes the tile end.
                            // Example: with 10 pixels left, a length byte of 9 gives a run of 10
                            // and passes, while 10 gives 11 and fails.
                            if (run > n - i) bad_run();
                        } while (b == 255);
                    }
                    std::fill(tile + i, tile + i + run, colour);
                    i += static_cast<int>(run);
                }
            }
            frame.write(where, tile, tw * 4);
        }
    }
}

// Picks the reader for the server format's CPIXEL layout; a format with no layout reads and draws
// nothing.
void read_tiles_of(cpixel_kind kind, const pelk_abi::Rect& rect, const uint8_t* p, int64_t left,
                   frame_target& frame, const uint32_t* palette8) {
    switch (kind) {
    case cpixel_kind::whole8: return read_tiles<cpixel_kind::whole8>(rect, p, left, frame, palette8);
    case cpixel_kind::whole16: return read_tiles<cpixel_kind::whole16>(rect, p, left, frame, palette8);
    case cpixel_kind::first3: return read_tiles<cpixel_kind::first3>(rect, p, left, frame, palette8);
    case cpixel_kind::last3: return read_tiles<cpixel_kind::last3>(rect, p, left, frame, palette8);
    case cpixel_kind::four: return read_tiles<cpixel_kind::four>(rect, p, left, frame, palette8);
    case cpixel_kind::none: return;
    }
}

// A missing palette reads as 256 zeros, so 8-bit pixels draw the value 0 instead of reading
// through a null pointer.
const uint32_t* palette_or_zero(const uint32_t* palette) {
    static const uint32_t zero[256] = {};
    return palette ? palette : zero;
}

} // namespace

// Both sides call this with the same format, so they agree on the CPIXEL size. At 32 bpp three
// bytes are used only for true colour of depth up to 24 whose channels lie all in the low three
// bytes or all in the high three. Example: shifts 16/8/0 with max 255 on little-endian give
// first3, and shifts 24/16/8 on little-endian give last3, since 255 << 24 exceeds 0xFFFFFF.
cpixel_kind cpixel_rule(const PixelFormat& pf) {
    if (pf.bpp == 8) return cpixel_kind::whole8;
    if (pf.bpp == 16) return cpixel_kind::whole16;
    if (pf.bpp != 32) return cpixel_kind::none;
    // Three-byte pixels only where standard peers expect them.
    if (!pf.true_colour || pf.depth > 24) return cpixel_kind::four;
    auto fits = [](const PixelFormat::channel& c) {
        return c.shift >= 0 && c.shift < 32 && (int64_t{c.max} << c.shift) <= 0xFFFFFF;
    };
    const bool fits_low = fits(pf.red) && fits(pf.green) && fits(pf.blue);
    const bool fits_high = pf.red.shift >= 8 && pf.green.shift >= 8 && pf.blue.shift >= 8;
    if ((fits_low && !pf.big_endian) || (fits_high && pf.big_endian)) return cpixel_kind::first3;
    if ((fits_low && pf.big_endian && !fits_high) || (fits_high && !pf.big_endian && !fits_low))
        return cpixel_kind::last3;
    return cpixel_kind::four;
}

int32_t cpixel_bytes(cpixel_kind kind) {
    switch (kind) {
    case cpixel_kind::whole8: return 1;
    case cpixel_kind::whole16: return 2;
    case cpixel_kind::first3:
    case cpixel_kind::last3: return 3;
    case cpixel_kind::four: return 4;
    case cpixel_kind::none: break;
    }
    return 0;
}

// No limit gives the default budget, and an exhausted limit gives 1, with which write still
// finishes its first tile row. Anything above 0x3FFFFF is capped at the default. Example: a limit
// of 100000 with 30000 written gives 70000.
int32_t zrle_budget(int32_t byte_limit, uint64_t written) {
    if (byte_limit <= 0) return zrle_default_budget;
    if (written >= static_cast<uint64_t>(byte_limit)) return 1;
    // written is below byte_limit here, so the cast cannot overflow.
    const int32_t b = byte_limit - static_cast<int32_t>(written);
    return b > 0x3FFFFF ? zrle_default_budget : b;
}

bool write_zrle_tiles(const encode_context& ctx, pelk_abi::Rect& rect, netbuf& out, int32_t budget,
                      int64_t stop_above) {
    // With no translator or no CPIXEL layout it returns false and writes nothing.
    if (!ctx.translator) return false;
    switch (cpixel_rule(ctx.translator->out_format())) {
    // last3 copies from offset 1 of the 32-bit pixel, the bytes after its first one in memory.
    case cpixel_kind::whole8: return tile_writer<uint8_t, 0, 1>::write(ctx, rect, out, budget, stop_above);
    case cpixel_kind::whole16: return tile_writer<uint16_t, 0, 2>::write(ctx, rect, out, budget, stop_above);
    case cpixel_kind::first3: return tile_writer<uint32_t, 0, 3>::write(ctx, rect, out, budget, stop_above);
    case cpixel_kind::last3: return tile_writer<uint32_t, 1, 3>::write(ctx, rect, out, budget, stop_above);
    case cpixel_kind::four: return tile_writer<uint32_t, 0, 4>::write(ctx, rect, out, budget, stop_above);
    case cpixel_kind::none: break;
    }
    return false;
}

void send_zrle_rect(encode_context& ctx, const pelk_abi::Rect& rect, int64_t time_mark_us,
                    netbuf& tiles, zrle_output& to) {
    // The time from the caller's mark to here is the tile-writing step; deflating is timed
    // separately below.
    const int64_t t1 = now_us();
    const int64_t pixels = int64_t{rect.w} * rect.h;
    enc_rle_times().add(clamp_us(t1 - time_mark_us), 1);
    if (ctx.timing) ctx.timing->rle_step(t1 - time_mark_us, pixels, tiles.size());
    // The shared stream keeps its history across rectangles, and the sync flush in finish makes
    // this rectangle's compressed bytes complete in the output.
    zip_writer zip(to.zip);
    zip.push(tiles);
    zip.finish();
    // The compressed bytes replace the tile bytes in the caller's buffer.
    tiles.swap(zip.output());
    const int64_t t2 = now_us();
    enc_zrle_times().add(clamp_us(t2 - t1), 1);
    if (ctx.timing) ctx.timing->zrle_step(t2 - t1, pixels, tiles.size());
    // When nothing was compressed, an empty Raw rectangle is written instead, with no length or
    // data, and nothing is recorded as sent.
    if (tiles.empty()) {
        to.out.write_rect_header({}, enc_raw);
        return;
    }
    to.out.write_rect_header(rect, enc_zrle);
    // A compact length, then the block: stream_in_zip reads the length before it inflates.
    to.out.writeCompactU32(static_cast<uint32_t>(tiles.size()));
    to.out.write_netbuf(tiles);
    // Only rectangles actually sent are recorded at full quality.
    ctx.sent.full_quality.add_rect(rect);
}

bool encode_zrle_rect(encode_context& ctx, pelk_abi::Rect& rect, const pelk_abi::Point* announce,
                      zrle_output& to) {
    const int64_t t0 = now_us();
    netbuf tiles;
    // The writer may shorten rect.h; the copy below is made afterwards, so the header carries the
    // cut height.
    const bool result = write_zrle_tiles(ctx, rect, tiles, zrle_budget(ctx.byte_limit, to.out.byte_count()));
    pelk_abi::Rect sent = rect;
    if (announce) {
        sent.x = announce->x;
        sent.y = announce->y;
    }
    send_zrle_rect(ctx, sent, t0, tiles, to);
    return result;
}

bool try_zrle_rect(encode_context& ctx, pelk_abi::Rect& rect, uint32_t bound, zrle_output& to) {
    const int64_t t0 = now_us();
    netbuf tiles;
    // Tile bytes only grow: once half of them exceed bound the trial has
    // failed, so the rest is not written.
    const int64_t fail_above = 2 * int64_t{bound} + 1;
    if (!write_zrle_tiles(ctx, rect, tiles, zrle_budget(ctx.byte_limit, to.out.byte_count()), fail_above))
        return false;
    // Empty output, or half the bytes above bound, also fails with nothing sent.
    if (tiles.empty() || static_cast<uint32_t>(tiles.size()) / 2 > bound) return false;
    send_zrle_rect(ctx, rect, t0, tiles, to);
    return true;
}

void read_budget(int64_t& left, int64_t n) {
    if (left < n) throw pelk::exception("no more data");
    left -= n;
}

uint32_t rgb565_to_argb(uint16_t p) {
    // Channels are widened by copying their top bits into the new low bits, so 31 maps to 255 and
    // 16 to 132; alpha is set to 0xFF.
    const uint32_t r5 = p >> 11, g6 = (p >> 5) & 63, b5 = p & 31;
    const uint32_t r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

void decode_zrle(const pelk_abi::Rect& rect, stream_in& in, frame_target& frame, zrle_input& from) {
    check_update_rect(rect, frame.width(), frame.height());
    decompress_handle local;
    // Without a shared inflate state a handle local to this call is passed, so its history ends
    // with this rectangle.
    decompress_handle& shared = from.zip ? *from.zip : local;
    stream_in_zip zin(in, shared, zrle_max_compressed, zrle_max_inflated);
    const int64_t t0 = now_us();
    // This first check reads the block length and inflates the whole block. Its result is the
    // count of inflated bytes the tile reader may consume, reading straight from the stream's
    // position.
    const int64_t left = zin.check(1);
    const int64_t t1 = now_us();
    dec_zrle_times().add(clamp_us(t1 - t0), 1);
    read_tiles_of(cpixel_rule(from.server_format), rect, zin.position(), left, frame,
                  palette_or_zero(from.palette));
    const int64_t t2 = now_us();
    dec_rle_times().add(clamp_us(t2 - t1), 1);
    if (from.timing) from.timing->zrle_steps(t1 - t0, t2 - t1, int64_t{rect.w} * rect.h);
}

void decode_raw(const pelk_abi::Rect& rect, stream_in& in, frame_target& frame, const zrle_input& from) {
    check_update_rect(rect, frame.width(), frame.height());
    const int32_t bpp = from.server_format.bpp;
    // The byte count is rows times whole bytes per row: 100 pixels at 16 bpp make 200 bytes per
    // row.
    const int64_t n = int64_t{rect.h} * ((int64_t{rect.w} * bpp) / 8);
    // Checked before the bytes are requested from the stream, so an oversized header fails at
    // once.
    if (n > raw_max_bytes) throw pelk::exception("Raw rectangle too large");
    if (n == 0) return;
    in.check(n);
    const uint8_t* p = in.position();
    const uint32_t* palette = palette_or_zero(from.palette);
    // Only 8, 16 and 32 bpp are drawn; at other depths the bytes are still skipped.
    if (bpp == 8 || bpp == 16 || bpp == 32) {
        // Rows are converted in bands of about 16384 pixels to bound the buffer: width 1920 gives
        // 8 rows per band, and widths above 16384 give one row.
        const int32_t band = std::max(1, 16384 / rect.w);
        std::vector<uint32_t> buf(static_cast<size_t>(band) * rect.w);
        const int bytes = bpp / 8;
        for (int32_t done = 0; done < rect.h; done += band) {
            const int32_t rows = std::min(band, rect.h - done);
            const int64_t count = int64_t{rows} * rect.w;
            for (int64_t i = 0; i < count; ++i, p += bytes) {
                if (bpp == 8)
                    buf[i] = palette[p[0]];
                else if (bpp == 16)
                    buf[i] = rgb565_to_argb(static_cast<uint16_t>(p[0] | (p[1] << 8)));
                else
                    buf[i] = cpixel_reader<cpixel_kind::four>::get(p, palette);
            }
            frame.write({rect.x, rect.y + done, rect.w, rows}, buf.data(), rect.w * 4);
        }
    }
    // The bytes are consumed only after drawing, from the position read above.
    in.skip(n);
}

} // namespace kavu
