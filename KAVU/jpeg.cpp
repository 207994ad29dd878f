/*
 * Encodes screen rectangles as JPEG with the system JPEG library and decodes them on the viewing
 * side. Each image is split into a header part, a Huffman-table part and a scan part, so the
 * header and tables can be sent once and cached. On the sending side, encode_jpeg_rect runs
 * jpeg_encoder::compress into an in-memory buffer and jpeg_split finds the part boundaries; the
 * result is sent only if ZRLE does not come within twice its size. On the receiving side,
 * jpeg_decoder::decode reads every part first, updates its caches, patches the rectangle size into
 * the header and feeds the three parts to the library through its own source manager. Library
 * errors on both sides come back through setjmp/longjmp and are turned into exceptions.
 */
#include "KAVU/jpeg.h"

#include "KAVU/protocol.h"
#include "metric/manager_ifc.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/logger.h"

#include <algorithm>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <jpeglib.h>

namespace kavu {

namespace {

const pelk::logger jpeg_log("jpeg");
const pelk::logger jpeg_dbg_log("jpeg_dbg");
const pelk::logger kavu_log("kavu");

// Converts the monotonic clock from nanoseconds to microseconds for the timing metric.
int64_t now_us() { return pelk::monotonic_ns() / 1000; }

// Looked up once on first use; the function-local static makes that lookup thread-safe, and every
// later call returns the same handle.
pelk::metric::stats_ifc& enc_jpeg_times() {
    static pelk::metric::stats_ifc* m =
        pelk::metric::site_handle(nullptr, "_kavu.enc.jpeg_times", &pelk::metric::typed_factory<11>);
    return *m;
}

// The library reports errors through error_exit, which must not return:
// it jumps back to the call site, which then throws. No object with a
// destructor lives between the setjmp and the library frames.
struct jump_error_mgr {
    // Must stay the first member: the library only sees &pub through cinfo->err, and
    // jump_error_exit casts that pointer back to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void jump_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<jump_error_mgr*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Installed as output_message so the library never prints its warnings or error texts.
void silent_output(j_common_ptr) {}

// Lets the source and destination callbacks fail through the same jump as a library error, so run
// has a single failure path.
[[noreturn]] void library_fail(j_common_ptr cinfo) {
    jump_error_exit(cinfo);
    std::abort();  // not reached: the jump does not return
}

} // namespace

// ---------------------------------------------------------------- splitting

jpeg_parts jpeg_split(netbuf& compressed) {
    const char* data = nullptr;
    int32_t size = 0;
    // linearize gives one contiguous view, so the markers can be walked by index; every read is
    // bounded by size through need.
    compressed.linearize(data, size);
    const auto* b = reinterpret_cast<const uint8_t*>(data);
    int64_t pos = 0;
    auto need = [&](int64_t n) {
        if (pos + n > size) throw pelk::exception("Premature EOF in JPEG file");
    };
    // An image must start with the start-of-image bytes 0xFF 0xD8; anything else is rejected
    // before the walk.
    if (size < 2 || b[0] != 0xFF || b[1] != 0xD8) throw pelk::exception("Not a JPEG file");
    pos = 2;
    auto u16 = [&] {
        need(2);
        const int32_t v = (b[pos] << 8) | b[pos + 1];
        pos += 2;
        return v;
    };
    auto skip_segment = [&] {
        const int32_t len = u16();
        if (len < 2) throw pelk::exception("Erroneous JPEG marker length");
        need(len - 2);
        pos += len - 2;
    };
    jpeg_parts parts;
    parts.part2 = -1;
    parts.part3 = -1;
    bool garbage = false;
    // Each pass finds the next marker: non-0xFF bytes are skipped as garbage, then any run of 0xFF
    // fill bytes, so marker_at is the last 0xFF before the code.
    for (;;) {
        need(1);
        while (b[pos] != 0xFF) {
            garbage = true;
            ++pos;
            need(1);
        }
        while (b[pos] == 0xFF) {
            ++pos;
            need(1);
        }
        const int64_t marker_at = pos - 1;
        const uint8_t code = b[pos++];
        // Codes outside 0xC0..0xDA carry a length and are skipped; they stay in part 1 when they
        // come before the first Huffman table.
        if (code < 0xC0 || code > 0xDA) {
            skip_segment();
        } else if (code == 0xC4) {
            // Only the first Huffman-table marker starts part 2; later ones stay inside it, so
            // part 2 runs up to the scan.
            if (parts.part2 < 0) parts.part2 = static_cast<int32_t>(marker_at);
            skip_segment();
        } else if (code == 0xC8 || code == 0xCC || (code >= 0xD0 && code <= 0xD8)) {
            skip_segment();
        } else if (code == 0xD9) {
            // An end-of-image marker before any scan leaves part3 negative, which is rejected
            // after the loop.
            break;
        } else if (code == 0xDA) {
            // The scan marker ends the walk: the scan and everything after it form part 3.
            parts.part3 = static_cast<int32_t>(marker_at);
            break;
        } else {
            // The remaining codes are frame headers. After the code, pos is at the two-byte length
            // followed by one precision byte, so pos + 3 is the height field that the viewer
            // overwrites with each rectangle's size.
            parts.header_offset = static_cast<int32_t>(pos + 3);
            const int32_t len = u16();
            need(6);
            // After the length, pos is at the precision byte and height and width take the next
            // four, so pos + 5 is the component count. With 3 components the length must be 3 * 3
            // + 8 = 17, and the 6 fixed bytes plus 3 per component are skipped.
            const int32_t n = b[pos + 5];
            if (len != n * 3 + 8) throw pelk::exception("Bogus SOF marker length");
            pos += 6;
            need(int64_t{n} * 3);
            pos += int64_t{n} * 3;
        }
    }
    if (garbage) PELK_LOG(jpeg_dbg_log, "Warning: garbage data found in JPEG file");
    // Without a scan there is no image to send.
    if (parts.part3 < 0) throw pelk::exception("Premature EOF in JPEG file");
    // With no Huffman table before the scan, part 2 is empty and part 1 runs up to the scan.
    if (parts.part2 < 0) parts.part2 = parts.part3;
    return parts;
}

// reduce is clamped to 1..7, so 0 or a negative value gives the level-1 value. For 16-bit clients
// the integer division truncates toward zero: reduce 1 gives 60 + 300 / -10 = 30, reduce 4 gives 5
// + 25 / -10 = 3, and a quality of 1 stays 1.
int32_t jpeg_quality(int32_t reduce, int32_t client_bpp) {
    static const int32_t table[7] = {60, 15, 15, 5, 1, 1, 1};
    const int32_t q = table[std::clamp(reduce, 1, 7) - 1];
    return client_bpp == 16 ? q + (5 * q) / (-10) : q;
}

void jpeg_log_version() {
    // Logged once per process, however many encoders and decoders are made.
    static std::once_flag once;
    std::call_once(once, [] { PELK_LOG_ARG(kavu_log, cstr, "using jpeg version: %1%", "3.1.0"); });
}

// ------------------------------------------------------------------ encoder

struct jpeg_encoder::impl {
    jpeg_compress_struct cinfo{};
    jump_error_mgr err{};
    jpeg_destination_mgr dest{};
    stream_out_nb writer;
    int64_t given = 0;  // room handed to the library at the last reservation
    std::vector<uint8_t> row;  // RGB rows converted from 16-bit sources
    bool failed = false;
    // The standard Huffman tables. The library keeps the optimised tables of
    // the previous image (the defaults do not replace existing tables) and,
    // as already sent, would leave them out of the next image.
    JHUFF_TBL standard_dc[2]{}, standard_ac[2]{};

    static impl* of(j_compress_ptr c) { return static_cast<impl*>(c->client_data); }

    // Asks the writer for at least 8192 bytes of room and points the library at it; given is how
    // much the library may fill before it calls back. A writer exception is caught here so it
    // never passes through the library's frames, and the caller jumps instead.
    bool reserve() {
        try {
            given = writer.ensure(8192);
            dest.next_output_byte = writer.write_position();
            dest.free_in_buffer = static_cast<size_t>(given);
            return true;
        } catch (...) {
            failed = true;
            return false;
        }
    }
    // Called from jpeg_start_compress: the buffer is emptied so output() holds only the current
    // image, and jpeg_split finds its start-of-image marker at offset 0.
    static void init_destination(j_compress_ptr c) {
        impl* s = of(c);
        s->writer.flush();
        s->writer.buffer().clear();
        s->writer.reset_byte_count();
        if (!s->reserve()) library_fail(reinterpret_cast<j_common_ptr>(c));
    }
    // The library calls this only when the whole reserved room is full, so all given bytes are
    // committed before more room is reserved.
    static boolean empty_output_buffer(j_compress_ptr c) {
        impl* s = of(c);
        s->writer.advance(s->given);
        if (!s->reserve()) library_fail(reinterpret_cast<j_common_ptr>(c));
        return TRUE;
    }
    // At the end only the used part of the last reservation is committed: given minus the room
    // still free.
    static void term_destination(j_compress_ptr c) {
        impl* s = of(c);
        s->writer.advance(s->given - static_cast<int64_t>(s->dest.free_in_buffer));
        s->writer.flush();
    }

    // setjmp is armed before jpeg_set_defaults because that call can report an error; the RGB
    // settings are there only so the defaults can be set once and the standard tables captured.
    impl() {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jump_error_exit;
        err.pub.output_message = silent_output;
        jpeg_create_compress(&cinfo);
        cinfo.client_data = this;
        dest.init_destination = init_destination;
        dest.empty_output_buffer = empty_output_buffer;
        dest.term_destination = term_destination;
        cinfo.dest = &dest;
        if (setjmp(err.jump)) return;  // the tables stay empty; compress then fails
        cinfo.in_color_space = JCS_RGB;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        for (int i = 0; i < 2; ++i) {
            if (cinfo.dc_huff_tbl_ptrs[i]) standard_dc[i] = *cinfo.dc_huff_tbl_ptrs[i];
            if (cinfo.ac_huff_tbl_ptrs[i]) standard_ac[i] = *cinfo.ac_huff_tbl_ptrs[i];
        }
    }
    ~impl() { jpeg_destroy_compress(&cinfo); }

    // Copies the captured defaults back over whatever the previous image left in the same table
    // objects, including that image's optimised codes.
    void restore_standard_tables() {
        for (int i = 0; i < 2; ++i) {
            if (cinfo.dc_huff_tbl_ptrs[i]) *cinfo.dc_huff_tbl_ptrs[i] = standard_dc[i];
            if (cinfo.ac_huff_tbl_ptrs[i]) *cinfo.ac_huff_tbl_ptrs[i] = standard_ac[i];
        }
    }

    // False after a library error.
    bool run(const uint8_t* pixels, int32_t stride, const pelk_abi::Rect& r, int32_t quality,
             int32_t h_factor, int32_t v_factor, bool optimize, J_COLOR_SPACE space, int32_t bpp) {
        // Armed for the whole run: any library error or writer failure lands here, and the abort
        // readies the object for the next compress.
        if (setjmp(err.jump)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        cinfo.image_width = static_cast<JDIMENSION>(r.w);
        cinfo.image_height = static_cast<JDIMENSION>(r.h);
        cinfo.in_color_space = space;
        // The BGRX and RGBX layouts use four bytes per pixel; 16-bit sources arrive here already
        // converted to RGB.
        cinfo.input_components = space == JCS_RGB ? 3 : 4;
        jpeg_set_defaults(&cinfo);
        // Must follow jpeg_set_defaults, which keeps existing tables, so every image starts from
        // the standard tables.
        restore_standard_tables();
        // TRUE forces baseline quantisation tables, with values limited to 8 bits.
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        cinfo.dct_method = JDCT_IFAST;
        // Only the first component gets the caller's factors: with 2 and 2, luma stays at full
        // resolution and both chroma components are halved in each direction.
        cinfo.comp_info[0].h_samp_factor = h_factor;
        cinfo.comp_info[0].v_samp_factor = v_factor;
        for (int i = 1; i < 3; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
        // With optimisation the library builds tables fitted to this one image, which the viewer
        // cannot reuse; the caller sends these as a one-off part 2.
        cinfo.optimize_coding = optimize ? TRUE : FALSE;
        // FALSE tells the library to write only tables it has not marked as sent, which is why the
        // standard tables are restored first.
        jpeg_start_compress(&cinfo, FALSE);
        // Rows go to the library in batches of up to 64; for 16-bit sources, row holds 64
        // converted rows and is sized by compress.
        JSAMPROW rows[64];
        while (cinfo.next_scanline < cinfo.image_height) {
            const JDIMENSION first = cinfo.next_scanline;
            const JDIMENSION n = std::min<JDIMENSION>(64, cinfo.image_height - first);
            for (JDIMENSION i = 0; i < n; ++i) {
                // rect is in frame coordinates, so each source row starts at its y times stride
                // plus x pixels of bpp / 8 bytes each.
                const uint8_t* src = pixels + static_cast<int64_t>(r.y + first + i) * stride +
                                     (static_cast<int64_t>(r.x) * bpp) / 8;
                if (bpp == 16) {
                    // The library takes no 16-bit input: RGB rows, converted here.
                    uint8_t* out = row.data() + static_cast<size_t>(i) * r.w * 3;
                    for (int32_t x = 0; x < r.w; ++x) {
                        // Each pixel is a little-endian 5-6-5 value. Each channel is widened by
                        // repeating its top bits in the low bits, so full intensity stays full: r5
                        // = 31 gives 248 | 7 = 255, g6 = 63 gives 252 | 3 = 255, and 0 stays 0.
                        const uint32_t p = src[2 * x] | (src[2 * x + 1] << 8);
                        const uint32_t r5 = p >> 11, g6 = (p >> 5) & 63, b5 = p & 31;
                        out[3 * x] = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
                        out[3 * x + 1] = static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
                        out[3 * x + 2] = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
                    }
                    rows[i] = out;
                } else {
                    // 32-bit rows are handed over unchanged; const is dropped only because the
                    // library's row type is non-const.
                    rows[i] = const_cast<JSAMPROW>(src);
                }
            }
            // jpeg_write_scanlines may take fewer rows than offered, so it is called until the
            // whole batch is in.
            JDIMENSION done = 0;
            while (done < n) done += jpeg_write_scanlines(&cinfo, rows + done, n - done);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

jpeg_encoder::jpeg_encoder() : p_(std::make_unique<impl>()) { jpeg_log_version(); }
jpeg_encoder::~jpeg_encoder() = default;

netbuf& jpeg_encoder::output() { return p_->writer.buffer(); }

void jpeg_encoder::compress(const uint8_t* pixels, int32_t stride, const pelk_abi::Rect& rect,
                            int32_t quality, int32_t h_factor, int32_t v_factor, bool optimize,
                            const PixelFormat& source) {
    // BGRX matches blue at shift 0 and red at 16; any other 32-bit layout except red at 0 is
    // logged and still encoded as BGRX.
    J_COLOR_SPACE space = JCS_EXT_BGRX;
    if (source.bpp == 16) {
        space = JCS_RGB;
        p_->row.resize(static_cast<size_t>(rect.w) * 3 * 64);
    } else if (source.blue.shift == 16 && source.green.shift == 8 && source.red.shift == 0) {
        space = JCS_EXT_RGBX;
    } else if (!(source.blue.shift == 0 && source.green.shift == 8 && source.red.shift == 16)) {
        PELK_LOG(jpeg_log, "unknown input format");
    }
    // Reset so that a failure from an earlier image does not carry over into this one.
    p_->failed = false;
    if (!p_->run(pixels, stride, rect, quality, h_factor, v_factor, optimize, space, source.bpp)) {
        // A failed image leaves partial bytes in the writer; they are dropped so output() is empty
        // after the exception.
        p_->writer.flush();
        p_->writer.buffer().clear();
        throw pelk::exception("JPEG encode failure");
    }
}

// The flags byte carries mode1 in bits 0-1 and mode2 in bits 2-3. mode1 2 sends part 1 for the
// viewer to cache, 0 relies on its cache; mode2 1 sends one-off optimised tables, 2 sends the
// standard tables to cache, 0 relies on the cache. last_key and huffman_cached change only when
// the JPEG is actually written, so they track what the viewer holds.
bool encode_jpeg_rect(encode_context& ctx, pelk_abi::Rect& rect, std::unique_ptr<jpeg_encoder>& encoder,
                      zrle_output& to) {
    const PixelFormat& frame_format = ctx.translator->in_format();
    const PixelFormat& client_format = ctx.translator->out_format();
    // The library takes at most 65500 pixels a side and nothing empty.
    if (ctx.reduce <= 0 || frame_format.bpp <= 15 || client_format.bpp <= 15 || rect.w <= 0 ||
        rect.h <= 0 || rect.w > 65500 || rect.h > 65500)
        return encode_zrle_rect(ctx, rect, nullptr, to);
    // Created on the first rectangle that takes the JPEG path and kept for later ones, so its
    // cache flags persist between rectangles.
    if (!encoder) encoder = std::make_unique<jpeg_encoder>();
    const int32_t area = rect.area();
    const int32_t quality = jpeg_quality(ctx.reduce, client_format.bpp);
    // Sampling is fixed at 2 by 2, so the key changes only with quality; a change means the
    // viewer's cached header no longer fits.
    const int64_t key = jpeg_quality_key(quality, 2, 2);
    const int64_t t0 = now_us();
    // Rectangles over 640 pixels use optimised coding, e.g. 32 by 32 = 1024, while 8 by 64 = 512
    // keeps the standard tables.
    encoder->compress(ctx.pixels, ctx.stride, {rect.x + ctx.dx, rect.y + ctx.dy, rect.w, rect.h}, quality,
                      2, 2, area > 640, frame_format);
    netbuf& jpeg = encoder->output();
    const jpeg_parts parts = jpeg_split(jpeg);
    const int64_t time = now_us() - t0;
    // The header part is sent only when the quality key differs from the last one sent.
    const int mode1 = key != encoder->last_key ? 2 : 0;
    // Large rectangles always send their own tables; small ones send the standard tables only
    // until the viewer has cached them.
    const int mode2 = area > 640 ? 1 : !encoder->huffman_cached ? 2 : 0;
    const int32_t total = jpeg.size();
    // Part 1 is everything before the first Huffman table, part 2 runs up to the scan, and part 3
    // from the scan to the end.
    const int32_t l1 = mode1 ? parts.part2 : 0;
    const int32_t l2 = mode2 ? parts.part3 - parts.part2 : 0;
    const int32_t l3 = total - parts.part3;

    pelk_abi::Rect trial = rect;
    // ZRLE is tried with a budget of twice the JPEG bytes that would go out; if it fits, ZRLE is
    // written instead and its possibly changed rectangle is passed back. Example: parts of 0, 0
    // and 1000 bytes let ZRLE win at up to 2000 bytes.
    if (try_zrle_rect(ctx, trial, 2u * static_cast<uint32_t>(l1 + l2 + l3), to)) {
        rect = trial;
        return true;
    }
    // Timing is recorded only for rectangles actually sent as JPEG, clamped into the metric's
    // int32 range.
    enc_jpeg_times().add(static_cast<int32_t>(std::clamp<int64_t>(time, 0, INT32_MAX)), 1);
    if (ctx.timing) ctx.timing->jpeg_step(time, area);
    encoder->last_key = key;
    if (area <= 640) encoder->huffman_cached = true;
    stream_out& out = to.out;
    out.write_rect_header(rect, enc_jpg);
    out.write_u8(static_cast<uint8_t>(mode1 | (mode2 << 2)));
    if (mode1) {
        out.writeCompactU32(static_cast<uint32_t>(l1));
        out.write_netbuf(netbuf(jpeg, 0, l1));
        // The offset lets the viewer patch each rectangle's size into its cached header.
        out.writeCompactU32(static_cast<uint32_t>(parts.header_offset));
    }
    if (mode2) {
        out.writeCompactU32(static_cast<uint32_t>(l2));
        out.write_netbuf(netbuf(jpeg, parts.part2, l2));
    }
    out.writeCompactU32(static_cast<uint32_t>(l3));
    out.write_netbuf(netbuf(jpeg, parts.part3, l3));
    if (ctx.lossy_allowed)
        ctx.sent.full_quality.add_rect(rect);
    else
        ctx.sent.lossy.add_rect(rect);
    return true;
}

// ------------------------------------------------------------------ decoder

struct jpeg_decoder::impl {
    jpeg_decompress_struct cinfo{};
    jump_error_mgr err{};
    jpeg_source_mgr src{};
    // The caches keep what the viewer was told to store; incoming parts go into the scratch
    // buffers first and move to a cache only once the whole rectangle is present.
    mem_buf header_cache, huffman_cache, header_scratch, huffman_scratch;
    int32_t header_offset = 0;  // within header_cache; 0 until a header arrives
    std::vector<uint32_t> rows;

    // The rectangle being decoded: parts 1 and 2 in memory, part 3 on the
    // network stream (already all present).
    const uint8_t* part1 = nullptr;
    int64_t len1 = 0;
    const uint8_t* part2 = nullptr;
    int64_t len2 = 0;
    stream_in* stream = nullptr;
    // phase counts the chunks handed out: 0 and 1 pick parts 1 and 2, and from 2 on the stream.
    // remaining is the declared bytes not yet handed over, and chunk the size of the last chunk
    // handed out.
    int32_t phase = 0;
    int64_t remaining = 0;
    int64_t chunk = 0;

    static impl* of(j_decompress_ptr d) { return static_cast<impl*>(d->client_data); }

    static void init_source(j_decompress_ptr) {}
    // Called by the library whenever its buffer is empty. The previous chunk is counted as used,
    // then the next non-empty source is chosen, and the loop passes over empty parts such as an
    // absent Huffman cache. Trace: the first call hands over part 1 (phase 1), the next part 2
    // (phase 2), the next the stream (phase 3), and each later call skips the stream bytes just
    // used before handing over more.
    static boolean fill_input_buffer(j_decompress_ptr d) {
        impl* s = of(d);
        const int64_t given = s->chunk;
        s->remaining -= given;
        s->chunk = 0;
        // Part 3 is consumed on the stream once the library has had it.
        if (s->phase > 2) s->stream->skip(given);
        const uint8_t* next = nullptr;
        int64_t n = 0;
        while (n == 0 && s->remaining > 0) {
            if (s->phase == 0) {
                next = s->part1;
                n = s->len1;
            } else if (s->phase == 1) {
                next = s->part2;
                n = s->len2;
            } else {
                next = s->stream->position();
                n = s->stream->available();
                if (n == 0) break;
            }
            ++s->phase;
            // Capped by remaining so the library never reads into the bytes that follow this
            // rectangle.
            n = std::min(n, s->remaining);
        }
        // The declared bytes ran out before the image ended: a failure, not
        // a wait for bytes that will never be handed over.
        if (n <= 0) library_fail(reinterpret_cast<j_common_ptr>(d));
        s->src.next_input_byte = next;
        s->src.bytes_in_buffer = static_cast<size_t>(n);
        s->chunk = n;
        return TRUE;
    }
    // A skip larger than what is buffered empties the buffer and refills it, possibly several
    // times, until the count is used up; the refill fails through the jump if the declared bytes
    // run out.
    static void skip_input_data(j_decompress_ptr d, long num_bytes) {
        impl* s = of(d);
        while (num_bytes > 0) {
            if (static_cast<size_t>(num_bytes) <= s->src.bytes_in_buffer) {
                s->src.next_input_byte += num_bytes;
                s->src.bytes_in_buffer -= static_cast<size_t>(num_bytes);
                return;
            }
            num_bytes -= static_cast<long>(s->src.bytes_in_buffer);
            s->src.bytes_in_buffer = 0;
            fill_input_buffer(d);
        }
    }
    static void term_source(j_decompress_ptr) {}

    impl() {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jump_error_exit;
        err.pub.output_message = silent_output;
        jpeg_create_decompress(&cinfo);
        cinfo.client_data = this;
        src.init_source = init_source;
        src.fill_input_buffer = fill_input_buffer;
        src.skip_input_data = skip_input_data;
        src.resync_to_restart = jpeg_resync_to_restart;
        src.term_source = term_source;
        cinfo.src = &src;
    }
    ~impl() { jpeg_destroy_decompress(&cinfo); }

    enum result { ok, library_error, bad_size };

    result run(frame_target& frame, const pelk_abi::Rect& r) {
        if (setjmp(err.jump)) {
            jpeg_abort_decompress(&cinfo);
            return library_error;
        }
        // An empty buffer makes the library's first read call fill_input_buffer, which starts with
        // part 1.
        src.next_input_byte = nullptr;
        src.bytes_in_buffer = 0;
        jpeg_read_header(&cinfo, TRUE);
        // Decoded straight to four bytes per pixel, the layout frame.write takes with a stride of
        // r.w * 4.
        cinfo.out_color_space = JCS_EXT_BGRX;
        jpeg_start_decompress(&cinfo);
        // The size comes from the patched header; the rows buffer holds only r.w pixels per line,
        // so any mismatch is refused before a row is read.
        if (cinfo.output_width != static_cast<JDIMENSION>(r.w) ||
            cinfo.output_height != static_cast<JDIMENSION>(r.h)) {
            jpeg_abort_decompress(&cinfo);
            return bad_size;
        }
        uint8_t* base = reinterpret_cast<uint8_t*>(rows.data());
        JSAMPROW lines[16];
        // Sixteen output lines share rows, which decode sizes to r.w * 16 pixels; each batch is
        // written to the frame before the next one overwrites it.
        for (int i = 0; i < 16; ++i) lines[i] = base + static_cast<size_t>(i) * r.w * 4;
        int32_t done = 0;
        while (done < r.h) {
            const int32_t n = std::min(16, r.h - done);
            JDIMENSION got = 0;
            while (got < static_cast<JDIMENSION>(n))
                got += jpeg_read_scanlines(&cinfo, lines + got, static_cast<JDIMENSION>(n) - got);
            frame.write({r.x, r.y + done, r.w, n}, rows.data(), r.w * 4);
            done += n;
        }
        jpeg_finish_decompress(&cinfo);
        return ok;
    }
};

jpeg_decoder::jpeg_decoder() : p_(std::make_unique<impl>()) { jpeg_log_version(); }
jpeg_decoder::~jpeg_decoder() = default;

namespace {
[[noreturn]] void bad_part() { throw pelk::exception("JPEG decode failed - invalid part length"); }

// Reads a part (u32c length, bytes) into buf.
void read_part(stream_in& in, mem_buf& buf, int64_t& len) {
    // The length is capped before the availability check, so a corrupt value cannot grow the
    // buffer beyond jpeg_max_table_part, and missing bytes stop decoding before the scratch buffer
    // is touched.
    const uint32_t n = in.readCompactU32();
    if (n > jpeg_max_table_part) bad_part();
    in.check(n);
    // The buffer only grows, so len, not buf.size(), says how many bytes are valid.
    if (buf.size() < n) buf.resize(n);
    in.read_bytes(buf.data(), n);
    len = n;
}
} // namespace

void jpeg_decoder::decode(frame_target& frame, const pelk_abi::Rect& rect, stream_in& stream) {
    impl& s = *p_;
    // A rectangle outside the frame is rejected before any of its bytes are read.
    check_update_rect(rect, frame.width(), frame.height());
    const uint8_t flags = stream.read_u8();
    // mode1 0 reuses the cached header with its stored offset, 1 uses a one-off header, 2 replaces
    // the cache, and 3 reuses the cache with a new offset. mode2 1 uses one-off tables, 2 replaces
    // the cache, and any other value uses the cache.
    const int mode1 = flags & 3, mode2 = (flags >> 2) & 3;
    // Everything is read into scratch first: the caches change only once the
    // whole rectangle is present.
    int64_t len1 = 0, len2 = 0;
    uint32_t offset = 0;
    if (mode1 == 1 || mode1 == 2) read_part(stream, s.header_scratch, len1);
    // Every nonzero mode1 carries an offset, including mode 3, which sends no part.
    if (mode1 != 0) offset = stream.readCompactU32();
    if (mode2 == 1 || mode2 == 2) read_part(stream, s.huffman_scratch, len2);
    const uint32_t len3 = stream.readCompactU32();
    if (len3 > jpeg_max_scan_part) bad_part();
    // Checked before the cache updates below, so a rectangle that has not fully arrived leaves
    // both caches untouched.
    stream.check(len3);

    // Part 1: the buffer used and its offset.
    mem_buf* header = &s.header_cache;
    // A stored header offset of 0 means no header was ever cached, since valid offsets are greater
    // than 1.
    int64_t header_len = s.header_offset ? static_cast<int64_t>(s.header_cache.size()) : 0;
    int64_t header_offset = s.header_offset;
    if (mode1 == 1) {
        header = &s.header_scratch;
        header_len = len1;
    } else if (mode1 == 3) {
        header_len = static_cast<int64_t>(s.header_cache.size());
    }
    if (mode1 != 0) {
        const int64_t len = mode1 == 3 ? header_len : len1;
        // Offsets 0 and 1 would overwrite the start-of-image marker, and the four patched bytes
        // must fit inside the header. For a 100-byte header, offset 96 passes (96 + 4 = 100) and
        // 97 fails.
        if (!(1 < offset && int64_t{offset} + 4 <= len))
            throw pelk::exception("JPEG decode failed - invalid header offset");
        header_offset = offset;
        // Reusing a cache that never held a header is reported as a missing header below.
        if (mode1 == 3 && s.header_offset == 0) header_len = 0;
    }
    if (mode1 == 0 || mode1 == 3) {
        if (header_len == 0) {
            PELK_LOG(jpeg_log, "decode failed - missing header");
            throw pelk::exception("JPEG decode failed - missing header");
        }
    }
    if (mode1 == 2) {
        // The cache takes the scratch buffer, which may be larger than the part, hence the trim to
        // exactly len1 bytes.
        s.header_cache.swap(s.header_scratch);
        // The cache is exactly the part, so later rectangles see its length.
        if (static_cast<int64_t>(s.header_cache.size()) != len1) {
            mem_buf exact;
            exact.resize(static_cast<size_t>(len1));
            std::memcpy(exact.data(), s.header_cache.data(), static_cast<size_t>(len1));
            s.header_cache.swap(exact);
        }
        header_len = len1;
        s.header_offset = static_cast<int32_t>(offset);
        header = &s.header_cache;
    } else if (mode1 == 3) {
        s.header_offset = static_cast<int32_t>(offset);
    }
    // Part 2.
    const uint8_t* huff = nullptr;
    int64_t huff_len = 0;
    if (mode2 == 1) {
        huff = reinterpret_cast<uint8_t*>(s.huffman_scratch.data());
        huff_len = len2;
    } else {
        // The cache is always a fresh buffer of exactly len2 bytes; a zero-length part empties it,
        // and the copy is skipped because there is nothing to copy.
        if (mode2 == 2) {
            mem_buf exact;
            exact.resize(static_cast<size_t>(len2));
            if (len2) std::memcpy(exact.data(), s.huffman_scratch.data(), static_cast<size_t>(len2));
            s.huffman_cache.swap(exact);
        }
        huff = reinterpret_cast<uint8_t*>(s.huffman_cache.data());
        huff_len = static_cast<int64_t>(s.huffman_cache.size());
    }

    auto* h = reinterpret_cast<uint8_t*>(header->data());
    // Height then width, big-endian, matching the frame header fields at header_offset, so one
    // cached header serves rectangles of any size.
    h[header_offset] = static_cast<uint8_t>(rect.h >> 8);
    h[header_offset + 1] = static_cast<uint8_t>(rect.h);
    h[header_offset + 2] = static_cast<uint8_t>(rect.w >> 8);
    h[header_offset + 3] = static_cast<uint8_t>(rect.w);

    s.part1 = h;
    s.len1 = header_len;
    s.part2 = huff;
    s.len2 = huff_len;
    s.stream = &stream;
    s.phase = 0;
    s.chunk = 0;
    // The library gets exactly the three parts; fill_input_buffer fails once this total is used
    // up.
    s.remaining = header_len + huff_len + len3;
    const uint8_t* part3_start = stream.position();
    // Room for 16 rows of rect.w pixels, grown for wider rectangles and kept between calls.
    if (s.rows.size() < static_cast<size_t>(rect.w) * 16) s.rows.resize(static_cast<size_t>(rect.w) * 16);
    const impl::result r = s.run(frame, rect);
    // The stream ends exactly after the rectangle, whatever the library read.
    stream.skip(int64_t{len3} - (stream.position() - part3_start));
    // Both failure cases throw only after the skip above, so the stream stands after the rectangle
    // either way.
    if (r == impl::bad_size) throw pelk::exception("JPEG decode failed - invalid rectangle dimensions");
    if (r != impl::ok) throw pelk::exception("JPEG decode failed");
}

} // namespace kavu
