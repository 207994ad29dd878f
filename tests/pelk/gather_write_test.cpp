#include "pelk/gather_write.h"
#include "pelk/netbuf.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Pieces of 0 to 6 bytes, more of them than one call may take.
std::vector<std::string> small_pieces() {
    std::vector<std::string> pieces;
    for (int i = 0; i < 3 * IOV_MAX; ++i)
        pieces.emplace_back(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    return pieces;
}

std::vector<iovec> vectors(std::vector<std::string>& pieces) {
    std::vector<iovec> io;
    for (auto& p : pieces) io.push_back({p.data(), p.size()});
    return io;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

} // namespace

// A file takes every piece in order, whether tried as a socket first or not.
TEST(gather_write, many_pieces_reach_a_file_in_order) {
    test_support::temp_dir dir;
    for (const bool maybe_socket : {false, true}) {
        auto pieces = small_pieces();
        auto io = vectors(pieces);
        const auto path = dir / ("out" + std::to_string(maybe_socket));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(pelk::write_pieces(fd, io.data(), io.size(), maybe_socket));
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        std::string written(joined(pieces).size() + 1, '\0');
        in.read(written.data(), static_cast<std::streamsize>(written.size()));
        written.resize(static_cast<size_t>(in.gcount()));
        EXPECT_EQ(written, joined(pieces)) << maybe_socket;
    }
}

// A socket whose buffer holds far less than the pieces takes them in short
// writes; the reader gets every byte in order. A closed peer fails the write.
TEST(gather_write, short_writes_go_on_where_they_stopped) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int small = 4096;
    (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) pieces.emplace_back(100000 + i * 37, static_cast<char>('A' + i % 26));
    auto io = vectors(pieces);
    std::string got;
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(sv[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(pelk::write_pieces(sv[0], io.data(), io.size(), true));
    ::shutdown(sv[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(got, joined(pieces));
    ::close(sv[1]);
    char byte = 'x';
    iovec one{&byte, 1};
    EXPECT_FALSE(pelk::write_pieces(sv[0], &one, 1, true));
    ::close(sv[0]);
}

// A netbuf of many chunks, empty ones among them, reaches a pipe whole and in
// order; empty data writes nothing and succeeds.
TEST(gather_write, a_netbufs_chunks_reach_a_pipe_in_order) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    netbuf data;
    std::string expected;
    for (const auto& piece : small_pieces()) {
        std::string copy = piece;
        data.append(netbuf(std::move(copy)));
        expected += piece;
    }
    std::string got;
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(pelk::write_netbuf_all(p[1], data));
    EXPECT_TRUE(pelk::write_netbuf_all(p[1], netbuf()));
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(got, expected);
}
