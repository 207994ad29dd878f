// The service's command endpoint: a thread per connection, caps per uid and
// overall, and one deadline for the whole request.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/command_endpoint.h"
#include "pelk/clock.h"
#include "pelk/ipc_frame.h"
#include "tests/support/forked.h"
#include "tests/support/private_etc.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t nobody = 65534;

int connect_endpoint() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the service ended the connection within ms.
bool closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_ETC(); }
    void TearDown() override { daemon_impl::detail::set_command_limits(16, 4, 30000); }
    daemon_test::fake_service service;
};

TEST_F(Endpoint, PerUidCapLeavesOtherUsersServed) {
    daemon_test::test_endpoint endpoint(&service);
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(connect_endpoint());
    for (int fd : silent) EXPECT_FALSE(closed_within(fd, 50));
    const int fifth = connect_endpoint();
    EXPECT_TRUE(closed_within(fifth, 5000));
    ::close(fifth);

    // Another user is served meanwhile, on a thread of its own.
    const int status = test_support::run_forked([] {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 3;
        return daemon_client::get_ifc()->check("pkg") ? 0 : 1;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;

    for (int fd : silent) ::close(fd);
    // The slots come back once those connections end.
    const int64_t begin = pelk::tick_ms();
    bool served = false;
    while (!served && pelk::tick_ms() - begin < 5000) {
        try {
            served = daemon_client::get_ifc()->check("pkg");
        } catch (const pelk::exception&) {
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(Endpoint, OverallCap) {
    daemon_impl::detail::set_command_limits(2, 4, 30000);
    daemon_test::test_endpoint endpoint(&service);
    const int a = connect_endpoint(), b = connect_endpoint();
    EXPECT_FALSE(closed_within(a, 50));
    const int c = connect_endpoint();
    EXPECT_TRUE(closed_within(c, 5000));
    EXPECT_FALSE(closed_within(b, 50));
    for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(Endpoint, TricklingRequestMeetsTheDeadline) {
    daemon_impl::detail::set_command_limits(16, 4, 400);
    daemon_test::test_endpoint endpoint(&service);
    const int fd = connect_endpoint();
    const uint32_t length = 40;
    ASSERT_EQ(::send(fd, &length, 4, MSG_NOSIGNAL), 4);
    const int64_t begin = pelk::tick_ms();
    bool closed = false;
    // One byte every 100 ms would finish after 4 s; each read alone is quick.
    for (uint32_t i = 0; i < length && !closed; ++i) {
        closed = closed_within(fd, 100) || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(pelk::tick_ms() - begin, 3000);
    EXPECT_EQ(endpoint.requests.load(), 0);
    ::close(fd);
}

TEST_F(Endpoint, OversizedFrameEndsTheConnection) {
    daemon_test::test_endpoint endpoint(&service);
    const int fd = connect_endpoint();
    const uint32_t length = pelk::ipc_frame_limit + 1;
    ASSERT_EQ(::send(fd, &length, 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(closed_within(fd, 5000));
    EXPECT_EQ(endpoint.requests.load(), 0);
    ::close(fd);
}

TEST_F(Endpoint, TakesOverAPlantedLink) {
    const char* victim = "/tmp/victim";
    { std::ofstream(victim) << "keep"; }
    ::chmod(victim, 0600);
    ASSERT_EQ(::symlink(victim, "/tmp/kavu_daemon.ipc"), 0);
    {
        daemon_test::test_endpoint endpoint(&service);
        struct stat st {};
        ASSERT_EQ(::lstat("/tmp/kavu_daemon.ipc", &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(daemon_client::get_ifc()->check("pkg"));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(victim, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink(victim);
}

TEST_F(Endpoint, StopsWithConnectionsOpen) {
    const int64_t begin = pelk::tick_ms();
    int fd = -1;
    {
        daemon_test::test_endpoint endpoint(&service);
        fd = connect_endpoint();
        ASSERT_NE(fd, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(pelk::tick_ms() - begin, 5000);
    EXPECT_TRUE(closed_within(fd, 1000));
    EXPECT_EQ(::access("/tmp/kavu_daemon.ipc", F_OK), -1);
    ::close(fd);
}

} // namespace
