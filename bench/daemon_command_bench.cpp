// Command round trips through the daemon client and the service's command
// endpoint (one connection per call, a thread per connection, the peer
// check) against the base IPC endpoint echoing the same request, in the
// same run. The endpoint's name is fixed under /tmp: run as root inside
// tests/support/private_etc.sh.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/command_endpoint.h"
#include "KAVU_daemon/dispatch.h"
#include "pelk/ipc.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using bench::elapsed_ns;

class answering final : public daemon_client::ifc {
public:
    bool check(const std::string&) override { return true; }
    // The stub reports nothing installed now and returns an empty string, so no install work
    // enters the timed path.
    std::string install(const std::string&, bool& installed_now) override {
        installed_now = false;
        return "";
    }
    // Every call reports exit code 0 without starting anything, so daemon-side cost stays out of
    // the timings.
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, int32_t& code, const daemon_client::pipe_info*) override {
        code = 0;
        return "";
    }
    void delete_instance(const std::string&) override {}
    // The out-parameters are filled so the client gets a full reply. runtime is written only when
    // the caller passes a pointer, and daemon_version always passes one.
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = 1;
        info = "Compiled date bench";
        if (runtime) *runtime = "/opt/kavu_daemon/runtime";
        return "1,2,3,4,5";
    }
};

struct echo : pelk::ipc {
    explicit echo(const std::string& name) : ipc(name, true, false) { start(); }
    ~echo() override { stop(); }
    using ipc::handle;
    // Declaring handle here would hide any other handle overloads of pelk::ipc; the
    // using-declaration above keeps them visible.
    std::string handle(const std::string& request) override { return request; }
};

// Each iteration times a batch of calls down our path, then a batch of echoes of a 32-byte
// request. Interleaving them keeps both under the same machine load. The counters give
// microseconds per call and the ratio between the two.
template <typename Call>
void round_trips(benchmark::State& state, Call call) {
    if (!std::getenv("REMOTE_PRIVATE_ETC") || ::geteuid() != 0) {
        state.SkipWithError("run as root under tests/support/private_etc.sh");
        return;
    }
    answering service;
    // The request arrives as a const reference, and dispatch_command is handed a non-const string,
    // so each request is copied first.
    daemon_impl::command_endpoint endpoint("kavu_daemon", [&service](int fd, const std::string& request) {
        std::string copy = request;
        return daemon_client::dispatch_command(fd, copy, &service);
    });
    // The process id in the name lets benchmark processes running at the same time use distinct
    // echo endpoints.
    const std::string echo_name = "daemon_bench_echo_" + std::to_string(::getpid());
    echo base_server(echo_name);
    const std::string request(32, 'q');
    std::string reply;
    constexpr int batch = 100;
    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // ours and base add up nanoseconds across all iterations, and n counts calls. For example,
        // 3 iterations give n = 300, so us_ours = ours / 300 / 1000.
        ours += elapsed_ns([&] {
            for (int i = 0; i < batch; ++i) call();
        });
        base += elapsed_ns([&] {
            // A failed echo marks the run as errored, but the loop continues to the end of the
            // batch.
            for (int i = 0; i < batch; ++i)
                if (!pelk::sendCommand(echo_name, request, &reply)) state.SkipWithError("echo failed");
        });
        n += batch;
    }
    state.counters["us_ours"] = ours / double(n) / 1e3;
    state.counters["us_base"] = base / double(n) / 1e3;
    // Above 1 means a round trip through the daemon client costs more than a bare IPC echo.
    state.counters["ratio_vs_ipc_echo"] = ours / base;
}

void daemon_check(benchmark::State& state) {
    round_trips(state, [] { benchmark::DoNotOptimize(daemon_client::get_ifc()->check("package-1")); });
}
BENCHMARK(daemon_check)->UseRealTime();

void daemon_version(benchmark::State& state) {
    round_trips(state, [] {
        int64_t version = 0;
        std::string info, runtime;
        benchmark::DoNotOptimize(daemon_client::get_ifc()->version(version, info, &runtime));
    });
}
BENCHMARK(daemon_version)->UseRealTime();

} // namespace
