// Frames read ahead from a connection: every frame whole and in order,
// however the bytes come, against the frames as they were sent.

#include "KAVU_daemon/frame_reader.h"
#include "pelk/clock.h"
#include "pelk/netbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A connection: the test writes at one end, the reader reads the other.
class connection {
public:
    connection() {
        int fd[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        read_end_ = fd[0];
        write_end_ = fd[1];
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() {
        ::close(read_end_);
        end();
    }
    int read_end() const { return read_end_; }
    bool write(const char* data, size_t size) {
        while (size != 0) {
            const ssize_t n = ::write(write_end_, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
    // The reader sees the end of the stream.
    void end() {
        if (write_end_ >= 0) ::close(std::exchange(write_end_, -1));
    }

private:
    int read_end_ = -1;
    int write_end_ = -1;
};

std::string framed(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A wait as the service's: the first try reads at once, later ones poll
// until the deadline. Each wait that polls notes what the reader held then.
struct polling_wait {
    explicit polling_wait(int read_end) : fd(read_end) {}

    int fd;
    const daemon_impl::frame_reader* reader = nullptr;
    size_t frames = 0;  // whole frames read so far
    std::vector<std::pair<size_t, size_t>> held;  // (frames, held) at each wait that polls

    static bool wait(void* self, int64_t deadline_ms, bool idle) {
        auto& w = *static_cast<polling_wait*>(self);
        if (!idle && (deadline_ms < 0 || pelk::tick_ms() < deadline_ms)) return true;
        w.held.emplace_back(w.frames, w.reader->held());
        for (;;) {
            const int64_t left = deadline_ms < 0 ? 60000 : std::min<int64_t>(deadline_ms - pelk::tick_ms(), 60000);
            if (left <= 0) return false;
            pollfd p{w.fd, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
};

TEST(frame_reader, FramesInAnyPiecesComeWholeAndInOrder) {
    constexpr unsigned seed = 71071;
    std::mt19937 random(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Sizes around the read-ahead's 16 KiB and far beyond it.
    const size_t edges[] = {0, 1, 16379, 16380, 16383, 16384, 16385, 32768, 65536};
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        size_t size;
        switch (pick(6)) {
        case 0: size = edges[pick(std::size(edges))]; break;
        case 1: size = pick(300000); break;
        case 2: size = pick(40000); break;
        default: size = pick(120); break;
        }
        std::string body(size, '\0');
        for (char& c : body) c = static_cast<char>(random());
        sent.push_back(std::move(body));
    }
    std::string stream;
    for (const auto& body : sent) stream += framed(body);

    // Blocking reads with the usual quiet time, then with room given back at
    // nearly every pause of the writer's, blocking and waiting as the service.
    struct mode {
        bool waits;
        int quiet_ms;
    };
    for (const mode m : {mode{false, pelk::ipc_frame_quiet_ms}, mode{false, 1}, mode{true, 1}}) {
        connection c;
        std::thread writer([&, pieces = std::mt19937(seed + 1)]() mutable {
            for (size_t at = 0; at < stream.size();) {
                const size_t n = std::min<size_t>(stream.size() - at, 1 + pieces() % (pieces() % 4 == 0 ? 200000 : 64));
                if (!c.write(stream.data() + at, n)) break;
                at += n;
                if (pieces() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pieces() % 2000));
            }
            c.end();
        });
        polling_wait w(c.read_end());
        daemon_impl::frame_reader reader(c.read_end(), m.waits ? &polling_wait::wait : nullptr, &w, m.quiet_ms);
        w.reader = &reader;
        std::string got;
        for (size_t i = 0; i < sent.size(); ++i) {
            const bool whole = pick(2) ? reader.next(got) : reader.next_until(pelk::tick_ms() + 60000, got);
            ASSERT_TRUE(whole) << "frame " << i << " seed " << seed << " quiet " << m.quiet_ms;
            ASSERT_EQ(got.size(), sent[i].size()) << "frame " << i << " seed " << seed << " quiet " << m.quiet_ms;
            ASSERT_TRUE(got == sent[i]) << "frame " << i << " seed " << seed << " quiet " << m.quiet_ms;
        }
        EXPECT_FALSE(reader.next(got));
        writer.join();
    }
}

TEST(frame_reader, EndsAtAShortStreamAnOversizedLengthOrTheDeadline) {
    struct row {
        const char* name;
        std::string bytes;
        bool until;
    } rows[] = {
        {"end inside the length", std::string("\x05\x00", 2), false},
        {"end inside the body", framed("whole") + std::string("\x09\x00\x00\x00part", 8), false},
        {"length above 1 MiB", std::string("\x01\x00\x10\x00", 4) + "x", false},
        {"deadline inside the body", framed("whole") + std::string("\x09\x00\x00\x00part", 8), true},
    };
    for (const row& r : rows) {
        connection c;
        ASSERT_TRUE(c.write(r.bytes));
        // The trickling peer keeps its end open.
        if (!r.until) c.end();
        daemon_impl::frame_reader reader(c.read_end());
        std::string got;
        const auto read = [&] { return r.until ? reader.next_until(pelk::tick_ms() + 200, got) : reader.next(got); };
        if (r.bytes.starts_with(framed("whole"))) {
            ASSERT_TRUE(read()) << r.name;
            EXPECT_EQ(got, "whole") << r.name;
        }
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(read()) << r.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << r.name;
    }
}

// An agent that builds each frame before it writes it, or paces its frames,
// after large frames: the room stays through the pauses, so no frame pays
// for it again.
TEST(frame_reader, PacedFramesAfterLargeOnesKeepTheRoom) {
    struct row {
        size_t size;
        int pause_ms;
    } rows[] = {{128 * 1024, 1}, {128 * 1024, 5}, {256 * 1024, 1}, {256 * 1024, 5}, {512 * 1024, 1}, {512 * 1024, 5}};
    constexpr int large = 4;
    constexpr int paced = 40;
    for (const row& r : rows) {
        const std::string first = framed(std::string(pelk::ipc_frame_limit, 'l'));
        const std::string next = framed(std::string(r.size, 'p'));
        connection c;
        std::thread writer([&] {
            for (int i = 0; i < large; ++i)
                if (!c.write(first)) return;
            for (int i = 0; i < paced; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
                if (!c.write(next)) return;
            }
        });
        polling_wait w(c.read_end());
        // A quiet time no pause here comes near, however busy the machine.
        daemon_impl::frame_reader reader(c.read_end(), &polling_wait::wait, &w, 60000);
        w.reader = &reader;
        netbuf got;
        for (int i = 0; i < large + paced; ++i) {
            ASSERT_TRUE(reader.next(got)) << r.size << " frame " << i;
            ASSERT_EQ(got.size(), static_cast<int32_t>(i < large ? pelk::ipc_frame_limit : r.size)) << i;
            w.frames = static_cast<size_t>(i) + 1;
        }
        writer.join();
        size_t pauses = 0;
        size_t shrunk = 0;  // pauses without room for the next frame
        for (const auto& [frames, room] : w.held) {
            if (frames < large) continue;
            ++pauses;
            shrunk += room < r.size;
        }
        EXPECT_EQ(shrunk, 0u) << r.size << " bytes, " << r.pause_ms << " ms apart, " << pauses << " pauses seen";
    }
}

// A peer that goes quiet after large frames, 2 bytes into a next length, or
// inside a body: the reader gives the room back while it waits, with no
// byte more coming, down to what small frames need or what the bytes that
// came take (one and a half times them).
TEST(frame_reader, AQuietPeersRoomGoesBackWhileTheReaderWaits) {
    constexpr int quiet_ms = 100;
    const std::string large = framed(std::string(pelk::ipc_frame_limit, 'l'));
    std::string announced(4, '\0');
    const uint32_t limit = pelk::ipc_frame_limit;
    std::memcpy(announced.data(), &limit, 4);
    struct row {
        const char* name;
        std::string tail;
        size_t bound;
    } rows[] = {
        {"after whole frames", "", pelk::ipc_frame_buffer::kept},
        {"2 bytes into a length", std::string("\x10\x00", 2), pelk::ipc_frame_buffer::kept},
        {"inside a body", announced + std::string(100 * 1024, 'b'), 150 * 1024},
    };
    for (const bool waits : {true, false}) {
        for (const row& r : rows) {
            connection c;
            std::thread writer([&] {
                for (int i = 0; i < 3; ++i)
                    if (!c.write(large)) return;
                c.write(r.tail);
            });
            polling_wait w(c.read_end());
            daemon_impl::frame_reader reader(c.read_end(), waits ? &polling_wait::wait : nullptr, &w, quiet_ms);
            w.reader = &reader;
            netbuf got;
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.next(got)) << r.name << " frame " << i;
            got.clear();
            w.held.clear();
            // The peer keeps its end open and sends nothing more.
            EXPECT_FALSE(reader.next_until(pelk::tick_ms() + 10 * quiet_ms, got)) << r.name;
            writer.join();
            EXPECT_LE(reader.held(), r.bound) << r.name << (waits ? ", waiting" : ", blocking");
            if (waits) {
                // Given back during the wait, not at its end.
                const bool during = std::any_of(w.held.begin(), w.held.end(),
                                                [&](const auto& seen) { return seen.second <= r.bound; });
                EXPECT_TRUE(during) << r.name;
            }
        }
    }
}

} // namespace
