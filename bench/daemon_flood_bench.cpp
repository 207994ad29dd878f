// What a local user's flood of agent frames costs the service against what
// it costs the user: a process of its own sends frames on five connections,
// each frame built and written as an agent writes one, with a command the
// service does not know (60 control bytes and a counter); the service's
// handlers read, log within the user's budget and drop them. Reported: the
// service's CPU per frame over the sender's (ratio_service_vs_sender).

#include "KAVU_daemon/agent_service.h"
#include "pelk/logger.h"
#include "pelk/packet.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int connections = 5;

double process_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The sender's body: frames on each descriptor, one write each.
[[noreturn]] void send_frames(const std::vector<int>& fds, int64_t frames) {
    std::vector<std::thread> threads;
    for (int fd : fds) {
        threads.emplace_back([fd, frames] {
            const std::string noise(60, '\x01');
            for (int64_t i = 0; i < frames; ++i) {
                netbuf p;
                pelk::netbuf_push_string(p, noise + std::to_string(i));
                if (!daemon_impl::write_frame(fd, p)) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    ::_exit(0);
}

void BM_unknown_command_flood(benchmark::State& state) {
    const int64_t frames = state.range(0);
    char folder[] = "/tmp/daemon_flood_bench_XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temp folder");
        return;
    }
    const std::string log = std::string(folder) + "/kavu_daemon.out";
    pelk::log_set_stderr_echo(false);
    pelk::log_set_path(log);
    pelk::log_set_max_size(524288);
    double service = 0, sender = 0;
    int64_t total = 0;
    for (auto _ : state) {
        std::vector<int> ours, theirs;
        for (int i = 0; i < connections; ++i) {
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            ours.push_back(pair[0]);
            theirs.push_back(pair[1]);
        }
        // Greeted first, as an agent that has registered.
        for (int i = 0; i < connections; ++i) {
            netbuf hello;
            daemon_impl::msg::hello(hello, "flood" + std::to_string(i));
            daemon_impl::write_frame(theirs[i], hello);
        }
        const double before = process_cpu_s();
        const pid_t child = ::fork();
        if (child == 0) {
            for (int fd : ours) ::close(fd);
            send_frames(theirs, frames);
        }
        for (int fd : theirs) ::close(fd);
        std::vector<std::thread> handlers;
        for (int i = 0; i < connections; ++i) {
            pelk::refc_obj<daemon_impl::agent_connection> c(
                new daemon_impl::agent_connection("flood" + std::to_string(i), ours[i], "flood", 65534));
            handlers.emplace_back([c] { c->serve(); });
        }
        for (auto& h : handlers) h.join();
        pelk::log_flush();
        service += process_cpu_s() - before;
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        sender += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        total += frames * connections;
    }
    ::unlink(log.c_str());
    ::rmdir(folder);
    state.counters["service_us_per_frame"] = service / double(total) * 1e6;
    state.counters["sender_us_per_frame"] = sender / double(total) * 1e6;
    state.counters["ratio_service_vs_sender"] = service / sender;
}
BENCHMARK(BM_unknown_command_flood)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
