// What the raw-motion record costs each of the viewer's places: the driver
// says the place (sent) and its motion comes in its turn (motion). Only
// calls every version of the record has, so the same file times an older
// tree's (built beside it, run in the same sitting).
//
// Arguments: the screen (0: 1920x1080, 1: 7680x4320), places said ahead of
// their motions (0: each motion right after its place; more: a backlog the
// record holds meanwhile), and the path: an honest drag along the screen's
// rows, or pixels chosen to share a home under a hash of rows (those whose
// row * 0x9E3779B1 + column has the same low 14 bits, from 64 homes).
// BM_record_place gives the mean cost a place; BM_record_worst_place times
// each place alone and gives the worst, which is a refill of the record's
// table of pixels.
#include "drivers/person_motion.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using kavu_linux::input_device;
using kavu_linux::person_motion;

constexpr int32_t xtest = 13;

struct screen {
    int32_t width, height;
};
constexpr screen screens[] = {{1920, 1080}, {7680, 4320}};

enum path { honest = 0, chosen = 1 };

// The places of a path, in order; never a place twice in a row.
std::vector<std::pair<int32_t, int32_t>> path_of(screen s, path p) {
    std::vector<std::pair<int32_t, int32_t>> at;
    if (p == honest) {
        // Row after row, 100 pixels in from the edges: repeats only after
        // the whole inner screen.
        const int32_t w = s.width - 200, h = s.height - 200;
        at.reserve(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) at.emplace_back(100 + x, 100 + y);
        return at;
    }
    for (uint32_t y = 0; y < static_cast<uint32_t>(s.height); ++y)
        for (uint32_t home = 0; home < 64; ++home) {
            const uint32_t x = (home - y * 0x9E3779B1u) & 16383;
            if (x < static_cast<uint32_t>(s.width)) at.emplace_back(static_cast<int32_t>(x), static_cast<int32_t>(y));
        }
    return at;
}

// A record with its XTest device, and `ahead` places said before the first
// motion.
struct record {
    person_motion m;
    std::vector<std::pair<int32_t, int32_t>> at;
    size_t said = 0, came = 0;
    uint32_t t = 1000;

    record(const benchmark::State& state)
        : at(path_of(screens[state.range(0)], static_cast<path>(state.range(2)))) {
        const screen s = screens[state.range(0)];
        m.set_screen(s.width, s.height);
        m.set_devices({{xtest, input_device::kind::xtest, -1, -1, -1, -1, "XTEST pointer", 800, 500}},
                      person_motion::place{800, 500});
        for (auto ahead = static_cast<size_t>(state.range(1)); said < ahead; ++said) say();
    }
    void say() {
        const auto& [x, y] = at[said % at.size()];
        m.sent(x, y);
    }
    void place() {
        say();
        ++said;
        const auto& [x, y] = at[came % at.size()];
        benchmark::DoNotOptimize(m.motion(xtest, x, y, 1, t, t));
        if (++came % 64 == 0) ++t;
    }
};

void BM_record_place(benchmark::State& state) {
    record r(state);
    for (auto _ : state) r.place();
    state.SetItemsProcessed(state.iterations());
}

// Rounds of 100,000 places, each timed alone: a dozen refills a round or
// more. worst_us is the worst of all; refill_us the lowest of the rounds'
// worsts, which a refill makes in every round and a preemption (a busy
// machine) seldom.
void BM_record_worst_place(benchmark::State& state) {
    record r(state);
    double worst = 0, refill = 1e300;
    for (auto _ : state) {
        double round = 0;
        for (int i = 0; i < 100000; ++i) {
            const auto start = std::chrono::steady_clock::now();
            r.place();
            const auto took = std::chrono::steady_clock::now() - start;
            round = std::max(round, std::chrono::duration<double, std::micro>(took).count());
        }
        worst = std::max(worst, round);
        refill = std::min(refill, round);
    }
    state.counters["worst_us"] = worst;
    state.counters["refill_us"] = refill;
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"screen", "ahead", "chosen"});
    for (int64_t s : {0, 1})
        for (int64_t ahead : {0, 4000})
            for (int64_t p : {honest, chosen}) b->Args({s, ahead, p});
}
BENCHMARK(BM_record_place)->Apply(cases);
BENCHMARK(BM_record_worst_place)->Apply(cases)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
