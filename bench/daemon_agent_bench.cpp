// The agent channel's "cout" events, chunks of 8 KiB: the service's
// connection handler routing them to the run's callbacks against a plain
// reader of the same frames, in the same run; and a chatty program's output
// relayed through a real agent to the service against reading the same
// program's output directly. The agent endpoint and the installed daemon's
// path are fixed: run as root inside tests/support/private_etc.sh. And an
// agent activation's child closing the service's descriptors under the
// unit's limit, against the loop over every number up to it.

#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/agent_side.h"
#include "pelk/child_process.h"
#include "pelk/packet.h"
#include "bench/frame_bytes.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using bench::elapsed_ns;

constexpr size_t chunk = 8192;

// Counts output bytes; wakes the waiter once it has seen want bytes or the run ended.
class counting_cb final : public daemon_impl::os_proc_cb {
public:
    void output(const std::string& text) override { add(text.size(), false); }
    void stopped(int32_t) override { add(0, true); }
    void error(const char*) override { add(0, true); }
    void started(uint64_t) override {}

    void wait(size_t want, bool until_end) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return until_end ? ended_ : bytes_ >= want || ended_; });
    }
    size_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void add(size_t n, bool end) {
        std::lock_guard lock(mutex_);
        bytes_ += n;
        ended_ = ended_ || end;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t bytes_ = 0;
    bool ended_ = false;
};

using bench_support::frame_bytes;
using bench_support::write_all;

void BM_cout_routing(benchmark::State& state) {
    netbuf hello;
    daemon_impl::msg::hello(hello, "bench");
    netbuf event;
    pelk::netbuf_push_string(event, std::string(chunk, 'o'));
    daemon_impl::msg::cb(event, "cout", "1");
    const std::string one = frame_bytes(event);
    constexpr int batch = 256;
    std::string frames;
    for (int i = 0; i < batch; ++i) frames += one;

    double ours = 0, base = 0;
    int64_t n = 0;
    for (auto _ : state) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        pelk::refc_obj<daemon_impl::agent_connection> c(new daemon_impl::agent_connection("bench", fds[0], "bench"));
        pelk::refc_obj<counting_cb> cb(new counting_cb);
        c->add_run("1", cb);
        write_all(fds[1], frame_bytes(hello));
        std::thread handler([c] { c->serve(); });
        ours += elapsed_ns([&] {
            write_all(fds[1], frames);
            cb->wait(batch * chunk, false);
        });
        ::close(fds[1]);
        handler.join();

        // The same frames read and taken apart, without routing.
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        size_t got = 0;
        std::thread reader([&] {
            netbuf f;
            std::string s;
            while (got < batch * chunk && daemon_impl::read_frame(pair[0], f)) {
                for (int k = 0; k < 4; ++k) pelk::netbuf_pop_string(f, s);
                got += s.size();
            }
        });
        base += elapsed_ns([&] {
            write_all(pair[1], frames);
            reader.join();
        });
        ::close(pair[0]);
        ::close(pair[1]);
        n += batch;
    }
    state.counters["frames_per_s_ours"] = double(n) / (ours / 1e9);
    state.counters["frames_per_s_base"] = double(n) / (base / 1e9);
    state.counters["us_per_frame_ours"] = ours / double(n) / 1e3;
    state.counters["ratio_vs_plain_reader"] = ours / base;
}
BENCHMARK(BM_cout_routing)->Unit(benchmark::kMillisecond)->UseRealTime();

// A program writing 32 MiB in 8 KiB pieces, relayed by a real agent.
void BM_agent_relay(benchmark::State& state) {
    if (!std::getenv("REMOTE_PRIVATE_ETC") || ::geteuid() != 0) {
        state.SkipWithError("run as root under tests/support/private_etc.sh");
        return;
    }
    // The version probe asks the installed daemon.
    ::unlink("/opt/kavu_daemon/kavu_daemon");
    const int script = ::open("/opt/kavu_daemon/kavu_daemon", O_WRONLY | O_CREAT | O_EXCL, 0755);
    const std::string text = "#!/bin/sh\necho version=305441708\nexit 1\n";
    write_all(script, text);
    ::close(script);

    const std::string program = "/bin/dd";
    const std::vector<std::string> args{"if=/dev/zero", "bs=8192", "count=4096", "status=none"};
    const size_t total = 8192u * 4096u;
    double ours = 0, base = 0;
    for (auto _ : state) {
        daemon_impl::ipc_socks listener(true);
        pelk::refc_obj<daemon_impl::servant> agent = daemon_impl::make_servant("bench");
        std::thread agent_loop([agent] { agent->handle(); });
        const int fd = ::accept(listener.socket_fd(), nullptr, nullptr);
        pelk::refc_obj<daemon_impl::agent_connection> c(new daemon_impl::agent_connection("bench", fd, "bench"));
        std::thread handler([c] { c->serve(); });
        ours += elapsed_ns([&] {
            pelk::refc_obj<counting_cb> cb(new counting_cb);
            c->run_control(cb, {}, program, args);
            cb->wait(0, true);
            if (cb->bytes() != total) state.SkipWithError("short relay");
        });
        agent->stop();
        agent_loop.join();
        agent.reset();
        handler.join();

        base += elapsed_ns([&] {
            pelk::child_process child(program, {}, args, pelk::child_process::options{});
            child.close_stdin();
            std::string out;
            size_t seen = 0;
            while (child.read([](void* ctx, const char*, size_t len) { *static_cast<size_t*>(ctx) += len; }, &seen, 0)) {
            }
            int32_t code = 0;
            child.wait(60, &code);
            if (seen != total) state.SkipWithError("short read");
        });
    }
    ::unlink("/opt/kavu_daemon/kavu_daemon");
    state.counters["MiB_per_s_ours"] = double(total) * double(state.iterations()) / (1 << 20) / (ours / 1e9);
    state.counters["MiB_per_s_base"] = double(total) * double(state.iterations()) / (1 << 20) / (base / 1e9);
    state.counters["ratio_vs_direct_read"] = ours / base;
}
BENCHMARK(BM_agent_relay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// fork, the child's closing of every descriptor, _exit and the reap, with
// the descriptor limit at the argument: as the activation child closes
// now, against one close a number from the limit down, and a bare fork.
void BM_activation_child_closing(benchmark::State& state) {
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    const rlimit limit{static_cast<rlim_t>(state.range(0)), std::max<rlim_t>(old.rlim_max, state.range(0))};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    const int top = pelk::get_dtable_size();
    const auto fork_and_reap = [](auto child) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            child();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    double ours = 0, loop = 0, bare = 0;
    int64_t n = 0;
    for (auto _ : state) {
        ours += elapsed_ns([&] { fork_and_reap([top] { pelk::close_descriptors(nullptr, 0, top); }); });
        loop += elapsed_ns([&] {
            fork_and_reap([top] {
                for (int fd = top - 1; fd >= 0; --fd) ::close(fd);
            });
        });
        bare += elapsed_ns([&] { fork_and_reap([] {}); });
        ++n;
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    state.counters["ms_ours"] = ours / double(n) / 1e6;
    state.counters["ms_loop"] = loop / double(n) / 1e6;
    state.counters["ms_bare_fork"] = bare / double(n) / 1e6;
    state.counters["ratio_vs_loop"] = ours / loop;
    state.counters["ratio_vs_bare_fork"] = ours / bare;
}
BENCHMARK(BM_activation_child_closing)->Arg(1024)->Arg(19456)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
