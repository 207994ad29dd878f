// Memory of finished transfers: one pair of stand-in host processes runs
// 1,000 transfers, each of 50 files of 64 KiB or, every sixteenth, of one
// file of 16 MiB, text that compresses, with compression on. Finished
// transfers stay in place, as until the user's "clear" (keep), or are
// cleared on both sides after each (clear). The hosts keep no records of
// the plug-ins' calls and forget the nodes of cleared transfers, so what
// grows is the plug-ins' own. Each transfer's files are compared with their
// sources and then removed.
//
// Printed: both processes' resident size and the bytes their allocator has
// handed out (in use, without the free memory it keeps) every 100
// transfers, with the receiver's audit history count. Counters:
// desk_MB_per_transfer and client_MB_per_transfer, the resident growth of
// the sending and the receiving process per transfer over the second half
// of the run (after the receiver's audit history is full, from about 200
// transfers on), and *_heap_MB_per_transfer the same of the bytes in use;
// desk_MiB and client_MiB, the resident sizes at the end; fds_grown, the
// descriptors both hold at the end more than after 100.
//
// FILES_BENCH_DIR names where the trees go (default /dev/shm/remote_files_bench,
// kept between runs). FILES_SOAK_TRANSFERS sets the number of transfers
// (default 1000, at least 200).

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

constexpr int sample_every = 100;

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
    // The marker names the sizes, so that sources of other sizes are made anew.
    const fs::path ready = root / "ready_50x64k_16m";
    if (!fs::exists(ready)) {
        fs::remove_all(root);
        fs::create_directories(s.small);
        fs::create_directories(s.large);
        for (unsigned i = 0; i < 50; ++i) make_text_file(s.small / ("f" + std::to_string(i) + ".txt"), 64 << 10, i);
        make_text_file(s.large / "large.txt", size_t{16} << 20, 99);
        std::ofstream(ready) << "1\n";
    }
    return s;
}

int transfer_count() {
    const char* env = std::getenv("FILES_SOAK_TRANSFERS");
    return env ? std::max(std::atoi(env), 2 * sample_every) : 1000;
}

// Whether dst holds the source folder's files and nothing else; then the
// received folder is removed, so that dst stays as large as one transfer.
bool check_and_remove(const fs::path& source, const fs::path& dst) {
    const fs::path arrived = dst / source.filename();
    int files = 0, same = 0;
    for (const auto& e : fs::directory_iterator(source)) {
        ++files;
        same += files_bench::same_file(e.path(), arrived / e.path().filename()) ? 1 : 0;
    }
    int entries = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec))
        entries += it->is_regular_file() ? 1 : 0;
    fs::remove_all(arrived, ec);
    return same == files && entries == files;
}

struct sample {
    int transfers;
    double desk_mib, client_mib;            // resident
    double desk_heap_mib, client_heap_mib;  // handed out by the allocator
    std::string audit_count;
};

// What a host process's allocator has handed out and not had back, in MiB:
// unlike the resident size, free memory the allocator keeps does not count.
double heap_mib(test_support::host_process& h) {
    const auto a = h.ask({"heap"});
    return a.ok ? std::stod(a.field(0)) / 1048576.0 : 0;
}

void BM_files_soak(benchmark::State& state, bool clear) {
    const soak_sources src = prepare();
    const fs::path dst = bench_root() / "soak" / "dst";
    const int transfers = transfer_count();
    std::vector<sample> samples;
    int fds_first = 0, fds_end = 0;
    std::string error;
    for (auto _ : state) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        files_bench::host_pair hosts(dst, false, false);
        // A host settles the sender's notice of each finished transfer; left
        // open, the stand-in would hold every one (about 0.4 KB each).
        (void)hosts.desk->ask({"answer", "transfer_completed_notify", "null"});
        for (int n = 1; n <= transfers && hosts.error.empty(); ++n) {
            const fs::path& source = n % 16 == 0 ? src.large : src.small;
            const std::string node = files_bench::host_pair::transfer_node(n);
            (void)hosts.transfer("send", {source.string()}, node);
            if (!hosts.error.empty()) break;
            if (!check_and_remove(source, dst)) {
                hosts.error = "transfer " + std::to_string(n) + ": the files did not arrive whole";
                break;
            }
            if (clear)
                for (auto* h : {&*hosts.desk, &*hosts.client}) {
                    (void)h->call(node, "clear", "null", 5000);
                    (void)h->ask({"drop_released", "file_transfer"});
                }
            if (n % sample_every == 0) {
                // The last packets' buffers and the pool's tasks settle first.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                samples.push_back({n, resident_mib(hosts.desk->pid()), resident_mib(hosts.client->pid()),
                                   heap_mib(*hosts.desk), heap_mib(*hosts.client),
                                   hosts.client->ask({"get", "file_transfer/", "audit.count"}).field(0)});
                const int fds = open_fds(hosts.desk->pid()) + open_fds(hosts.client->pid());
                if (n == sample_every) fds_first = fds;
                fds_end = fds;
            }
        }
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
    std::printf("\nsoak (%s): %d transfers; MiB resident and (in parentheses) in use by the allocator\n"
                "%10s %16s %16s %12s\n",
                clear ? "clear after each" : "finished transfers kept", transfers, "transfers", "desk", "client",
                "audit.count");
    for (const auto& s : samples)
        std::printf("%10d %7.1f (%6.1f) %7.1f (%6.1f) %12s\n", s.transfers, s.desk_mib, s.desk_heap_mib,
                    s.client_mib, s.client_heap_mib, s.audit_count.c_str());
    std::fflush(stdout);
    // From the sample nearest half the run to the end.
    const sample& mid = samples[samples.size() / 2 - 1];
    const sample& last = samples.back();
    const double later = last.transfers - mid.transfers;
    state.counters["desk_MB_per_transfer"] = (last.desk_mib - mid.desk_mib) * 1.048576 / later;
    state.counters["client_MB_per_transfer"] = (last.client_mib - mid.client_mib) * 1.048576 / later;
    state.counters["desk_heap_MB_per_transfer"] = (last.desk_heap_mib - mid.desk_heap_mib) * 1.048576 / later;
    state.counters["client_heap_MB_per_transfer"] = (last.client_heap_mib - mid.client_heap_mib) * 1.048576 / later;
    state.counters["desk_MiB"] = last.desk_mib;
    state.counters["client_MiB"] = last.client_mib;
    state.counters["fds_grown"] = fds_end - fds_first;
}

BENCHMARK_CAPTURE(BM_files_soak, keep, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_files_soak, clear, true)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
