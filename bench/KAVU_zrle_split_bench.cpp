// ZRLE rectangles deflated in blocks on the codec pool against the single
// stream and against libvncserver's ZRLE encoder on the same 1080p frame.
// Both encoders keep their zlib stream from frame to frame, as a connection
// does. libvncserver writes to a loopback TCP socket that a thread drains, so
// its time includes that socket's writes.
#include "KAVU/frame_target.h"
#include "KAVU/zip_stream.h"

#include "bench/bench_timing.h"
#include "bench/kavu_bench_frames.h"
#include "tests/support/deflate_split_scope.h"

#include <benchmark/benchmark.h>
#include <rfb/rfb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace {

using namespace bench_kavu;
using bench::seconds;

void quiet_log(const char*, ...) {}

// A connected loopback TCP pair: first the server's end, then the client's.
std::pair<int, int> loopback_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("loopback listen failed");
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("loopback connect failed");
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server < 0) throw std::runtime_error("loopback accept failed");
    return {server, client};
}

// libvncserver serving the frame to one client record of the same pixel
// format (no translation); the client's end is read and dropped.
class vnc_encoder {
public:
    vnc_encoder() {
        rfbLog = rfbErr = quiet_log;
        int argc = 0;
        screen_ = rfbGetScreen(&argc, nullptr, kW, kH, 8, 3, 4);
        screen_->frameBuffer = reinterpret_cast<char*>(source().px.data());
        const auto [server, client] = loopback_pair();
        client_fd_ = client;
        drain_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(client_fd_, buf, sizeof buf);
                if (n <= 0) return;
            }
        });
        cl_ = rfbNewClient(screen_, server);
        if (!cl_) throw std::runtime_error("rfbNewClient failed");
    }
    ~vnc_encoder() {
        rfbClientConnectionGone(cl_);
        ::shutdown(client_fd_, SHUT_RDWR);
        drain_.join();
        ::close(client_fd_);
        screen_->frameBuffer = nullptr;
        rfbScreenCleanup(screen_);
    }
    // Bytes of one full-frame ZRLE rectangle, its header included.
    uint64_t encode() {
        cl_->ublen = 0;
        if (!rfbSendRectEncodingZRLE(cl_, 0, 0, kW, kH) || !rfbSendUpdateBuf(cl_))
            throw std::runtime_error("libvncserver ZRLE failed");
        const uint64_t total = rfbStatLookupEncoding(cl_, rfbEncodingZRLE)->bytesSent;
        const uint64_t frame = total - sent_;
        sent_ = total;
        return frame;
    }

private:
    rfbScreenInfoPtr screen_ = nullptr;
    rfbClientPtr cl_ = nullptr;
    int client_fd_ = -1;
    std::thread drain_;
    uint64_t sent_ = 0;
};

using split_scope = test_support::deflate_split_scope;

// One rectangle of the frame on a stream kept across calls.
struct our_encoder {
    kavu::compress_handle zip;
    size_t encode(pelk_abi::Rect r) {
        kavu::stream_out_nb out;
        kavu::zrle_output to{out, zip};
        kavu::encode_zrle_rect(source().ctx, r, nullptr, to);
        out.flush();
        return static_cast<size_t>(out.buffer().size());
    }
};

// Arg: threads per rectangle (1: the single stream).
void BM_zrle_frame_vs_libvncserver(benchmark::State& state) {
    const auto threads = static_cast<int32_t>(state.range(0));
    const pelk_abi::Rect whole{0, 0, kW, kH};
    size_t single_bytes = 0;
    {
        split_scope single({kavu::deflate_split{}.min_bytes, kavu::deflate_split{}.block_bytes, 1});
        single_bytes = our_encoder{}.encode(whole);
    }
    split_scope scope({kavu::deflate_split{}.min_bytes, kavu::deflate_split{}.block_bytes, threads});
    our_encoder ours_enc;
    vnc_encoder vnc;
    double ours = 0, base = 0;
    size_t our_bytes = 0;
    uint64_t vnc_bytes = 0;
    for (auto _ : state) {
        base += seconds([&] { vnc_bytes = vnc.encode(); });
        ours += seconds([&] { our_bytes = ours_enc.encode(whole); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = ours / n * 1e3;
    state.counters["bytes"] = static_cast<double>(our_bytes);
    state.counters["vnc_ms"] = base / n * 1e3;
    state.counters["vnc_bytes"] = static_cast<double>(vnc_bytes);
    state.counters["speedup_vs_vnc"] = base / ours;
    state.counters["bytes_vs_single"] = static_cast<double>(our_bytes) / static_cast<double>(single_bytes);
}
BENCHMARK(BM_zrle_frame_vs_libvncserver)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tile writing and deflate times of the rectangles an encoder sends.
struct step_times : kavu::encode_timing {
    virtual ~step_times() = default;
    double tiles_us = 0, deflate_us = 0;
    void rle_step(int64_t us, int64_t, int64_t) override { tiles_us += static_cast<double>(us); }
    void zrle_step(int64_t us, int64_t, int64_t) override { deflate_us += static_cast<double>(us); }
    void jpeg_step(int64_t, int64_t) override {}
};

// Encode on the pool and decode on one thread, frame after frame: the
// codec's frames per second without the session around it, and where the
// time goes.
void BM_zrle_encode_decode_fps(benchmark::State& state) {
    split_scope scope({kavu::deflate_split{}.min_bytes, kavu::deflate_split{}.block_bytes,
                       static_cast<int32_t>(state.range(0))});
    our_encoder enc;
    kavu::decompress_handle unzip;
    kavu::memory_frame frame(kW, kH);
    step_times steps;
    kavu::encode_context ctx = source().ctx;
    ctx.timing = &steps;
    double encode = 0, decode = 0;
    for (auto _ : state) {
        kavu::stream_out_nb out;
        std::string wire;
        encode += seconds([&] {
            kavu::zrle_output to{out, enc.zip};
            pelk_abi::Rect r{0, 0, kW, kH};
            kavu::encode_zrle_rect(ctx, r, nullptr, to);
            out.flush();
            wire = out.buffer().to_string();
        });
        decode += seconds([&] {
            kavu::zrle_input from{kavu::PixelFormat(), nullptr, &unzip};
            kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
            kavu::rect_header rh;
            in.read_rect_header(rh);
            kavu::decode_zrle(rh.rect, in, frame, from);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["encode_ms"] = encode / n * 1e3;
    state.counters["tiles_ms"] = steps.tiles_us / n / 1e3;
    state.counters["deflate_ms"] = steps.deflate_us / n / 1e3;
    state.counters["decode_ms"] = decode / n * 1e3;
}
BENCHMARK(BM_zrle_encode_decode_fps)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where splitting starts to pay: a square at the frame's centre, tiles
// written in bands and deflated in blocks (at most the given KiB) against
// one thread and the single stream, with the rectangle's tile bytes.
// Args: side in pixels, largest block KiB.
void BM_zrle_split_rect(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    const auto block = static_cast<int32_t>(state.range(1)) << 10;
    const pelk_abi::Rect r{(kW - side) / 2, (kH - std::min(side, kH)) / 2, side, std::min(side, kH)};
    our_encoder single_enc, split_enc;
    double single = 0, split = 0;
    size_t single_bytes = 0, split_bytes = 0;
    for (auto _ : state) {
        {
            split_scope s({1, block, 1});
            single += seconds([&] { single_bytes = single_enc.encode(r); });
        }
        split_scope s({1, block, 4});
        split += seconds([&] { split_bytes = split_enc.encode(r); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["single_us"] = single / n * 1e6;
    state.counters["split_us"] = split / n * 1e6;
    state.counters["speedup"] = single / split;
    netbuf tiles;
    pelk_abi::Rect whole = r;
    kavu::write_zrle_tiles(source().ctx, whole, tiles, kavu::zrle_default_budget);
    state.counters["tile_bytes"] = static_cast<double>(tiles.size());
    state.counters["bytes_vs_single"] = static_cast<double>(split_bytes) / static_cast<double>(single_bytes);
}
BENCHMARK(BM_zrle_split_rect)
    ->ArgsProduct({{128, 192, 256, 384, 512, 768}, {128}})
    ->ArgsProduct({{1080}, {32, 64, 128, 256}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
