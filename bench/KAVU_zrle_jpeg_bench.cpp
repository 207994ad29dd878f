// ZRLE and JPEG rectangles of a 1080p desktop-like frame (text, flat areas,
// a photo region), each against its library doing the same job directly:
// ZRLE encode against deflating the raw frame at the same level, ZRLE decode
// against inflating the same stream, JPEG encode and decode against
// libjpeg-turbo with the same settings.
#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/zrle.h"
#include "tests/support/desktop_image.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;

using bench::seconds;

struct frame_source {
    std::vector<uint32_t> px = test_support::desktop_image(kW, kH, 5);
    kavu::pixel_translator tr;
    kavu::encode_context ctx;
    frame_source() {
        tr.init(kavu::PixelFormat(), nullptr, kavu::PixelFormat(), nullptr);
        ctx.translator = &tr;
        ctx.pixels = reinterpret_cast<const uint8_t*>(px.data());
        ctx.stride = kW * 4;
        ctx.reduce = 1;
    }
};

frame_source& source() {
    static frame_source s;
    return s;
}

// The whole frame as one ZRLE rectangle on a fresh stream.
std::string zrle_frame() {
    kavu::stream_out_nb out;
    kavu::compress_handle zip;
    kavu::zrle_output to{out, zip};
    pelk_abi::Rect r{0, 0, kW, kH};
    kavu::encode_zrle_rect(source().ctx, r, nullptr, to);
    out.flush();
    return out.buffer().to_string();
}

size_t deflate_raw(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    out.resize(deflateBound(&z, static_cast<uLong>(n)));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    deflateEnd(&z);
    return produced;
}

void BM_zrle_encode_vs_deflate(benchmark::State& state) {
    frame_source& s = source();
    std::vector<uint8_t> deflated;
    double ours = 0, base = 0;
    size_t our_bytes = 0, base_bytes = 0;
    for (auto _ : state) {
        ours += seconds([&] { our_bytes = zrle_frame().size(); });
        base += seconds([&] {
            base_bytes = deflate_raw(reinterpret_cast<const uint8_t*>(s.px.data()), s.px.size() * 4, deflated);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_deflate"] = ours / base;
    state.counters["bytes_ratio_vs_deflate"] = static_cast<double>(our_bytes) / static_cast<double>(base_bytes);
    state.counters["bytes"] = static_cast<double>(our_bytes);
}

void BM_zrle_decode_vs_inflate(benchmark::State& state) {
    const std::string wire = zrle_frame();
    // The compressed block after the rectangle header and its length.
    kavu::stream_in_mem probe(wire.data(), static_cast<int64_t>(wire.size()));
    kavu::rect_header h;
    probe.read_rect_header(h);
    const uint32_t len = probe.read_u32();
    const uint8_t* block = probe.position();
    std::vector<uint8_t> inflated(static_cast<size_t>(kW) * kH * 5);
    kavu::memory_frame frame(kW, kH);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            kavu::decompress_handle zip;
            kavu::zrle_input from{kavu::PixelFormat(), nullptr, &zip};
            kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
            kavu::rect_header rh;
            in.read_rect_header(rh);
            kavu::decode_zrle(rh.rect, in, frame, from);
        });
        base += seconds([&] {
            z_stream z{};
            inflateInit(&z);
            z.next_in = const_cast<Bytef*>(block);
            z.avail_in = len;
            z.next_out = inflated.data();
            z.avail_out = static_cast<uInt>(inflated.size());
            inflate(&z, Z_SYNC_FLUSH);
            inflateEnd(&z);
            benchmark::DoNotOptimize(inflated.data());
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_inflate"] = ours / base;
}

// libjpeg-turbo straight into memory with the settings of the rectangle
// encoder.
struct direct_jpeg {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    direct_jpeg() {
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
    }
    ~direct_jpeg() { jpeg_destroy_compress(&c); }
    std::vector<uint8_t> compress(const uint8_t* pixels, int stride, int w, int h, int q) {
        unsigned char* mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = static_cast<JDIMENSION>(w);
        c.image_height = static_cast<JDIMENSION>(h);
        c.in_color_space = JCS_EXT_BGRX;
        c.input_components = 4;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, q, TRUE);
        jpeg_set_colorspace(&c, JCS_YCbCr);
        c.dct_method = JDCT_IFAST;
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
        c.optimize_coding = TRUE;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(c.next_scanline) * stride);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        std::vector<uint8_t> out(mem, mem + size);
        free(mem);
        return out;
    }
};

void direct_decode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out, int w) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[16];
        for (int i = 0; i < 16; ++i)
            rows[i] = out.data() + static_cast<size_t>(std::min<JDIMENSION>(d.output_scanline + i, d.output_height - 1)) * w * 4;
        jpeg_read_scanlines(&d, rows, 16);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

// The JPEG rectangle path without the ZRLE trial: compress, split, write.
std::string jpeg_rect(kavu::jpeg_encoder& enc, const pelk_abi::Rect& r, int q) {
    frame_source& s = source();
    enc.compress(s.ctx.pixels, s.ctx.stride, r, q, 2, 2, true, kavu::PixelFormat());
    const kavu::jpeg_parts p = kavu::jpeg_split(enc.output());
    kavu::stream_out_nb out;
    out.write_rect_header(r, kavu::enc_jpg);
    out.write_u8(0x02 | 0x04);
    const int32_t total = enc.output().size();
    out.writeCompactU32(static_cast<uint32_t>(p.part2));
    out.write_netbuf(netbuf(enc.output(), 0, p.part2));
    out.writeCompactU32(static_cast<uint32_t>(p.header_offset));
    out.writeCompactU32(static_cast<uint32_t>(p.part3 - p.part2));
    out.write_netbuf(netbuf(enc.output(), p.part2, p.part3 - p.part2));
    out.writeCompactU32(static_cast<uint32_t>(total - p.part3));
    out.write_netbuf(netbuf(enc.output(), p.part3, total - p.part3));
    out.flush();
    return out.buffer().to_string();
}

void BM_jpeg_encode_vs_libjpeg(benchmark::State& state) {
    const int q = static_cast<int>(state.range(0));
    frame_source& s = source();
    kavu::jpeg_encoder enc;
    direct_jpeg direct;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] { benchmark::DoNotOptimize(jpeg_rect(enc, {0, 0, kW, kH}, q).size()); });
        base += seconds([&] { benchmark::DoNotOptimize(direct.compress(s.ctx.pixels, s.ctx.stride, kW, kH, q).size()); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_libjpeg"] = ours / base;
}

void BM_jpeg_decode_vs_libjpeg(benchmark::State& state) {
    const int q = static_cast<int>(state.range(0));
    frame_source& s = source();
    kavu::jpeg_encoder enc;
    const std::string wire = jpeg_rect(enc, {0, 0, kW, kH}, q);
    direct_jpeg direct;
    const std::vector<uint8_t> file = direct.compress(s.ctx.pixels, s.ctx.stride, kW, kH, q);
    std::vector<uint8_t> plain(static_cast<size_t>(kW) * kH * 4);
    kavu::memory_frame frame(kW, kH);
    kavu::jpeg_decoder dec;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
            in.set_compact(false);
            kavu::rect_header h;
            in.read_rect_header(h);
            dec.decode(frame, h.rect, in);
        });
        base += seconds([&] { direct_decode(file, plain, kW); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_libjpeg"] = ours / base;
}

BENCHMARK(BM_zrle_encode_vs_deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrle_decode_vs_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_encode_vs_libjpeg)->Arg(60)->Arg(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_decode_vs_libjpeg)->Arg(60)->Arg(15)->Unit(benchmark::kMillisecond);

} // namespace
