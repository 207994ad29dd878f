// Starts of a peer that ends each transfer at once, each under a new id: a
// receiving stand-in host process (keeping no records of its own) against
// transfer packets written by hand, a few starts ahead of the transfers the
// receiver has finished. Finished transfers stay until the host clears them;
// nobody does here.
//
// Printed: the start rate (starts answered a second) over the first and
// the last thousand starts. Counters: first_per_s, last_per_s and
// last_over_first, which stays near 1 when a start costs the same however
// many finished transfers came before it. FILES_STARTS sets the number of
// starts (default 20,000, at least 2,000).

#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

size_t start_count() {
    const char* env = std::getenv("FILES_STARTS");
    return env ? std::max<size_t>(std::strtoul(env, nullptr, 10), 2000) : 20000;
}

void BM_files_starts(benchmark::State& state) {
    const size_t starts = start_count();
    constexpr size_t window = 32, thousand = 1000;
    double first_s = 0, last_s = 0;
    std::string error;
    for (auto _ : state) {
        ft_test::hand_written_peer p({"--no-records"});
        if (!p.connect({{"", "null"}})) {
            error = "the receiver did not start";
            break;
        }
        const auto answered = [&] { return p.answers(ft::reason_ok) + p.answers(ft::reason_disabled); };
        ft::start_fields s;
        s.kind = ft::kind_simple;
        ft::ack_fields end;
        end.reason = ft::reason_eot;
        clock_type::time_point first_from, first_to, last_from;
        for (size_t i = 0; i < starts && error.empty(); ++i) {
            if (i >= window &&
                !test_support::eventually([&] { return p.dones() + p.answers(ft::reason_disabled) >= i - window; },
                                          60000))
                error = "no answer to start " + std::to_string(i);
            if (i == 0) first_from = clock_type::now();
            if (i == starts - thousand) last_from = clock_type::now();
            const std::string wire = "e" + std::to_string(i);
            if (!p.send(ft::build_start(wire, s)) || !p.send(ft::build_ack(wire, end))) error = "the link closed";
            if (i == thousand - 1 && !test_support::eventually([&] { return answered() >= thousand; }, 60000))
                error = "the first thousand were not answered";
            if (i == thousand - 1) first_to = clock_type::now();
        }
        if (error.empty() && !test_support::eventually([&] { return answered() >= starts; }, 60000))
            error = "the last starts were not answered";
        const auto last_to = clock_type::now();
        first_s = std::chrono::duration<double>(first_to - first_from).count();
        last_s = std::chrono::duration<double>(last_to - last_from).count();
        p.hang_up();
        (void)p.receiver->exit();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double first = thousand / first_s, last = thousand / last_s;
    std::printf("\nstarts answered a second: first thousand %.0f, last thousand %.0f (of %zu)\n", first, last, starts);
    std::fflush(stdout);
    state.counters["first_per_s"] = first;
    state.counters["last_per_s"] = last;
    state.counters["last_over_first"] = last / first;
}

BENCHMARK(BM_files_starts)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
