// IPC round trips (one connection per request) and program runs against bare
// system calls doing the same work in the same run; counters carry the ratios.

#include "pelk/child_process.h"
#include "pelk/ipc.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, passed to execve so the baseline child starts with the same variables
// as the one pelk::system starts.
extern char** environ;

namespace {


using bench::elapsed_ns;

// Echo server on the library's IPC: handle returns each request unchanged, so a round trip
// measures only connection, framing and dispatch. Serving starts in the constructor and stops in
// the destructor.
struct echo : pelk::ipc {
    explicit echo(const std::string& name) : ipc(name, true, false) { start(); }
    ~echo() override { stop(); }
    using ipc::handle;
    std::string handle(const std::string& request) override { return request; }
};

// Loops until all n bytes have arrived, because a stream socket may return fewer bytes per read.
// End of stream (0) or any error (negative) returns false, with p holding whatever arrived before.
bool read_exact(int fd, char* p, size_t n) {
    while (n) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same exchange with nothing but socket calls: accept, read the frame,
// write it back, close.
class bare_echo {
public:
    explicit bare_echo(const std::string& path) : path_(path) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address();
        ::unlink(path_.c_str());
        // The unlink just above removes a socket file left by an earlier run, which would
        // otherwise make bind fail. Any bind or listen failure aborts the benchmark.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 20) != 0) std::abort();
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor sets stop_ and then connects once; that connection wakes accept,
                // so the thread sees the flag, closes the descriptor and returns.
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                // A frame is a 4-byte length in host byte order followed by at most 64 payload
                // bytes. For a 32-byte request: read 4, length 32, read 32, write 36. A longer
                // frame is closed without a reply, so the client's read fails.
                char buffer[4 + 64];
                uint32_t length = 0;
                if (read_exact(c, buffer, 4)) {
                    std::memcpy(&length, buffer, 4);
                    if (length <= 64 && read_exact(c, buffer + 4, length)) (void)!::write(c, buffer, 4 + length);
                }
                ::close(c);
            }
        });
    }
    // Order matters: stop_ must be set before the wake-up connection, and the thread must be
    // joined before the listening socket is closed and its path unlinked.
    ~bare_echo() {
        stop_ = true;
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address();
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(c);
        thread_.join();
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    // Opens a new connection on every call, matching one connection per request. The request must
    // fit the 64-byte payload. Returns false if connect, the write, or reading the full echo
    // fails.
    bool round_trip(const std::string& request, std::string& reply) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address();
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        char buffer[4 + 64];
        const auto length = static_cast<uint32_t>(request.size());
        std::memcpy(buffer, &length, 4);
        std::memcpy(buffer + 4, request.data(), request.size());
        ok = ok && ::write(fd, buffer, 4 + request.size()) == static_cast<ssize_t>(4 + request.size()) &&
             read_exact(fd, buffer, 4 + request.size());
        reply.assign(buffer + 4, request.size());
        ::close(fd);
        return ok;
    }

private:
    // Copies at most sizeof sun_path - 1 bytes into a zeroed struct, so the path always ends in a
    // zero byte; a longer path is cut short.
    sockaddr_un address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        return a;
    }
    std::string path_;
    int listen_ = -1;
    // Atomic because the destructor's thread writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ours and base are total nanoseconds over per operations; a ratio above 1 means ours is slower.
// For example, 3,000,000 ns over 200 trips gives ns_ours 15,000.
void report(benchmark::State& state, double ours, double base, const char* ratio_name, int64_t per) {
    state.counters["ns_ours"] = ours / double(per);
    state.counters["ns_base"] = base / double(per);
    state.counters[ratio_name] = ours / base;
}

// Round trips are dominated by where the kernel puts the two threads (a wake
// on another, idle CPU costs far more than the work), so both servers and the
// client are pinned: all on one CPU (range 0) or the client on another (1).
class pinned {
public:
    // Takes the first two CPUs the process may use. With only one, both slots hold it, and range 1
    // behaves like range 0. The caller is pinned to the first CPU before any server thread starts,
    // so those threads inherit that mask.
    explicit pinned(bool client_apart) {
        ::sched_getaffinity(0, sizeof original_, &original_);
        int found = 0;
        for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
            if (CPU_ISSET(c, &original_)) cpus_[found++] = c;
        if (found < 2) cpus_[1] = cpus_[0];
        pin(cpus_[0]);
        client_apart_ = client_apart;
    }
    // After the servers' threads exist (they keep the mask they started with).
    void servers_started() {
        if (client_apart_) pin(cpus_[1]);
    }
    ~pinned() { ::sched_setaffinity(0, sizeof original_, &original_); }

private:
    static void pin(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    cpu_set_t original_;
    int cpus_[2] = {0, 0};
    bool client_apart_ = false;
};

void ipc_round_trip_per_connection(benchmark::State& state) {
    // Any nonzero range(0) puts the client on the second CPU.
    pinned placement(state.range(0) != 0);
    // The pid in the names keeps concurrent runs from sharing an endpoint or socket path.
    const std::string name = "pelk_bench_" + std::to_string(::getpid());
    echo server(name);
    bare_echo bare("/tmp/pelk_bench_bare_" + std::to_string(::getpid()) + ".sock");
    // Must follow both constructors: a server thread started after the client moved would inherit
    // the client's CPU.
    placement.servers_started();
    const std::string request(32, 'q');
    std::string reply;
    // Each iteration runs 200 round trips through each server back to back, so both see the same
    // machine state.
    constexpr int batch = 200;
    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += elapsed_ns([&] {
            for (int i = 0; i < batch; ++i)
                if (!pelk::sendCommand(name, request, &reply)) state.SkipWithError("ipc failed");
        });
        base += elapsed_ns([&] {
            for (int i = 0; i < batch; ++i)
                if (!bare.round_trip(request, reply)) state.SkipWithError("bare echo failed");
        });
        n += batch;
    }
    report(state, ours, base, "ratio_vs_bare_socket", n);
    // Throughput comes from our time alone: total ns / 1e9 gives seconds.
    state.counters["round_trips_per_s"] = double(n) / (ours / 1e9);
}
BENCHMARK(ipc_round_trip_per_connection)->Arg(0)->Arg(1)->UseRealTime();

// Spawn latency of system() (fork, close of inherited descriptors, exec,
// polling wait) against fork, execve and a blocking waitpid.
void system_true(benchmark::State& state) {
    // Mutable arrays, because execve takes char *const argv[].
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    constexpr int batch = 20;
    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += elapsed_ns([&] {
            for (int i = 0; i < batch; ++i)
                if (pelk::system("/bin/true", {}, 10) != 0) state.SkipWithError("system failed");
        });
        base += elapsed_ns([&] {
            for (int i = 0; i < batch; ++i) {
                const pid_t pid = ::fork();
                // The child only reaches _exit(127) if execve fails. _exit skips the atexit
                // handlers and stdio flushing the child would otherwise run on the parent's copied
                // state.
                if (pid == 0) {
                    ::execve(argv[0], argv, environ);
                    ::_exit(127);
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        });
        n += batch;
    }
    report(state, ours, base, "ratio_vs_fork_exec", n);
}
// Fixed at 5 iterations, so each variant spawns 100 processes in total.
BENCHMARK(system_true)->UseRealTime()->Iterations(5);

} // namespace
