// File transfer throughput between two host processes, each with its own
// libremote_files, against cp, tar over a pipe and rsync over a pipe (with
// and without -z, and with -z on zlib, the algorithm of our stream, instead
// of rsync's own choice), on the same trees in memory (tmpfs): 1 GiB of random
// bytes, 1 GiB of text, 20,000 small files and 5,000 small files. Ours runs
// through the simple request ("send") and through the file manager's
// ("send_dest", a manager transfer), with compression on and off. The time
// is from the request to the last file in place, and every copy is compared
// with its source afterwards.
//
// A loaded machine drifts: each set runs FILES_BENCH_REPS repetitions
// (default 3), every tool once per repetition in turn (ours, rsync, ours,
// rsync, ...), and reports medians with their spread, and each tool's time
// against rsync's of the same repetition (the median of those ratios).
// FILES_BENCH_TOOLS, a comma list of the names below, runs only those (rsync
// always runs, as the yardstick).
//
// Counters per tool: <tool>_MB_s (median source bytes per second of wall
// time), <tool>_x_rsync (the median ratio, above 1 faster than rsync), and
// for ours cpu_a_s and cpu_b_s (median user plus system seconds of the
// sending and the receiving process) and peak_a_MiB and peak_b_MiB (their
// largest resident size, the largest of the repetitions) and wire_MB (the
// bytes the sender's link carried, median). The whole table,
// with the spread (lowest and highest MB/s), is printed after each set.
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

enum class data_set { random, text, small, small5k };
enum class tool { ours, ours_zip_off, ours_dest, ours_dest_zip_off, cp, tar, rsync, rsync_z, rsync_z_zlib };

struct tool_row {
    tool t;
    const char* name;
};
constexpr tool_row all_tools[] = {
    {tool::rsync, "rsync"},
    {tool::ours, "ours"},
    {tool::ours_zip_off, "ours_zip_off"},
    {tool::ours_dest, "ours_dest"},
    {tool::ours_dest_zip_off, "ours_dest_zip_off"},
    {tool::cp, "cp"},
    {tool::tar, "tar_pipe"},
    {tool::rsync_z, "rsync_z"},
    {tool::rsync_z_zlib, "rsync_z_zlib"},
};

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

// Folders of 100 files; sizes spread over 0 to 16 KiB (with spread, mostly
// the smaller ones), text and binary.
void make_small(const fs::path& dir, int folders, bool spread) {
    std::mt19937_64 gen(folders);
    for (int d = 0; d < folders; ++d) {
        const fs::path sub = dir / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 100; ++f) {
            const size_t size = static_cast<size_t>(gen() % (16 * 1024 + 1)) >> (spread ? gen() % 4 : 0);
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
    const char* name = set == data_set::random ? "random"
                       : set == data_set::text ? "text"
                       : set == data_set::small ? "small"
                                                : "small5k";
    s.dir = bench_root() / name / "src";
    const fs::path ready = bench_root() / name / "ready";
    s.entries = {set == data_set::random ? "random.bin" : set == data_set::text ? "text.txt" : name};
    if (!fs::exists(ready)) {
        fs::remove_all(s.dir);
        fs::create_directories(s.dir);
        if (set == data_set::random) make_random(s.dir / s.entries[0], gib);
        if (set == data_set::text) make_text(s.dir / s.entries[0], gib);
        if (set == data_set::small) make_small(s.dir / s.entries[0], 200, true);
        if (set == data_set::small5k) make_small(s.dir / s.entries[0], 50, false);
        std::ofstream(ready) << "1\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(s.dir))
        if (e.is_regular_file()) s.bytes += static_cast<int64_t>(e.file_size());
    return s;
}

// Whether every file below a arrived below b with the same bytes (the sync
// lists and nothing else may differ).
bool same_tree(const source& s, const fs::path& dst) {
    int64_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.dir)) {
        if (!e.is_regular_file()) continue;
        ++files;
        if (!files_bench::same_file(e.path(), dst / fs::relative(e.path(), s.dir))) return false;
    }
    int64_t arrived = 0;
    for (const auto& e : fs::recursive_directory_iterator(dst)) arrived += e.is_regular_file() ? 1 : 0;
    return arrived == files;
}

// Two host processes joined by a link; the receiving one drops files into
// dst. With zip_off each tells the other to send uncompressed; with manager
// the desk's file manager sends them (straight into dst).
outcome run_ours(const source& s, const fs::path& dst, bool zip_off, bool manager) {
    outcome o;
    files_bench::host_pair hosts(dst, zip_off);
    if (hosts.error.empty()) {
        std::vector<std::string> paths;
        for (const auto& n : s.entries) paths.push_back((s.dir / n).string());
        const std::string node = files_bench::host_pair::transfer_node(1);
        if (manager) {
            hosts.allow_managing();
            o.seconds = hosts.manager_transfer(paths, dst, node);
        } else {
            o.seconds = hosts.transfer("send", paths, node);
        }
    }
    o.error = hosts.error;
    if (!o.error.empty()) o.error += "\n" + hosts.logs();
    if (const auto t = hosts.desk->ask({"traffic"}); t.ok) o.wire_mb = std::stod(t.field(4)) / 1e6;
    hosts.finish(o.a, o.b);
    return o;
}

outcome run(tool t, const source& s, const fs::path& dst) {
    std::vector<std::string> from;
    for (const auto& e : s.entries) from.push_back((s.dir / e).string());
    switch (t) {
    case tool::ours:
        return run_ours(s, dst, false, false);
    case tool::ours_zip_off:
        return run_ours(s, dst, true, false);
    case tool::ours_dest:
        return run_ours(s, dst, false, true);
    case tool::ours_dest_zip_off:
        return run_ours(s, dst, true, true);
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The tools to run: FILES_BENCH_TOOLS, or every one; rsync first, always.
std::vector<tool_row> chosen_tools(data_set set) {
    const char* env = std::getenv("FILES_BENCH_TOOLS");
    const std::string wanted = env ? "," + std::string(env) + "," : std::string();
    std::vector<tool_row> out;
    for (const auto& row : all_tools) {
        const bool manager = row.t == tool::ours_dest || row.t == tool::ours_dest_zip_off;
        // The file manager's road is timed on the small sets, where its cost per file shows.
        if (manager && set != data_set::small && set != data_set::small5k) continue;
        if (row.t == tool::rsync || wanted.empty() || wanted.find("," + std::string(row.name) + ",") != std::string::npos)
            out.push_back(row);
    }
    return out;
}

int repetitions() {
    const char* env = std::getenv("FILES_BENCH_REPS");
    const int n = env ? std::atoi(env) : 3;
    return std::max(n, 1);
}

void BM_files_two_process(benchmark::State& state, data_set set) {
    source s;
    try {
        s = prepare(set);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const fs::path dst = bench_root() / "dst";
    const auto tools = chosen_tools(set);
    const int reps = repetitions();
    struct runs {
        std::vector<double> seconds, cpu_a, cpu_b, x_rsync, wire;
        double peak_a = 0, peak_b = 0;
    };
    std::vector<runs> by_tool(tools.size());
    std::string error;
    for (auto _ : state) {
        for (int rep = 0; rep < reps && error.empty(); ++rep) {
            // Every tool once in turn, so that a noisy minute lands on all of them.
            for (size_t i = 0; i < tools.size() && error.empty(); ++i) {
                fs::remove_all(dst);
                fs::create_directories(dst);
                const outcome o = run(tools[i].t, s, dst);
                if (o.error.empty() && !same_tree(s, dst)) error = std::string(tools[i].name) + ": the copy differs";
                else if (!o.error.empty()) error = std::string(tools[i].name) + ": " + o.error;
                runs& r = by_tool[i];
                r.seconds.push_back(o.seconds);
                r.cpu_a.push_back(o.a.cpu_s);
                r.cpu_b.push_back(o.b.cpu_s);
                r.wire.push_back(o.wire_mb);
                r.peak_a = std::max(r.peak_a, o.a.peak_mib);
                r.peak_b = std::max(r.peak_b, o.b.peak_mib);
                // Against rsync of the same repetition (the first tool).
                if (i > 0) r.x_rsync.push_back(by_tool[0].seconds.back() / o.seconds);
            }
        }
        state.SetIterationTime(by_tool.size() > 1 ? median(by_tool[1].seconds) : median(by_tool[0].seconds));
    }
    fs::remove_all(dst);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double mb = static_cast<double>(s.bytes) / 1e6;
    std::printf("\n%s: %.1f MB, %d repetitions, each tool once per repetition in turn\n", s.entries[0].c_str(), mb,
                reps);
    std::printf("%-18s %9s %9s %9s %8s %7s %7s %8s %8s %9s\n", "tool", "MB/s", "lowest", "highest", "x rsync",
                "cpu_a", "cpu_b", "peak_a", "peak_b", "wire_MB");
    for (size_t i = 0; i < tools.size(); ++i) {
        const runs& r = by_tool[i];
        const double lowest = mb / *std::max_element(r.seconds.begin(), r.seconds.end());
        const double highest = mb / *std::min_element(r.seconds.begin(), r.seconds.end());
        const double rate = mb / median(r.seconds);
        const double x = i == 0 ? 1.0 : median(r.x_rsync);
        std::printf("%-18s %9.1f %9.1f %9.1f %8.2f %7.2f %7.2f %8.1f %8.1f %9.1f\n", tools[i].name, rate, lowest,
                    highest, x, median(r.cpu_a), median(r.cpu_b), r.peak_a, r.peak_b, median(r.wire));
        const std::string n = tools[i].name;
        state.counters[n + "_MB_s"] = rate;
        if (i > 0) state.counters[n + "_x_rsync"] = x;
        if (n == "ours") {
            state.counters["cpu_a_s"] = median(r.cpu_a);
            state.counters["cpu_b_s"] = median(r.cpu_b);
            state.counters["peak_a_MiB"] = r.peak_a;
            state.counters["peak_b_MiB"] = r.peak_b;
            state.counters["wire_MB"] = median(r.wire);
        }
    }
    std::fflush(stdout);
    state.SetBytesProcessed(s.bytes * reps);
}

BENCHMARK_CAPTURE(BM_files_two_process, random, data_set::random)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_files_two_process, text, data_set::text)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_files_two_process, small, data_set::small)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_files_two_process, small5k, data_set::small5k)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
