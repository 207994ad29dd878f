// The transfer engine's per-packet work, timed against zlib in the same run:
// - CRC-32 of a chunk against zlib's crc32 (ratio_vs_zlib: our throughput
//   over zlib's; ours looks up one table entry per byte);
// - compression with a sync flush per packet against one deflate of the
//   whole buffer (ratio_vs_one_deflate: its time over ours; size_vs_one_deflate:
//   our output over its output);
// - a send step of the rate meter (a sample, the rate and the limiter's
//   estimate) with 10^3 to 10^6 samples held, against the same step with
//   10^3 samples (ratio_vs_1k_samples: near 1 when the count does not matter).

#include "bench/bench_timing.h"
#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/rate_meter.h"
#include "plugins/file_transfer/src/zip_stream.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bench::seconds;

// Half text, half noise: a file that deflate shrinks somewhat.
std::string file_data(size_t n) {
    std::string s;
    uint32_t x = 2024;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        if ((x >> 16) % 2 == 0) s += "record " + std::to_string(x % 100000) + " path=/home/user/file;\n";
        else for (int i = 0; i < 24; ++i) s += static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    }
    s.resize(n);
    return s;
}

void crc32_chunk(benchmark::State& state) {
    const std::string data = file_data(static_cast<size_t>(state.range(0)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    double ours = 0, base = 0;
    for (auto _ : state) {
        uint32_t a = 0;
        uLong b = 0;
        ours += seconds([&] { ft::crc32_update(a, bytes, static_cast<int>(data.size())); });
        base += seconds([&] { b = crc32(0, bytes, static_cast<uInt>(data.size())); });
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        if (a != b) state.SkipWithError("CRC differs from zlib");
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.counters["ours_MBps"] = n / ours / 1e6;
    state.counters["zlib_MBps"] = n / base / 1e6;
    state.counters["ratio_vs_zlib"] = base / ours;
}
BENCHMARK(crc32_chunk)->Arg(16 << 10)->Arg(1 << 20);

void compress_per_packet(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const std::string data = file_data(4 << 20);
    std::vector<netbuf> chunks;
    for (size_t at = 0; at < data.size(); at += chunk) chunks.emplace_back(data.substr(at, chunk));
    double ours = 0, base = 0;
    size_t ours_bytes = 0, base_bytes = 0;
    std::vector<Bytef> whole(compressBound(static_cast<uLong>(data.size())));
    for (auto _ : state) {
        ours_bytes = 0;
        ours += seconds([&] {
            pelk::zlib_compress c(false);
            for (const netbuf& in : chunks) {
                netbuf packet;
                ft::compress_netbuf(c, packet, in);
                ft::sync_flush(c, packet);
                ours_bytes += static_cast<size_t>(packet.size());
            }
        });
        uLongf len = static_cast<uLongf>(whole.size());
        base += seconds([&] {
            compress2(whole.data(), &len, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                      Z_DEFAULT_COMPRESSION);
        });
        base_bytes = len;
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.counters["ours_MBps"] = n / ours / 1e6;
    state.counters["one_deflate_MBps"] = n / base / 1e6;
    state.counters["ratio_vs_one_deflate"] = base / ours;
    state.counters["size_vs_one_deflate"] = static_cast<double>(ours_bytes) / static_cast<double>(base_bytes);
}
BENCHMARK(compress_per_packet)->Arg(332)->Arg(3328)->Arg(16384)->Unit(benchmark::kMillisecond);

// A meter holding about held samples over the last 29 s, fed on at the
// same density so the count stays put.
class busy_meter {
public:
    explicit busy_meter(int64_t held) : step_(29000.0 / static_cast<double>(held)), meter_(0) {
        for (int64_t i = 0; i < held; ++i) add();
    }
    void send_step() {
        add();
        benchmark::DoNotOptimize(meter_.bytes_per_ms(now()));
        benchmark::DoNotOptimize(meter_.delay_for(1000, now()));
    }
    size_t held() const { return meter_.sample_count(); }

private:
    int64_t now() const { return static_cast<int64_t>(clock_); }
    void add() {
        clock_ += step_;
        meter_.add_sample(16384, now());
    }
    double step_;
    double clock_ = 0;
    ft::rate_meter meter_;
};

void rate_meter_send_step(benchmark::State& state) {
    busy_meter many(state.range(0));
    busy_meter few(1000);
    constexpr int batch = 1000;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            for (int i = 0; i < batch; ++i) many.send_step();
        });
        base += seconds([&] {
            for (int i = 0; i < batch; ++i) few.send_step();
        });
    }
    const double steps = static_cast<double>(state.iterations()) * batch;
    state.counters["samples_held"] = static_cast<double>(many.held());
    state.counters["ns_per_step"] = ours / steps * 1e9;
    state.counters["ratio_vs_1k_samples"] = ours / base;
}
BENCHMARK(rate_meter_send_step)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

} // namespace
