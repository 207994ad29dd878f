// Short commands (check, version) through the root service's command path:
// posted to its one executor and waited for, as the endpoint's connection
// threads do. Timed while another command keeps the executor busy (a task
// of 5 ms posted back to back, standing in for a start that waits for its
// program), against the same calls on an idle executor in the same run;
// p50 and p99 of each.

#include "KAVU_daemon/service.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::elapsed_ns;

// The stand-in service main's loop, for the life of the program.
void run_service_loop() {
    static const bool started = [] {
        // Log lines would dominate the short commands.
        pelk::set_log_filter([](const char*, size_t, int, void*) { return 0; });
        std::thread([] {
            while (daemon_impl::service::get().run_one()) {
            }
        }).detach();
        return true;
    }();
    (void)started;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// Keeps the executor busy with 5 ms tasks while it lives.
class busy_executor {
public:
    // Returns once the first of them runs.
    busy_executor()
        : thread_([this] {
              while (!stop_) {
                  pelk::pcall(daemon_impl::service_scheduler(), [this] {
                      running_ = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }).wait(1000, false);
              }
          }) {
        while (!running_) std::this_thread::yield();
    }
    ~busy_executor() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

void measure(benchmark::State& state, const std::string& request) {
    run_service_loop();
    auto& service = daemon_impl::service::get();
    std::vector<double> idle, busy;
    for (auto _ : state) {
        idle.push_back(elapsed_ns([&] { benchmark::DoNotOptimize(service.handle_request(0, request)); }));
        {
            busy_executor other;
            busy.push_back(elapsed_ns([&] { benchmark::DoNotOptimize(service.handle_request(0, request)); }));
        }
    }
    state.counters["us_p50_idle"] = percentile(idle, 0.5) / 1e3;
    state.counters["us_p99_idle"] = percentile(idle, 0.99) / 1e3;
    state.counters["us_p50_busy"] = percentile(busy, 0.5) / 1e3;
    state.counters["us_p99_busy"] = percentile(busy, 0.99) / 1e3;
    state.counters["ratio_p99_busy_vs_idle"] = percentile(busy, 0.99) / std::max(1.0, percentile(idle, 0.99));
}

std::string command(const char* name, const std::string& argument) {
    std::string r;
    pelk::packet_push_string(r, argument);
    pelk::packet_push_cstring(r, name);
    return r;
}

void service_check(benchmark::State& state) { measure(state, command("check", "package-1")); }
BENCHMARK(service_check)->UseRealTime()->Iterations(200);

void service_version(benchmark::State& state) { measure(state, command("version", "1,2,3,4,5")); }
BENCHMARK(service_version)->UseRealTime()->Iterations(200);

} // namespace
