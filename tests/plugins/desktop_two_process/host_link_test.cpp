// The framing between the test and its host processes: a broken or silent
// peer ends a read with nothing instead of a wrong message or a hang.

#include "tests/support/host_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

using test_support::host_link::message;
using test_support::host_link::read_message;

struct socket_pair {
    // Each pair holds two connected stream ends: the tests write on fds[0] and read on fds[1].
    socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~socket_pair() {
        // Ends already closed by close_writer hold -1 and are skipped, so no descriptor is closed
        // twice.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Closing the writing end lets the reader see end of stream, so a cut frame ends the read
    // instead of leaving it waiting.
    void close_writer() {
        ::close(fds[0]);
        fds[0] = -1;
    }
    int fds[2] = {-1, -1};
};

// The four bytes of v as they lie in memory, in the machine's own byte order, used to build
// length, count and part-length fields by hand.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(host_link, messages_cross_whole_including_empty_and_binary_parts) {
    socket_pair s;
    const message m{"frame", "", std::string("\0\xff\x01", 3), std::string(300000, 'x')};
    // The writer gets its own thread because a frame this large may not fit in the socket's
    // buffer, and sending it could block until this side reads.
    std::thread writer([&] { EXPECT_TRUE(test_support::host_link::send_message(s.fds[0], m)); });
    const auto got = read_message(s.fds[1]);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, m);
}

TEST(host_link, malformed_frames_give_nothing) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"length below the count field", u32(3) + "abc"},
        {"length beyond the limit", u32(test_support::host_link::max_frame + 1)},
        {"a part longer than the frame", u32(12) + u32(1) + u32(5) + "abcd"},
        {"more parts than the frame holds", u32(8) + u32(2) + u32(0)},
        {"bytes after the last part", u32(10) + u32(1) + u32(1) + "ab"},
        {"the stream ends inside the frame", u32(20) + u32(1)},
        {"the stream ends inside the length", std::string("\x08\x00", 2)},
    };
    // Each case goes through both read_message and a frame_reader so that both refuse it. For
    // example, in "a part longer than the frame", length 12 covers the count, the part length 5
    // and four bytes, so the part's fifth byte would lie past the frame.
    for (const auto& c : cases) {
        socket_pair s;
        ASSERT_TRUE(test_support::host_link::write_all(s.fds[0], c.bytes.data(), c.bytes.size())) << c.what;
        s.close_writer();
        EXPECT_FALSE(read_message(s.fds[1])) << c.what;
        socket_pair buffered;
        ASSERT_TRUE(test_support::host_link::write_all(buffered.fds[0], c.bytes.data(), c.bytes.size()));
        buffered.close_writer();
        EXPECT_FALSE(test_support::host_link::frame_reader(buffered.fds[1]).next()) << c.what;
    }
}

// The link's bulk path: parts gathered from pieces, read back through the
// buffered reader in order, frames larger than its buffer among them.
TEST(host_link, gathered_frames_read_back_in_order) {
    socket_pair s;
    const std::string big(3 << 20, 'b'), small = "abc", binary("\0\xff", 2);
    using pieces = std::vector<std::pair<const char*, size_t>>;
    // A frame is a list of parts, and each part is a list of (pointer, size) pieces joined on the
    // wire. The first frame's second part reads back as "abc" plus the two binary bytes, and its
    // empty piece adds nothing.
    const std::vector<std::vector<pieces>> frames{
        {{{"d", 1}}, {{small.data(), 3}, {binary.data(), 2}, {small.data(), 0}}},
        {{{"f", 1}}, {{big.data(), big.size()}}},
        {{}, {{small.data(), 1}}},
    };
    const std::vector<message> expected{
        {"d", small + binary}, {"f", big}, {"", "a"}, {"last", ""}};
    std::thread writer([&] {
        for (const auto& f : frames) EXPECT_TRUE(test_support::host_link::send_pieces(s.fds[0], f));
        EXPECT_TRUE(test_support::host_link::send_message(s.fds[0], {"last", ""}));
        s.close_writer();
    });
    test_support::host_link::frame_reader reader(s.fds[1]);
    for (const auto& m : expected) {
        const auto got = reader.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, m);
    }
    // Once the writer has closed its end, the next read gives nothing.
    EXPECT_FALSE(reader.next());
    writer.join();
}

TEST(host_link, a_silent_peer_ends_the_read_at_the_deadline) {
    socket_pair s;
    // Length 12 promises eight bytes after the count, and they never come.
    const std::string half = u32(12) + u32(1);  // the rest never comes
    ASSERT_TRUE(test_support::host_link::write_all(s.fds[0], half.data(), half.size()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_message(s.fds[1], start + std::chrono::milliseconds(200)));
    // The 5-second bound only shows that the read returned rather than hung.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
