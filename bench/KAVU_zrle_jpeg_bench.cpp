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
#include "bench/kavu_bench_frames.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench_kavu;

using bench::seconds;

// Compresses the whole input in one deflate call on a new stream, into a buffer sized by
// deflateBound so the call needs no second round. The sync flush ends the output on a byte
// boundary, as a streamed rectangle must. The size written is the capacity less what avail_out
// still holds.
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
    // Frame pixels times iterations over the summed encode seconds.
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_deflate"] = ours / base;
    // Below 1 when the ZRLE rectangle is smaller than the raw frame deflated at the default level.
    state.counters["bytes_ratio_vs_deflate"] = static_cast<double>(our_bytes) / static_cast<double>(base_bytes);
    state.counters["bytes"] = static_cast<double>(our_bytes);
}

void BM_zrle_decode_vs_inflate(benchmark::State& state) {
    // The frame is ZRLE-encoded once, outside the loop, so only decoding and the matching inflate
    // are timed.
    const std::string wire = zrle_frame();
    zrle_block block(wire);
    kavu::memory_frame frame(kW, kH);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            // A new inflate state each iteration, because the same wire bytes are decoded again
            // and again, and a state carried over would expect the stream to continue past them.
            kavu::decompress_handle zip;
            kavu::zrle_input from{kavu::PixelFormat(), nullptr, &zip};
            kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
            kavu::rect_header rh;
            // The header comes first and gives the rectangle that decode_zrle fills in frame.
            in.read_rect_header(rh);
            kavu::decode_zrle(rh.rect, in, frame, from);
        });
        base += seconds([&] {
            block.inflate_all();
            benchmark::DoNotOptimize(block.inflated());
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_inflate"] = ours / base;
}

// The encoder's whole JPEG path: the ZRLE trial it always runs first, then
// the JPEG rectangle unless the trial's tiles came under the bound.
void BM_jpeg_encode_vs_libjpeg(benchmark::State& state) {
    const int q = static_cast<int>(state.range(0));
    frame_source& s = source();
    kavu::encode_context ctx = s.ctx;
    // Quality 60 maps to reduction level 1, and any other argument, here 15, maps to level 2.
    ctx.reduce = q == 60 ? 1 : 2;
    ctx.lossy_allowed = true;
    std::unique_ptr<kavu::jpeg_encoder> enc;
    kavu::compress_handle zip;
    direct_jpeg direct;
    double ours = 0, base = 0;
    int64_t zrle_chosen = 0;
    // Each iteration times the encoder's full path on the whole frame rectangle, then times the
    // direct libjpeg-turbo compression separately.
    for (auto _ : state) {
        ours += seconds([&] {
            kavu::stream_out_nb out;
            kavu::zrle_output to{out, zip};
            pelk_abi::Rect r{0, 0, kW, kH};
            kavu::encode_jpeg_rect(ctx, r, enc, to);
            out.flush();
            benchmark::DoNotOptimize(out.buffer().size());
        });
        // Counts iterations where the trial left a full-quality region, then clears sent so each
        // iteration starts from the same context and counts only its own outcome.
        zrle_chosen += ctx.sent.full_quality.not_empty() ? 1 : 0;
        ctx.sent = {};
        // libjpeg-turbo at the same quality q on the same pixels and stride.
        base += seconds([&] { benchmark::DoNotOptimize(direct.compress(s.ctx.pixels, s.ctx.stride, kW, kH, q).size()); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    state.counters["time_ratio_vs_libjpeg"] = ours / base;
    // Fraction of iterations: for example, 3 of 10 gives 0.3.
    state.counters["zrle_chosen"] = static_cast<double>(zrle_chosen) / n;
}

void BM_jpeg_decode_vs_libjpeg(benchmark::State& state) {
    const int q = static_cast<int>(state.range(0));
    frame_source& s = source();
    kavu::jpeg_encoder enc;
    // Both compressed streams are built once, outside the timed loop, so only decoding is
    // measured.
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
            // Decodes into the same memory_frame each iteration, as direct_decode reuses plain.
            dec.decode(frame, h.rect, in);
        });
        base += seconds([&] { direct_decode(file, plain, kW); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MPixel_per_s"] = kW * kH * n / ours / 1e6;
    // Above 1 when decoding through the RFB stream costs more than libjpeg-turbo decoding the
    // plain JPEG file.
    state.counters["time_ratio_vs_libjpeg"] = ours / base;
}

BENCHMARK(BM_zrle_encode_vs_deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zrle_decode_vs_inflate)->Unit(benchmark::kMillisecond);
// The arguments are JPEG quality levels, which the library baseline uses as well.
BENCHMARK(BM_jpeg_encode_vs_libjpeg)->Arg(60)->Arg(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_decode_vs_libjpeg)->Arg(60)->Arg(15)->Unit(benchmark::kMillisecond);

} // namespace
