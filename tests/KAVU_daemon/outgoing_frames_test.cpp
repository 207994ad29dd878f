// The queue of frames to an agent that reads slower than they come: what
// goes in comes out whole and in order, and what waits is bounded.

#include "KAVU_daemon/outgoing_frames.h"
#include "pelk/ipc_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using daemon_impl::outgoing_frames;
using result = outgoing_frames::result;

struct socket_pair {
    int writer = -1;
    int reader = -1;
    explicit socket_pair(int send_buffer = 4096) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        writer = fds[0];
        reader = fds[1];
        if (send_buffer > 0) ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~socket_pair() {
        ::close(writer);
        ::close(reader);
    }
    // Up to max bytes that have come, appended to into.
    void read_some(std::string& into, size_t max) {
        std::string chunk(max, '\0');
        const ssize_t n = ::recv(reader, chunk.data(), max, MSG_DONTWAIT);
        if (n > 0) into.append(chunk.data(), static_cast<size_t>(n));
    }
};

// The frames a byte stream holds, and what is left of an incomplete one.
std::vector<std::string> frames_of(const std::string& stream, size_t* rest = nullptr) {
    std::vector<std::string> out;
    size_t at = 0;
    while (stream.size() - at >= 4) {
        uint32_t length = 0;
        std::memcpy(&length, stream.data() + at, 4);
        if (stream.size() - at - 4 < length) break;
        out.push_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    if (rest) *rest = stream.size() - at;
    return out;
}

std::string frame_text(std::mt19937& random, size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
}

// Frames of random sizes, small to the largest, pushed while the peer reads
// random amounts at random times, some taken back by their tags: each
// accepted frame arrives whole and in order, each refused or withdrawn one
// not at all, a frame is withdrawn exactly when none of it has gone out,
// and what waits stays in its bounds.
TEST(OutgoingFrames, WhatIsAcceptedArrivesWholeAndInOrder) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // A small socket buffer splits frames often; the system's takes many at once.
        socket_pair s(seed % 2 ? 4096 : 0);
        ASSERT_GE(s.writer, 0);
        constexpr size_t limit = 2 * 1024 * 1024;
        std::atomic<size_t> all{0};
        outgoing_frames q(limit, all, 64 * 1024 * 1024);
        struct sent_frame {
            std::string data, tag;
            bool withdrawn = false;
        };
        std::vector<sent_frame> accepted;
        std::string received;
        size_t refused = 0, withdrawn = 0, urgent_held = 0;
        // Where frame i starts in the stream of the frames not withdrawn.
        const auto offset_of = [&](size_t i) {
            size_t at = 0;
            for (size_t j = 0; j < i; ++j)
                if (!accepted[j].withdrawn) at += 4 + accepted[j].data.size();
            return at;
        };
        for (int step = 0; step < 400; ++step) {
            switch (random() % 10) {
            case 0:
            case 1:
            case 2: {
                const size_t sizes[] = {0, 1, 100, 4096, 65536, 300 * 1024, pelk::ipc_frame_limit};
                const size_t size = random() % 3 == 0 ? sizes[random() % 7] : random() % 20000;
                const bool urgent = random() % 8 == 0;
                std::string data = frame_text(random, size);
                const std::string tag = urgent ? "" : std::to_string(step);
                const result r = q.send(s.writer, data, urgent, tag);
                ASSERT_NE(r, result::failed);
                if (r == result::sent) accepted.push_back({std::move(data), tag});
                if (r == result::refused) ++refused;
                if (r == result::sent && urgent) urgent_held += size + 4 + outgoing_frames::frame_overhead;
                break;
            }
            case 5: {
                if (accepted.empty()) break;
                const size_t i = accepted.size() - 1 - random() % std::min<size_t>(accepted.size(), 8);
                sent_frame& f = accepted[i];
                // What has gone into the socket: read, or waiting to be.
                int unread = 0;
                ASSERT_EQ(::ioctl(s.reader, FIONREAD, &unread), 0);
                const size_t gone_out = received.size() + static_cast<size_t>(unread);
                const bool expected = !f.tag.empty() && !f.withdrawn && gone_out <= offset_of(i);
                ASSERT_EQ(q.withdraw(f.tag), expected) << "frame " << i << " step " << step;
                f.withdrawn = f.withdrawn || expected;
                withdrawn += expected;
                break;
            }
            case 3:
            case 4:
                ASSERT_GE(q.flush(s.writer), 0);
                break;
            default:
                s.read_some(received, 1 + random() % 300000);
            }
            EXPECT_LE(q.held(), limit + urgent_held);
            EXPECT_EQ(all.load(), q.held());
        }
        // The peer reads the rest.
        while (!q.empty()) {
            ASSERT_GE(q.flush(s.writer), 0);
            s.read_some(received, 1 << 20);
        }
        for (size_t before = SIZE_MAX; before != received.size();) {
            before = received.size();
            s.read_some(received, 1 << 20);
        }
        size_t rest = 0;
        const std::vector<std::string> got = frames_of(received, &rest);
        EXPECT_EQ(rest, 0u);
        std::vector<std::string> expected;
        for (const sent_frame& f : accepted)
            if (!f.withdrawn) expected.push_back(f.data);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "frame " << i;
        if (seed % 2) {
            EXPECT_GT(refused, 0u);
            EXPECT_GT(withdrawn, 0u);
        }
        EXPECT_EQ(all.load(), 0u);
    }
}

// A peer that reads nothing: frames wait up to the bound; past it the new
// frame alone is refused and nothing of it goes out, a smaller one that
// fits and a control still pass; the bound shared by all queues holds
// across them, and what a cleared queue held is given back.
TEST(OutgoingFrames, WaitingFramesStayWithinTheirBounds) {
    socket_pair a, b;
    ASSERT_GE(a.writer, 0);
    ASSERT_GE(b.writer, 0);
    constexpr size_t limit = 1024 * 1024;
    std::atomic<size_t> all{0};
    auto q = std::make_unique<outgoing_frames>(limit, all, limit + limit / 2);
    outgoing_frames other(limit, all, limit + limit / 2);
    const std::string big(300 * 1024, 'b');
    size_t sent = 0;
    while (q->send(a.writer, big) == result::sent) ++sent;
    // The socket took some, the queue the rest, up to its bound.
    EXPECT_GE(sent, 3u);
    EXPECT_LE(q->held(), limit);
    EXPECT_GT(q->held() + big.size() + 4 + outgoing_frames::frame_overhead, limit);
    const std::string small(1000, 's');
    EXPECT_EQ(q->send(a.writer, small), result::sent);
    EXPECT_EQ(q->send(a.writer, big), result::refused);
    while (q->send(a.writer, small) == result::sent) {
    }
    EXPECT_LE(q->held(), limit);
    const std::string control(2000, 'c');
    EXPECT_EQ(q->send(a.writer, control, true), result::sent);
    EXPECT_GT(q->held(), limit);
    // The other queue has only what is left of the shared bound.
    size_t other_sent = 0;
    while (other.send(b.writer, big) == result::sent) ++other_sent;
    EXPECT_LE(all.load(), limit + limit / 2 + control.size() + 4 + outgoing_frames::frame_overhead);
    EXPECT_LT(other.held(), limit / 2 + big.size());
    q.reset();
    EXPECT_EQ(all.load(), other.held());
    EXPECT_EQ(other.send(b.writer, big), result::sent);

    // Everything a's peer got is whole frames, in order, then nothing.
    std::string received;
    for (size_t before = SIZE_MAX; before != received.size();) {
        before = received.size();
        a.read_some(received, 1 << 20);
    }
    size_t rest = 0;
    const auto got = frames_of(received, &rest);
    for (const auto& f : got) EXPECT_TRUE(f == big) << f.size();
    EXPECT_LT(got.size(), sent);
}

TEST(OutgoingFrames, AFrameAboveTheLimitOrOnABrokenSocketFails) {
    socket_pair s;
    std::atomic<size_t> all{0};
    outgoing_frames q(4 * 1024 * 1024, all, 64 * 1024 * 1024);
    EXPECT_EQ(q.send(s.writer, std::string(pelk::ipc_frame_limit + 1, 'x')), result::failed);
    ::shutdown(s.reader, SHUT_RD);
    ::close(s.reader);
    s.reader = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(q.send(s.writer, "x"), result::failed);
    EXPECT_EQ(all.load(), 0u);
}

} // namespace
