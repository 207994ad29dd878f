// The service's command endpoint: a thread per connection, caps per uid and
// overall, and one deadline for the whole request.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/command_endpoint.h"
#include "pelk/clock.h"
#include "pelk/ipc_frame.h"
#include "pelk/packet.h"
#include "tests/support/descriptors.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// A connection made by a thread that runs as uid (its own ids only), so the
// endpoint reads uid from the socket's credentials.
int connect_as(uid_t uid) {
    int fd = -1;
    std::thread([&] {
        if (::syscall(SYS_setresgid, uid, uid, uid) == 0 && ::syscall(SYS_setresuid, uid, uid, uid) == 0)
            fd = connect_endpoint();
    }).join();
    return fd;
}

std::string check_request() {
    std::string request;
    pelk::packet_push_string(request, "pkg");
    pelk::packet_push_cstring(request, "check");
    return request;
}

// Sends a command and shuts its side, as a caller that does not wait;
// returns once the endpoint has ended the connection.
void hang_up_command(const std::string& request) {
    const int fd = connect_endpoint();
    if (fd < 0) return;
    if (pelk::write_ipc_frame(fd, request)) {
        ::shutdown(fd, SHUT_WR);
        char buffer[256];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    ::close(fd);
}

// One command on a connection of its own; false when no reply came.
bool answered(const std::string& request) {
    const int fd = connect_endpoint();
    std::string reply;
    const bool ok = fd >= 0 && pelk::write_ipc_frame(fd, request) && pelk::read_ipc_frame(fd, reply);
    if (fd >= 0) ::close(fd);
    return ok;
}

// A child process running as uid until the test ends.
class user_process {
public:
    user_process(uid_t uid, const std::function<void()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            if (::setgid(uid) == 0 && ::setuid(uid) == 0) body();
            ::_exit(0);
        }
    }
    user_process(const user_process&) = delete;
    user_process& operator=(const user_process&) = delete;
    ~user_process() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_ETC(); }
    void TearDown() override {
        daemon_impl::detail::set_command_limits(16, 4, 30000);
        daemon_impl::detail::set_command_pacing(16, 1);
    }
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

TEST_F(Endpoint, HungUpCommandsGiveTheirTurnsBack) {
    daemon_test::test_endpoint endpoint(&service);
    const std::string failures = test_support::failures_in_child([&](std::ostringstream& told) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            told << "setuid";
            return;
        }
        // 16 are served at once; the 24 after them hang up while they wait.
        for (int i = 0; i < 40; ++i) hang_up_command(check_request());
        const auto begin = std::chrono::steady_clock::now();
        if (!answered(check_request())) told << "not answered ";
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        if (ms > 5000) told << "waited " << ms << " ms";
    });
    EXPECT_EQ(failures, "");
}

TEST_F(Endpoint, ACommandWhoseTurnComesAfterTheDeadlineIsRefusedAtOnce) {
    daemon_impl::detail::set_command_limits(16, 4, 2000);
    daemon_test::test_endpoint endpoint(&service);
    struct row {
        double per_second;
        bool served;
        int64_t min_ms, max_ms;
    };
    // The second command's turn: 0.5 s away, within the deadline; 10 s
    // away, after it.
    for (const row r : {row{2, true, 300, 1900}, row{0.1, false, 0, 1000}}) {
        daemon_impl::detail::set_command_pacing(1, r.per_second);
        const int first = connect_as(nobody);
        ASSERT_TRUE(pelk::write_ipc_frame(first, check_request()));
        std::string reply;
        EXPECT_TRUE(pelk::read_ipc_frame(first, reply));
        ::close(first);
        const int second = connect_as(nobody);
        const int64_t begin = pelk::tick_ms();
        ASSERT_TRUE(pelk::write_ipc_frame(second, check_request()));
        EXPECT_EQ(pelk::read_ipc_frame(second, reply), r.served) << r.per_second;
        const int64_t ms = pelk::tick_ms() - begin;
        EXPECT_GE(ms, r.min_ms) << r.per_second;
        EXPECT_LE(ms, r.max_ms) << r.per_second;
        ::close(second);
    }
}

TEST_F(Endpoint, AUserHoldingTheOthersShareGivesPlacesUpToANewcomer) {
    // 6 places for users other than root.
    daemon_impl::detail::set_command_limits(8, 4, 30000, 2);
    daemon_test::test_endpoint endpoint(&service);
    std::vector<int> a, b, c;
    for (int i = 0; i < 4; ++i) a.push_back(connect_as(1001));
    for (int i = 0; i < 2; ++i) b.push_back(connect_as(1002));
    for (int fd : a) EXPECT_FALSE(closed_within(fd, 50));
    // 1003 takes 1001's newest waiting place, then its next newest; a third
    // would leave 1003 more than the others.
    c.push_back(connect_as(1003));
    EXPECT_TRUE(closed_within(a[3], 5000));
    c.push_back(connect_as(1003));
    EXPECT_TRUE(closed_within(a[2], 5000));
    c.push_back(connect_as(1003));
    EXPECT_TRUE(closed_within(c[2], 5000));
    for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1]}) EXPECT_FALSE(closed_within(fd, 50));
    // A fourth of 1001's would take the newcomer's place back: it has as many.
    const int again = connect_as(1001);
    EXPECT_TRUE(closed_within(again, 5000));
    // Root is not counted among them, and is never taken from.
    const int root = connect_endpoint();
    EXPECT_FALSE(closed_within(root, 50));
    for (const auto* v : {&a, &b, &c})
        for (int fd : *v) ::close(fd);
    ::close(again);
    ::close(root);
}

TEST_F(Endpoint, FloodingUsersLeaveAnotherUserAnsweredWithinTheDeadline) {
    daemon_test::test_endpoint endpoint(&service);
    const std::string request = check_request();
    std::vector<std::unique_ptr<user_process>> flooders;
    for (uid_t uid = 1001; uid <= 1003; ++uid) {
        flooders.push_back(std::make_unique<user_process>(uid, [&] {
            // Commands hung up on at once, for 3 s.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < until) {
                const int fd = connect_endpoint();
                if (fd < 0) continue;
                (void)pelk::write_ipc_frame(fd, request);
                ::close(fd);
            }
            // Then four that wait, each sent again as soon as it ends.
            std::vector<std::thread> waiting;
            for (int i = 0; i < 4; ++i)
                waiting.emplace_back([&] {
                    for (;;)
                        if (!answered(request)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                });
            for (auto& t : waiting) t.join();
        }));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // One command of a fourth user.
    const std::string failures = test_support::failures_in_child([&](std::ostringstream& told) {
        if (::setgid(1004) != 0 || ::setuid(1004) != 0) {
            told << "setuid";
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        if (!answered(request)) told << "refused";
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(40)) told << " after 40 s";
    });
    EXPECT_EQ(failures, "");
    // Root too.
    const int64_t begin = pelk::tick_ms();
    EXPECT_TRUE(daemon_client::get_ifc()->check("pkg"));
    EXPECT_LT(pelk::tick_ms() - begin, 5000);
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

// With every descriptor taken, the connection waiting is refused at once
// rather than left to a loop that spins on it; the next one is served.
TEST_F(Endpoint, AConnectionMetByNoFreeDescriptorIsRefused) {
    const uint64_t before = daemon_impl::detail::command_connections_accepted();
    daemon_test::test_endpoint endpoint(&service);
    // A command served: the endpoint's loop holds its spare from then on.
    // Its connection's end must be closed before descriptors run out, or
    // its number would come free for the next accept meanwhile.
    const int first = connect_endpoint();
    std::string reply;
    ASSERT_TRUE(pelk::write_ipc_frame(first, check_request()) && pelk::read_ipc_frame(first, reply));
    ASSERT_TRUE(closed_within(first, 5000));
    ::close(first);
    // It is counted once its accept is through, which may be after its reply.
    const uint64_t accepted = before + 1;
    for (int i = 0; i < 5000 && daemon_impl::detail::command_connections_accepted() < accepted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(daemon_impl::detail::command_connections_accepted(), accepted);
    test_support::log_capture log;
    // Made before: connecting takes no new descriptor of the test's.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    {
        const test_support::descriptors_used_up used(0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_TRUE(closed_within(fd, 5000));
    }
    ::close(fd);
    EXPECT_EQ(log.count("refused a connection of uid 0: out of descriptors"), 1u);
    // Counted as the refusal's own step, before its close.
    EXPECT_EQ(daemon_impl::detail::command_connections_accepted(), accepted + 1);
    EXPECT_TRUE(answered(check_request()));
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
