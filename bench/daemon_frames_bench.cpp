// CPU per MiB of the service's connection handler reading an agent's "cout"
// events in frames of 16 KiB to 1 MiB and routing them, against the plain
// reader alone (the whole length reserved at once, a new string a frame) on
// the same frames, in the same run: frames back to back, and frames an
// agent paces or builds one by one after it has sent frames of 1 MiB. The
// installed daemon's path is fixed: run as root inside
// tests/support/private_etc.sh.

#include "KAVU_daemon/agent_service.h"
#include "pelk/packet.h"
#include "bench/frame_bytes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class counting_cb final : public daemon_impl::os_proc_cb {
public:
    void output(const std::string& text) override { add(text.size(), false); }
    void stopped(int32_t) override { add(0, true); }
    void error(const char*) override { add(0, true); }
    void started(uint64_t) override {}

    bool wait(size_t want) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return bytes_ >= want || ended_; });
        return bytes_ >= want;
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

bool read_exact(int fd, char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 1) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool plain_read_frame(int fd, std::string& out) {
    uint32_t length;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length) || length > 1048576) return false;
    out.resize(length);
    return read_exact(fd, out.data(), length);
}

double cpu_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// An installed daemon that answers the version probe.
bool install_daemon() {
    if (!std::getenv("REMOTE_PRIVATE_ETC") || ::geteuid() != 0) return false;
    ::unlink("/opt/kavu_daemon/kavu_daemon");
    const int script = ::open("/opt/kavu_daemon/kavu_daemon", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (script < 0) return false;
    write_all(script, "#!/bin/sh\necho version=305441708\nexit 1\n");
    ::close(script);
    return true;
}

netbuf cout_event(size_t size) {
    netbuf event;
    // Room for the fields: the frame is size bytes.
    pelk::netbuf_push_string(event, std::string(size - 32, 'o'));
    daemon_impl::msg::cb(event, "cout", "1");
    return event;
}

// The service's handler of one agent's connection, greeted, on a thread
// of its own, with run "1" counting what it is told.
struct served_connection {
    int fds[2];
    pelk::refc_obj<daemon_impl::agent_connection> connection;
    pelk::refc_obj<counting_cb> cb{new counting_cb};
    std::thread handler;
    clockid_t clock{};

    served_connection() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        connection = pelk::refc_obj<daemon_impl::agent_connection>(new daemon_impl::agent_connection("bench", fds[0], "bench"));
        connection->add_run("1", cb);
        netbuf hello;
        daemon_impl::msg::hello(hello, "bench");
        write_all(fds[1], frame_bytes(hello));
        handler = std::thread([c = connection] { c->serve(); });
        ::pthread_getcpuclockid(handler.native_handle(), &clock);
    }
    ~served_connection() {
        ::close(fds[1]);
        handler.join();
    }
    served_connection(const served_connection&) = delete;
    served_connection& operator=(const served_connection&) = delete;
    int agent_end() const { return fds[1]; }
};

void BM_service_frames(benchmark::State& state) {
    if (!install_daemon()) {
        state.SkipWithError("run as root under tests/support/private_etc.sh");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const int count = static_cast<int>(std::max<size_t>(16, (32u << 20) / size));
    const std::string one = frame_bytes(cout_event(size));
    const size_t text = size - 32;

    double service = 0, plain = 0;
    size_t frame_size = one.size() - 4;
    for (auto _ : state) {
        {
            served_connection s;
            // The greeting and a first event before the count.
            write_all(s.agent_end(), one);
            if (!s.cb->wait(text)) state.SkipWithError("not routed");
            const double start = cpu_ns(s.clock);
            std::thread writer([&] {
                for (int i = 0; i < count; ++i) write_all(s.agent_end(), one);
            });
            if (!s.cb->wait(text * (count + 1))) state.SkipWithError("short routing");
            service += cpu_ns(s.clock) - start;
            writer.join();
        }

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        std::thread plain_writer([&] {
            for (int i = 0; i < count; ++i) write_all(pair[1], one);
        });
        const double plain_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < count; ++i) {
            std::string frame;
            if (!plain_read_frame(pair[0], frame)) std::abort();
        }
        plain += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - plain_start;
        plain_writer.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }
    ::unlink("/opt/kavu_daemon/kavu_daemon");
    const double mib = double(frame_size) * count * double(state.iterations()) / (1 << 20);
    state.counters["ms_per_MiB_service"] = service / 1e6 / mib;
    state.counters["ms_per_MiB_plain_reader"] = plain / 1e6 / mib;
    state.counters["ratio_vs_plain_reader"] = service / plain;
}
BENCHMARK(BM_service_frames)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// How an agent sends its frames after a first few of 1 MiB.
enum pacing : int64_t {
    back_to_back = 0,
    builds_each = -1,  // makes each frame's packet anew before writing it
    // > 0: a pause of that many microseconds before each frame
};

// Writes count frames of one as the pacing says.
void write_paced(int fd, const std::string& one, size_t size, int count, int64_t how) {
    for (int i = 0; i < count; ++i) {
        if (how > 0) std::this_thread::sleep_for(std::chrono::microseconds(how));
        if (how == builds_each) {
            netbuf event = cout_event(size);
            daemon_impl::write_frame(fd, event);
        } else {
            write_all(fd, one);
        }
    }
}

void BM_service_paced_frames(benchmark::State& state) {
    if (!install_daemon()) {
        state.SkipWithError("run as root under tests/support/private_etc.sh");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const int64_t how = state.range(1);
    const int count = static_cast<int>(state.range(2));
    constexpr int large = 8;
    const std::string first = frame_bytes(cout_event(1 << 20));
    const std::string one = frame_bytes(cout_event(size));
    const size_t first_text = (1 << 20) - 32;
    const size_t text = size - 32;

    double service = 0, plain = 0;
    for (auto _ : state) {
        {
            served_connection s;
            for (int i = 0; i < large; ++i) write_all(s.agent_end(), first);
            if (!s.cb->wait(first_text * large)) state.SkipWithError("not routed");
            const double start = cpu_ns(s.clock);
            std::thread writer([&] { write_paced(s.agent_end(), one, size, count, how); });
            if (!s.cb->wait(first_text * large + text * count)) state.SkipWithError("short routing");
            service += cpu_ns(s.clock) - start;
            writer.join();
        }

        // The plain reader on the same frames, paced alike.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        std::thread plain_writer([&] {
            for (int i = 0; i < large; ++i) write_all(pair[1], first);
            write_paced(pair[1], one, size, count, how);
        });
        std::string frame;
        for (int i = 0; i < large; ++i)
            if (!plain_read_frame(pair[0], frame)) std::abort();
        const double plain_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < count; ++i) {
            std::string fresh;
            if (!plain_read_frame(pair[0], fresh)) std::abort();
        }
        plain += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - plain_start;
        plain_writer.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }
    ::unlink("/opt/kavu_daemon/kavu_daemon");
    const double mib = double(one.size() - 4) * count * double(state.iterations()) / (1 << 20);
    state.counters["ms_per_MiB_service"] = service / 1e6 / mib;
    state.counters["ms_per_MiB_plain_reader"] = plain / 1e6 / mib;
    state.counters["ratio_vs_plain_reader"] = service / plain;
}
// size, pacing (pause in us; 0 back to back; -1 builds each), frames.
BENCHMARK(BM_service_paced_frames)
    ->Args({128 << 10, 5000, 200})
    ->Args({128 << 10, 1000, 400})
    ->Args({256 << 10, 5000, 200})
    ->Args({256 << 10, 1000, 400})
    ->Args({512 << 10, 5000, 200})
    ->Args({512 << 10, 1000, 200})
    ->Args({256 << 10, builds_each, 200})
    ->Args({1 << 20, builds_each, 64})
    ->Args({1 << 20, back_to_back, 64})
    ->Args({1 << 20, 20000, 50})
    ->Args({1 << 10, back_to_back, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
