// One 256 MiB send between two stand-in host processes over a relay with a
// 100 ms round trip, against the same relay with no delay, in one run:
// what a long link costs a single transfer. Random bytes, compression on;
// each copy is compared with its source.
//
// Counters: no_delay_MB_s, rtt_100ms_MB_s (source bytes per second of wall
// time from the request until both sides are done), ratio (the second over
// the first), and the receiver's largest resident size in each
// (peak_b_no_delay_MiB, peak_b_100ms_MiB). FILES_BENCH_REPS repetitions
// (default 3), alternating the two; medians.
//
// FILES_BENCH_DIR names where the file goes (default
// /dev/shm/remote_files_bench, kept between runs).

#include "bench/files_bench_hosts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using files_bench::bench_root;
using files_bench::host_pair;

constexpr int64_t file_bytes = int64_t{256} << 20;

fs::path source_file() {
    const fs::path p = bench_root() / "long_link" / "random256.bin";
    std::error_code ec;
    if (fs::file_size(p, ec) == static_cast<uintmax_t>(file_bytes)) return p;
    fs::create_directories(p.parent_path());
    std::mt19937_64 gen(256);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(p, std::ios::binary);
    for (int64_t done = 0; done < file_bytes; done += static_cast<int64_t>(block.size() * 8)) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
}

struct run_result {
    double seconds = 0;
    double peak_b = 0;
    std::string error;
};

run_result one_send(const fs::path& src, std::chrono::milliseconds one_way) {
    const fs::path dst = bench_root() / "long_link" / "dst";
    fs::remove_all(dst);
    fs::create_directories(dst);
    run_result r;
    host_pair h(dst, false, false, one_way);
    if (!h.error.empty()) {
        r.error = h.error;
        return r;
    }
    r.seconds = h.transfer("send", {src.string()}, host_pair::transfer_node(1));
    r.error = h.error;
    if (r.error.empty() && !files_bench::same_file(src, dst / src.filename())) r.error = "the copy differs";
    files_bench::usage a, b;
    h.finish(a, b);
    r.peak_b = b.peak_mib;
    fs::remove_all(dst);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_files_long_link(benchmark::State& state) {
    const fs::path src = source_file();
    const char* reps_env = std::getenv("FILES_BENCH_REPS");
    const int reps = reps_env ? std::max(1, std::atoi(reps_env)) : 3;
    std::vector<double> fast, slow;
    double peak_fast = 0, peak_slow = 0;
    std::string error;
    for (auto _ : state) {
        for (int rep = 0; rep < reps && error.empty(); ++rep) {
            for (const int one_way : {0, 50}) {
                const run_result r = one_send(src, std::chrono::milliseconds(one_way));
                if (!r.error.empty()) {
                    error = std::to_string(one_way * 2) + " ms: " + r.error;
                    break;
                }
                (one_way == 0 ? fast : slow).push_back(r.seconds);
                double& peak = one_way == 0 ? peak_fast : peak_slow;
                peak = std::max(peak, r.peak_b);
            }
        }
        state.SetIterationTime(median(slow));
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double mb = static_cast<double>(file_bytes) / 1e6;
    const double fast_rate = mb / median(fast), slow_rate = mb / median(slow);
    std::printf("\n256 MiB, %d repetitions: no delay %.1f MB/s, 100 ms round trip %.1f MB/s, ratio %.2f\n", reps,
                fast_rate, slow_rate, slow_rate / fast_rate);
    std::fflush(stdout);
    state.counters["no_delay_MB_s"] = fast_rate;
    state.counters["rtt_100ms_MB_s"] = slow_rate;
    state.counters["ratio"] = slow_rate / fast_rate;
    state.counters["peak_b_no_delay_MiB"] = peak_fast;
    state.counters["peak_b_100ms_MiB"] = peak_slow;
}

BENCHMARK(BM_files_long_link)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
