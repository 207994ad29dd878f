// File transfer throughput between two host processes, each with its own
// libremote_files, against cp, tar over a pipe and rsync over a pipe (with
// and without -z, and with -z on zlib, the algorithm of our stream, instead
// of rsync's own choice), on the same trees in memory (tmpfs): 1 GiB of random
// bytes, 1 GiB of text and 20,000 small files. Each case runs once; the
// time is from the request to the last file in place, and every copy is
// compared with its source afterwards.
//
// Counters: MB_s (source bytes per second of wall time), cpu_a_s and
// cpu_b_s (user plus system seconds of the sending and the receiving process;
// rsync's receiver is its own child, so cpu_a_s counts all its processes),
// peak_a_MiB and peak_b_MiB (largest resident size; for cp, tar and rsync
// at least floor_MiB, the benchmark's own, which a started program inherits
// in the count).
//
// FILES_BENCH_DIR names where the trees go (default /dev/shm/remote_files_bench,
// kept between runs).

#include "bench/files_bench_hosts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using files_bench::bench_root;
using files_bench::outcome;
using files_bench::peak_mib;
using files_bench::run_commands;

enum class data_set { random, text, small };
enum class tool { ours, ours_zip_off, cp, tar, rsync, rsync_z, rsync_z_zlib };

constexpr int64_t gib = int64_t{1} << 30;

void write_all(const fs::path& p, const char* data, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(n));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void make_random(const fs::path& file, int64_t size) {
    std::mt19937_64 gen(20261213);
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size() * 8)) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8))));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// English-like lines from a small vocabulary: compresses about 3:1 with
// deflate, as source code and logs do.
std::string text_bytes(size_t size, std::mt19937_64& gen) {
    static const std::array<const char*, 64> words{
        "the",     "of",      "and",    "to",       "in",      "is",     "that",   "for",
        "it",      "as",      "with",   "was",      "on",      "be",     "by",     "this",
        "file",    "transfer", "remote", "session",  "screen",  "update", "packet", "window",
        "return",  "value",   "error",  "buffer",   "length",  "offset", "folder", "name",
        "user",    "server",  "client", "desktop",  "control", "input",  "output", "stream",
        "between", "after",   "before", "receiver", "sender",  "chunk",  "size",   "data",
        "0",       "1",       "42",     "1024",     "65536",   "true",   "false",  "null",
        "{",       "}",       "(",      ");",       "=",       "->",     "//",     "#include"};
    std::string s;
    s.reserve(size + 64);
    size_t line = 0;
    while (s.size() < size) {
        const uint64_t r = gen();
        s += words[r & 63];
        line += 1;
        if ((r >> 6) % 12 == 0 || line > 14) {
            s += '\n';
            line = 0;
        } else {
            s += ' ';
        }
    }
    s.resize(size);
    return s;
}

void make_text(const fs::path& file, int64_t size) {
    std::mt19937_64 gen(42);
    std::ofstream out(file, std::ios::binary);
    for (int64_t done = 0; done < size; done += 1 << 22) {
        const std::string part = text_bytes(static_cast<size_t>(std::min<int64_t>(size - done, 1 << 22)), gen);
        out.write(part.data(), static_cast<std::streamsize>(part.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// 200 folders of 100 files; sizes spread over 0 to 16 KiB, text and binary.
void make_small(const fs::path& dir) {
    std::mt19937_64 gen(7);
    for (int d = 0; d < 200; ++d) {
        const fs::path sub = dir / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 100; ++f) {
            const size_t size = static_cast<size_t>(gen() % (16 * 1024 + 1)) >> (gen() % 4);
            std::string bytes = text_bytes(size, gen);
            if (f % 3 == 0)
                for (auto& c : bytes) c = static_cast<char>(gen());
            write_all(sub / ("f" + std::to_string(f) + (f % 3 == 0 ? ".bin" : ".txt")), bytes.data(), bytes.size());
        }
    }
}

// The set's source folder, made on first use; entries: what a transfer names.
struct source {
    fs::path dir;
    std::vector<std::string> entries;
    int64_t bytes = 0;
};

source prepare(data_set set) {
    source s;
    const char* name = set == data_set::random ? "random" : set == data_set::text ? "text" : "small";
    s.dir = bench_root() / name / "src";
    const fs::path ready = bench_root() / name / "ready";
    s.entries = {set == data_set::random ? "random.bin" : set == data_set::text ? "text.txt" : "small"};
    if (!fs::exists(ready)) {
        fs::remove_all(s.dir);
        fs::create_directories(s.dir);
        if (set == data_set::random) make_random(s.dir / s.entries[0], gib);
        if (set == data_set::text) make_text(s.dir / s.entries[0], gib);
        if (set == data_set::small) make_small(s.dir / s.entries[0]);
        std::ofstream(ready) << "1\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(s.dir))
        if (e.is_regular_file()) s.bytes += static_cast<int64_t>(e.file_size());
    return s;
}

// Whether every file below a arrived below b with the same bytes (the sync
// lists and nothing else may differ).
bool same_file(const fs::path& a, const fs::path& b) {
    if (!fs::is_regular_file(b) || fs::file_size(b) != fs::file_size(a)) return false;
    // Read in pieces: this process stays small, and every program it starts
    // counts its size as part of their peak.
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

bool same_tree(const source& s, const fs::path& dst) {
    int64_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.dir)) {
        if (!e.is_regular_file()) continue;
        ++files;
        if (!same_file(e.path(), dst / fs::relative(e.path(), s.dir))) return false;
    }
    int64_t arrived = 0;
    for (const auto& e : fs::recursive_directory_iterator(dst)) arrived += e.is_regular_file() ? 1 : 0;
    return arrived == files;
}

// Two host processes joined by a link; the receiving one drops files into
// dst. With zip_off each tells the other to send uncompressed.
outcome run_ours(const source& s, const fs::path& dst, bool zip_off) {
    outcome o;
    files_bench::host_pair hosts(dst, zip_off);
    if (hosts.error.empty()) {
        std::vector<std::string> paths;
        for (const auto& n : s.entries) paths.push_back((s.dir / n).string());
        o.seconds = hosts.transfer("send", paths, files_bench::host_pair::transfer_node(1));
    }
    o.error = hosts.error;
    if (!o.error.empty()) o.error += "\n" + hosts.logs();
    hosts.finish(o.a, o.b);
    return o;
}

outcome run(tool t, const source& s, const fs::path& dst) {
    std::vector<std::string> from;
    for (const auto& e : s.entries) from.push_back((s.dir / e).string());
    switch (t) {
    case tool::ours:
        return run_ours(s, dst, false);
    case tool::ours_zip_off:
        return run_ours(s, dst, true);
    case tool::cp: {
        std::vector<std::string> args{"cp", "-a"};
        args.insert(args.end(), from.begin(), from.end());
        args.push_back(dst.string() + "/");
        return run_commands(args);
    }
    case tool::tar: {
        std::vector<std::string> c{"tar", "-C", s.dir.string(), "-cf", "-"};
        c.insert(c.end(), s.entries.begin(), s.entries.end());
        return run_commands(c, {"tar", "-C", dst.string(), "-xf", "-"});
    }
    case tool::rsync:
    case tool::rsync_z:
    case tool::rsync_z_zlib: {
        std::vector<std::string> options;
        if (t != tool::rsync) options.push_back("-z");
        // The algorithm of our own stream, at its default level.
        if (t == tool::rsync_z_zlib) options.push_back("--compress-choice=zlib");
        return files_bench::run_rsync(from, dst, options);
    }
    }
    return {};
}

void BM_files_two_process(benchmark::State& state, data_set set, tool t) {
    source s;
    try {
        s = prepare(set);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const fs::path dst = bench_root() / "dst";
    outcome o;
    for (auto _ : state) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        o = run(t, s, dst);
        state.SetIterationTime(o.seconds);
    }
    if (o.error.empty() && !same_tree(s, dst)) o.error = "the copy differs from its source";
    fs::remove_all(dst);
    if (!o.error.empty()) {
        state.SkipWithError(o.error.c_str());
        return;
    }
    state.counters["MB_s"] = static_cast<double>(s.bytes) / o.seconds / 1e6;
    state.counters["cpu_a_s"] = o.a.cpu_s;
    state.counters["cpu_b_s"] = o.b.cpu_s;
    state.counters["peak_a_MiB"] = o.a.peak_mib;
    state.counters["peak_b_MiB"] = o.b.peak_mib;
    // The programs started here report at least this process's own peak.
    state.counters["floor_MiB"] = peak_mib(::getpid());
    state.SetBytesProcessed(s.bytes);
}

#define FILES_CASES(set)                                                                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_ours, data_set::set, tool::ours)                                \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_ours_zip_off, data_set::set, tool::ours_zip_off)                \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_cp, data_set::set, tool::cp)                                    \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_tar_pipe, data_set::set, tool::tar)                             \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_rsync, data_set::set, tool::rsync)                              \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_rsync_z, data_set::set, tool::rsync_z)                          \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(BM_files_two_process, set##_rsync_z_zlib, data_set::set, tool::rsync_z_zlib)                \
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

FILES_CASES(random);
FILES_CASES(text);
FILES_CASES(small);

} // namespace
