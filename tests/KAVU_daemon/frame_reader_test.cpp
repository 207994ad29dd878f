// Frames read ahead from a connection: every frame whole and in order,
// however the bytes come, against the frames as they were sent.

#include "KAVU_daemon/frame_reader.h"
#include "pelk/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
    daemon_impl::frame_reader reader(c.read_end());
    std::string got;
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool whole = pick(2) ? reader.next(got) : reader.next_until(pelk::tick_ms() + 60000, got);
        ASSERT_TRUE(whole) << "frame " << i << " seed " << seed;
        ASSERT_EQ(got.size(), sent[i].size()) << "frame " << i << " seed " << seed;
        ASSERT_TRUE(got == sent[i]) << "frame " << i << " seed " << seed;
    }
    EXPECT_FALSE(reader.next(got));
    writer.join();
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

TEST(frame_reader, TheRoomOfALargeFrameGoesBackWhenThePeerIsQuiet) {
    connection c;
    const std::string large(pelk::ipc_frame_limit, 'l');
    std::thread writer([&] { c.write(framed(large)); });
    daemon_impl::frame_reader reader(c.read_end());
    std::string got;
    ASSERT_TRUE(reader.next(got));
    writer.join();
    EXPECT_TRUE(got == large);
    EXPECT_GE(reader.held(), large.size());
    // Nothing more comes: the reader waits with no more than small frames need.
    EXPECT_FALSE(reader.next_until(pelk::tick_ms() + 100, got));
    EXPECT_LE(reader.held(), pelk::ipc_frame_buffer::kept);
}

} // namespace
