// What the raw-motion record costs each of the viewer's honest places: the
// driver says the place (sent) and its motion comes in its turn (motion).
// Argument: places said ahead of their motions (0: each motion right after
// its place; more: a backlog the record holds meanwhile). Only calls every
// version of the record has, so the same file times an older tree's.
#include "drivers/person_motion.h"

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace {

using kavu_linux::input_device;
using kavu_linux::person_motion;

constexpr int32_t xtest = 13;

// Never the place before it; repeats only after 1.2 million.
std::pair<int, int> nth(size_t k) {
    return {100 + static_cast<int>(k % 1500), 100 + static_cast<int>(k / 1500 % 800)};
}

void BM_record_honest_place(benchmark::State& state) {
    const auto ahead = static_cast<size_t>(state.range(0));
    person_motion m;
    m.set_screen(1920, 1080);
    m.set_devices({{xtest, input_device::kind::xtest, -1, -1, -1, -1, "XTEST pointer", 800, 500}},
                  person_motion::place{800, 500});
    size_t said = 0, came = 0;
    for (; said < ahead; ++said) m.sent(nth(said).first, nth(said).second);
    uint32_t t = 1000;
    for (auto _ : state) {
        m.sent(nth(said).first, nth(said).second);
        ++said;
        const auto p = nth(came++);
        benchmark::DoNotOptimize(m.motion(xtest, p.first, p.second, 1, t, t));
        if (came % 64 == 0) ++t;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["per_place"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_record_honest_place)->Arg(0)->Arg(1000)->Arg(4000);

} // namespace
