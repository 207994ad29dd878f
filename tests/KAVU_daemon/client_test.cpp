// The real client against a test service at the daemon's fixed endpoint,
// inside the private mount namespace.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_fs.h"
#include "flag/item.h"
#include "pelk/clock.h"
#include "pelk/ipc.h"
#include "pelk/ipc_frame.h"
#include "pelk/packet.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/private_etc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using test_support::error_text;

// Feature flag that each test pins to its parameter. The retry test runs only with it on, and a
// queued install is retried only then.
constexpr const char* update_flag = "2025-02-21 LIB-1524 daemon increase setup timeout and update check installed";
constexpr uid_t nobody = 65534;

// Each test runs twice, with the flag pinned off and on, and TearDown unpins it.
class Client : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        flag::testing::pin(update_flag, GetParam());
    }
    void TearDown() override { flag::testing::unpin(update_flag); }

    daemon_client::ifc* client() { return daemon_client::get_ifc(); }
    daemon_test::fake_service service;
};

INSTANTIATE_TEST_SUITE_P(UpdateFlag, Client, ::testing::Bool());

TEST_P(Client, FiveCommandsRoundTrip) {
    // The test endpoint serves the fake service at the daemon's endpoint while the object lives.
    daemon_test::test_endpoint endpoint(&service);
    EXPECT_TRUE(client()->check("pkg-1"));
    bool now = false;
    EXPECT_EQ(client()->install("/some/path.json", now), "0123abcd");
    EXPECT_TRUE(now);
    int32_t code = 0;
    // The parameters are passed out of order; they reach the service as a map sorted by key, as
    // the params() check shows.
    EXPECT_EQ(client()->start("inst", "pkg-1", "run", {{"b", "2"}, {"a", "1"}}, code, nullptr), "started");
    EXPECT_EQ(code, 7);
    client()->delete_instance("inst");
    int64_t version = 0;
    std::string info, runtime;
    EXPECT_EQ(client()->version(version, info, &runtime), "1,2,3,4,5");
    EXPECT_EQ(version, 1);
    EXPECT_EQ(info, "Compiled date test");
    EXPECT_EQ(runtime, "/opt/kavu_daemon/runtime");

    // recorded() holds one line per request, in call order.
    EXPECT_EQ(service.recorded(), (std::vector<std::string>{"check pkg-1", "install /some/path.json",
                                                            "start inst pkg-1 run", "delete inst", "version"}));
    EXPECT_EQ(service.params(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // The identity comes from the socket.
    EXPECT_EQ(service.caller().pid, ::getpid());
    // The caller's pid, descriptor and admin flag are checked as the service sees them; the pid
    // must equal this process's own.
    EXPECT_NE(service.caller().fd, 0);
    EXPECT_TRUE(service.caller().is_admin);
}

TEST_P(Client, ServiceErrorsAndUnsafeIds) {
    daemon_test::test_endpoint endpoint(&service);
    // The ids are empty, "..", ones with either slash, a trailing dot, and reserved device names.
    // Each is refused by the client with its own line tag, and the unchanged request count shows
    // none reached the service.
    for (const char* id : {"", "..", "a/b", "a\\b", "x.", "CON", "aux"}) {
        EXPECT_EQ(error_text([&] { client()->check(id); }), "unsafe package id (line:305)") << id;
        EXPECT_EQ(error_text([&] { client()->delete_instance(id); }), "unsafe package id (line:362)") << id;
        int32_t code = 0;
        EXPECT_EQ(error_text([&] { client()->start("i", id, "c", {}, code, nullptr); }),
                  "unsafe instance id (line:341)");
    }
    EXPECT_EQ(endpoint.requests.load(), 0);

    // One queued answer with the flag off is not retried: "#wait_queued" comes straight back as
    // the error.
    service.queued_answers = 1;
    flag::testing::pin(update_flag, false);
    bool now = false;
    EXPECT_EQ(error_text([&] { client()->install("/p", now); }), "#wait_queued");
}

TEST_P(Client, QueuedInstallRetries) {
    if (!GetParam()) GTEST_SKIP() << "retries only with the update flag";
    daemon_test::test_endpoint endpoint(&service);
    // Three queued answers and then success make four requests. The 300 ms lower bound covers the
    // three waits between them.
    service.queued_answers = 3;
    service.install_now = false;
    bool now = false;
    const int64_t begin = pelk::tick_ms();
    EXPECT_EQ(client()->install("/p", now), "0123abcd");
    EXPECT_GE(pelk::tick_ms() - begin, 300);
    EXPECT_TRUE(now);
    EXPECT_EQ(endpoint.requests.load(), 4);

    // If the queue never clears, the client gives up after 21 more requests and raises
    // "#wait_queued".
    service.queued_answers = 1000;
    EXPECT_EQ(error_text([&] { client()->install("/p", now); }), "#wait_queued");
    EXPECT_EQ(endpoint.requests.load(), 4 + 21);
}

TEST_P(Client, CallerIdentity) {
    daemon_test::test_endpoint endpoint(&service);
    // Every pid's session lookup now returns "s7", which the service records as the caller's
    // session below.
    daemon_impl::detail::set_logind_queries({[](pid_t) { return std::string("s7"); }, nullptr, nullptr});

    // A child naming its parent as the caller.
    const int claimed = test_support::run_forked([] {
        // The child builds a raw request by hand: a pid packet naming its parent, a zero uint32,
        // then four strings. It exits 0 if the call fails with "input pid is invalid", 1 on any
        // other error and 2 if the call succeeds.
        std::string pid_packet;
        pelk::packet_push_uint64(pid_packet, static_cast<uint64_t>(::getppid()));
        std::string r;
        pelk::packet_push_string(r, pid_packet);
        pelk::packet_push_uint32(r, 0);
        for (const char* f : {"cmd", "pkg", "inst", "start"}) pelk::packet_push_string(r, f);
        try {
            daemon_client::call_daemon(r);
        } catch (const pelk::exception& e) {
            return std::string(e.what()) == "input pid is invalid (line:231)" ? 0 : 1;
        }
        return 2;
    });
    EXPECT_TRUE(test_support::exited_with(claimed, 0)) << claimed;

    // A child running as another user is no administrator.
    const int status = test_support::run_forked([&] {
        // Exit 3 means dropping to nobody failed; otherwise the exit code tells whether the start
        // was answered "started".
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 3;
        int32_t code = 0;
        return daemon_client::get_ifc()->start("i", "p", "c", {}, code, nullptr) == "started" ? 0 : 1;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
    // The last recorded caller is the child: not an administrator, another pid, and the session
    // from the replaced lookup.
    EXPECT_FALSE(service.caller().is_admin);
    EXPECT_NE(service.caller().pid, ::getpid());
    EXPECT_EQ(service.caller().session, "s7");
    // Resets the logind queries set above.
    daemon_impl::detail::set_logind_queries({});
}

TEST_P(Client, TransportFailures) {
    // Before any endpoint exists, connecting fails with this error.
    constexpr const char* no_ipc = "cannot connect to ipc (line:101)";
    EXPECT_EQ(error_text([&] { client()->check("pkg"); }), no_ipc);

    // An endpoint that answers with nothing at all.
    struct empty_endpoint final : pelk::ipc {
        // A bare pelk::ipc at the daemon's name that answers every request with an empty string,
        // which the client fails to parse.
        empty_endpoint() : pelk::ipc("kavu_daemon", true, false) { start(); }
        ~empty_endpoint() override { stop(); }
        using pelk::ipc::handle;
        std::string handle(const std::string&) override { return ""; }
    };
    {
        empty_endpoint endpoint;
        EXPECT_EQ(error_text([&] { client()->check("pkg"); }), "error parsing packet");
    }

    // A silent endpoint: the client's own time limit ends the call.
    {
        // This socket listens at the daemon's path but never accepts or answers. Lowering the
        // client's time limit to 300 ms makes the call fail with the connect error, and the limit
        // is put back to 120000 afterwards.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        daemon_impl::detail::set_ipc_call_timeout_ms(300);
        EXPECT_EQ(error_text([&] { client()->check("pkg"); }), no_ipc);
        daemon_impl::detail::set_ipc_call_timeout_ms(120000);
        ::close(fd);
        ::unlink("/tmp/kavu_daemon.ipc");
    }
}

TEST_P(Client, RefusesEndpointNotOwnedByRoot) {
    int ready[2], seen[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(seen), 0);
    // The forked child, as nobody, binds the service's path and writes 'y' or 'n' to the second
    // pipe, depending on whether the client sent it any bytes.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Another user's endpoint at the service's name; reports the bytes it got.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
        (void)!::write(ready[1], "r", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        char buffer[64];
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        const char got = n > 0 ? 'y' : 'n';
        (void)!::write(seen[1], &got, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(error_text([&] { client()->check("pkg"); }), "cannot connect to ipc (line:101)");
    ASSERT_EQ(::read(seen[0], &c, 1), 1);
    // 'n' means the read returned no bytes or failed, so the client sent no request to the
    // non-root endpoint.
    EXPECT_EQ(c, 'n');
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], seen[0], seen[1]}) ::close(fd);
    ::unlink("/tmp/kavu_daemon.ipc");
}

TEST_P(Client, ConcurrentCalls) {
    daemon_test::test_endpoint endpoint(&service);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // A connection beyond the per-uid cap is refused, and a served
            // one holds its slot until its thread ends: try again.
            for (int j = 0, tries = 0; j < 10 && tries < 1000; ++tries) {
                try {
                    if (daemon_client::get_ifc()->check("pkg")) ++ok;
                    ++j;
                } catch (const pelk::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

} // namespace
