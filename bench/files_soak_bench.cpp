// Memory of finished transfers: one pair of stand-in host processes runs 300
// transfers of 50 files of 1 MiB and 20 of one file of 64 MiB (one large after
// every fifteen small), text that compresses, with compression on. Finished
// transfers stay in place, as until the user's "clear" (keep), or are
// cleared on both sides after each (clear).
//
// Counters: desk_MB_per_transfer and client_MB_per_transfer, the resident
// growth of the sending and the receiving process per transfer from after
// the first 20 transfers to the end; desk_MiB and client_MiB, the resident
// sizes at the end; fds_grown, the descriptors both hold at the end more
// than after 20.
//
// FILES_BENCH_DIR names where the trees go (default /dev/shm/remote_files_bench,
// kept between runs). FILES_SOAK_TRANSFERS shortens the run (default 320).

#include "bench/files_bench_hosts.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using files_bench::bench_root;

// Resident size of a running process in MiB, from /proc.
double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Open descriptors of a running process.
int open_fds(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Numbered lines of a few words: deflate shrinks them about fourfold.
void make_text_file(const fs::path& file, size_t size, unsigned seed) {
    static const char* const words[] = {"remote", "session", "packet", "window", "folder", "stream",
                                        "sender", "receiver", "chunk", "offset", "value", "error"};
    std::string s;
    s.reserve(size + 128);
    for (unsigned line = 0; s.size() < size; ++line) {
        s += std::to_string(line) + ":";
        for (unsigned w = 0; w < 8; ++w) s += std::string(" ") + words[(line * 7 + w * 3 + seed) % 12];
        s += '\n';
    }
    s.resize(size);
    std::ofstream(file, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

struct soak_sources {
    fs::path small, large;
};

soak_sources prepare() {
    const fs::path root = bench_root() / "soak";
    const soak_sources s{root / "src" / "small", root / "src" / "large"};
    if (!fs::exists(root / "ready")) {
        fs::remove_all(root / "src");
        fs::create_directories(s.small);
        fs::create_directories(s.large);
        for (unsigned i = 0; i < 50; ++i) make_text_file(s.small / ("f" + std::to_string(i) + ".txt"), 1 << 20, i);
        make_text_file(s.large / "large.txt", size_t{64} << 20, 99);
        std::ofstream(root / "ready") << "1\n";
    }
    return s;
}

int transfer_count() {
    const char* env = std::getenv("FILES_SOAK_TRANSFERS");
    return env ? std::max(std::atoi(env), 21) : 320;
}

void BM_files_soak(benchmark::State& state, bool clear) {
    const soak_sources src = prepare();
    const fs::path dst = bench_root() / "soak" / "dst";
    const int transfers = transfer_count();
    double desk_20 = 0, client_20 = 0, desk_end = 0, client_end = 0;
    int fds_20 = 0, fds_end = 0;
    std::string error;
    for (auto _ : state) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        files_bench::host_pair hosts(dst, false);
        for (int n = 1; n <= transfers && hosts.error.empty(); ++n) {
            const bool large = n % 16 == 0;
            const std::string node = files_bench::host_pair::transfer_node(n);
            (void)hosts.transfer("send", {(large ? src.large : src.small).string()}, node);
            if (clear && hosts.error.empty())
                for (auto* h : {&*hosts.desk, &*hosts.client}) (void)h->call(node, "clear", "null", 5000);
            // The receiver overwrites the same names each time; the folder
            // stays as large as one transfer.
            if (n == 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                desk_20 = resident_mib(hosts.desk->pid());
                client_20 = resident_mib(hosts.client->pid());
                fds_20 = open_fds(hosts.desk->pid()) + open_fds(hosts.client->pid());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        desk_end = resident_mib(hosts.desk->pid());
        client_end = resident_mib(hosts.client->pid());
        fds_end = open_fds(hosts.desk->pid()) + open_fds(hosts.client->pid());
        error = hosts.error;
        if (!error.empty()) error += "\n" + hosts.logs();
        files_bench::usage a, b;
        hosts.finish(a, b);
    }
    fs::remove_all(dst);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double later = transfers - 20;
    state.counters["desk_MB_per_transfer"] = (desk_end - desk_20) * 1.048576 / later;
    state.counters["client_MB_per_transfer"] = (client_end - client_20) * 1.048576 / later;
    state.counters["desk_MiB"] = desk_end;
    state.counters["client_MiB"] = client_end;
    state.counters["fds_grown"] = fds_end - fds_20;
    std::printf("\nsoak (%s): %d transfers; desk %.1f MiB after 20, %.1f at the end; client %.1f, %.1f\n",
                clear ? "clear after each" : "finished transfers kept", transfers, desk_20, desk_end, client_20,
                client_end);
    std::fflush(stdout);
}

BENCHMARK_CAPTURE(BM_files_soak, keep, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_files_soak, clear, true)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
