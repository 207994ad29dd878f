// CPU per MiB of reading IPC frames of 16 KiB to 1 MiB from a socket, in the
// reading thread: the reader with the buffer its connection keeps, against
// copies of the readers it replaced, in the same run: the plain one (the
// whole length reserved at once and zero-filled, into a new string a frame,
// as the service used it) and the one that grew a string as the bytes came;
// and the string form against the latter.

#include "pelk/ipc_frame.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

ssize_t read_fd(void* context, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(*static_cast<int*>(context), buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool read_exact(int fd, char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = read_fd(&fd, buffer + done, size - done);
        if (n < 1) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool plain_read_frame(int fd, std::string& out) {
    uint32_t length;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length) || length > pelk::ipc_frame_limit) return false;
    out.resize(length);
    return read_exact(fd, out.data(), length);
}

bool growing_read_frame(int fd, std::string& out) {
    uint32_t length;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length) || length > pelk::ipc_frame_limit) return false;
    out.clear();
    size_t done = 0;
    while (done < length) {
        if (out.size() == done) out.resize(std::min<size_t>(length, std::max<size_t>(16 * 1024, 2 * done)));
        if (!read_exact(fd, out.data() + done, out.size() - done)) return false;
        done = out.size();
    }
    return true;
}

double thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// The reading thread's CPU time for count frames of size bytes, written by
// a thread of their own.
template <typename Read>
double reading_cpu_ns(size_t size, int count, Read&& read) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::thread writer([&] {
        std::string frame(4 + size, 'f');
        const auto n = static_cast<uint32_t>(size);
        std::memcpy(frame.data(), &n, 4);
        for (int i = 0; i < count; ++i)
            for (size_t at = 0; at < frame.size();) {
                const ssize_t w = ::write(fds[1], frame.data() + at, frame.size() - at);
                if (w <= 0) return;
                at += static_cast<size_t>(w);
            }
    });
    const double start = thread_cpu_ns();
    for (int i = 0; i < count; ++i)
        if (!read(fds[0])) std::abort();
    const double used = thread_cpu_ns() - start;
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return used;
}

void BM_frame_reading(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const int count = static_cast<int>(std::max<size_t>(16, (32u << 20) / size));
    double ours = 0, plain = 0, growing = 0, one_shot = 0;
    for (auto _ : state) {
        pelk::ipc_frame_buffer kept;
        ours += reading_cpu_ns(size, count, [&](int fd) { return pelk::read_ipc_frame(&read_fd, &fd, kept); });
        plain += reading_cpu_ns(size, count, [](int fd) {
            std::string out;
            return plain_read_frame(fd, out);
        });
        growing += reading_cpu_ns(size, count, [](int fd) {
            std::string out;
            return growing_read_frame(fd, out);
        });
        // One frame a connection, as the command endpoint reads.
        one_shot += reading_cpu_ns(size, count, [](int fd) {
            std::string out;
            return pelk::read_ipc_frame(fd, out);
        });
    }
    const double mib = double(size) * count * double(state.iterations()) / (1 << 20);
    state.counters["ms_per_MiB_ours"] = ours / 1e6 / mib;
    state.counters["ms_per_MiB_plain"] = plain / 1e6 / mib;
    state.counters["ms_per_MiB_growing"] = growing / 1e6 / mib;
    state.counters["ms_per_MiB_string"] = one_shot / 1e6 / mib;
    state.counters["ratio_vs_plain"] = ours / plain;
    state.counters["ratio_string_vs_plain"] = one_shot / plain;
    state.counters["ratio_growing_vs_plain"] = growing / plain;
}
BENCHMARK(BM_frame_reading)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The string form, one frame a connection as the command endpoint reads,
// against the reader that grew a string as the bytes came, alternating.
void BM_frame_string(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const int count = static_cast<int>(std::max<size_t>(16, (32u << 20) / size));
    const auto string_form = [](int fd) {
        std::string out;
        return pelk::read_ipc_frame(fd, out);
    };
    const auto growing_string = [](int fd) {
        std::string out;
        return growing_read_frame(fd, out);
    };
    double ours = 0, growing = 0;
    bool ours_first = true;
    for (auto _ : state) {
        for (int pair = 0; pair < 2; ++pair, ours_first = !ours_first) {
            if (ours_first) ours += reading_cpu_ns(size, count, string_form);
            growing += reading_cpu_ns(size, count, growing_string);
            if (!ours_first) ours += reading_cpu_ns(size, count, string_form);
        }
    }
    const double frames = double(count) * 2 * double(state.iterations());
    state.counters["us_per_frame_string"] = ours / 1e3 / frames;
    state.counters["us_per_frame_growing"] = growing / 1e3 / frames;
    state.counters["ratio_string_vs_growing"] = ours / growing;
}
BENCHMARK(BM_frame_string)->Arg(16 << 10)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
