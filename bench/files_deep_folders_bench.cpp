// Trees received by a stand-in host process from a hand-written peer (each
// file's header and data sent as a plug-in sends them), timed from the
// start to the receiver's done packet, so that the receive, the finishing
// moves and the clean-up all count: one chain of folders 600 deep, four
// such chains at once, and a wide tree of 2,000 folders of 10 files each.
//
// Each case runs with this build's plug-in and with the baseline plug-in
// named by FILES_BASELINE_PLUGIN (a libremote_files.so of another build),
// alternating, FILES_DEEP_ROUNDS times each (default 3). Printed: the
// median seconds of each and their ratio; counters: ours_s, baseline_s and
// ratio_vs_baseline (below 1 is faster).

#include "bench/bench_timing.h"
#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using file_list = std::vector<std::pair<std::string, std::string>>;

// A chain of depth folders "d" below top, a file in every 50th and in the last.
file_list chain(const std::string& top, int depth) {
    file_list files;
    std::string at = top;
    for (int level = 0; level < depth; ++level) {
        if (level % 50 == 0 || level == depth - 1) files.emplace_back(at + "/f.txt", "level " + std::to_string(level));
        at += "/d";
    }
    return files;
}

file_list wide(int folders, int files_each) {
    file_list files;
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < files_each; ++i)
            files.emplace_back("w/f" + std::to_string(f) + "/" + std::to_string(i) + ".txt", std::string(100, 'a' + i));
    return files;
}

bool send_tree(ft_test::hand_written_peer& p, const std::string& wire, const file_list& files) {
    ft::start_fields s;
    s.kind = ft::kind_simple;
    for (const auto& f : files) s.total += f.second.size();
    if (!p.send(ft::build_start(wire, s))) return false;
    uint64_t sequence = 0;
    for (const auto& [name, bytes] : files) {
        ft::header_fields h;
        h.name = name;
        h.size = bytes.size();
        uint32_t crc = 0;
        if (!p.send(ft::build_header(wire, h)) || !p.send_data(wire, bytes, 1, crc, sequence++)) return false;
    }
    ft::ack_fields end;
    end.reason = ft::reason_eot;
    return p.send(ft::build_ack(wire, end));
}

// Seconds from the first packet to the last done packet; negative when a
// transfer did not end well.
double receive(const std::string& plugin, const std::vector<file_list>& trees) {
    ft_test::hand_written_peer p({"--no-records"}, plugin);
    if (!p.connect({{"", "null"}})) return -1;
    bool ok = true;
    const double s = bench::seconds([&] {
        for (size_t t = 0; t < trees.size() && ok; ++t) ok = send_tree(p, "c" + std::to_string(t), trees[t]);
        for (size_t t = 0; t < trees.size() && ok; ++t) {
            const auto done = p.done_for("c" + std::to_string(t), 600000);
            ok = done && done->status == 1;
        }
    });
    p.hang_up();
    return ok ? s : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void side_by_side(benchmark::State& state, const char* name, const std::vector<file_list>& trees) {
    const char* baseline = std::getenv("FILES_BASELINE_PLUGIN");
    if (!baseline || !*baseline) {
        state.SkipWithError("FILES_BASELINE_PLUGIN names no baseline libremote_files.so");
        for (auto _ : state) {
        }
        return;
    }
    const char* env = std::getenv("FILES_DEEP_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 3;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            // Alternating, so that a busy spell weighs on both.
            ours.push_back(receive(FILES_PLUGIN, trees));
            theirs.push_back(receive(baseline, trees));
            if (ours.back() < 0 || theirs.back() < 0) {
                state.SkipWithError("a transfer did not end well");
                return;
            }
        }
    }
    const double a = median(ours), b = median(theirs);
    std::printf("\n%s: ours %.2f s, baseline %.2f s, ratio %.2f (medians of %d)\n", name, a, b, a / b, rounds);
    std::fflush(stdout);
    state.counters["ours_s"] = a;
    state.counters["baseline_s"] = b;
    state.counters["ratio_vs_baseline"] = a / b;
}

void BM_one_chain_600_deep(benchmark::State& state) { side_by_side(state, "one chain 600 deep", {chain("t0", 600)}); }

void BM_four_chains_600_deep(benchmark::State& state) {
    side_by_side(state, "four chains 600 deep at once",
                 {chain("t0", 600), chain("t1", 600), chain("t2", 600), chain("t3", 600)});
}

void BM_2000_folders_of_10_files(benchmark::State& state) {
    side_by_side(state, "2,000 folders of 10 files", {wide(2000, 10)});
}

BENCHMARK(BM_one_chain_600_deep)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_four_chains_600_deep)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_2000_folders_of_10_files)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
