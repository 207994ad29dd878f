// Frames, messages and the socket object of the agent channel, over real
// Unix sockets.

#include "KAVU_daemon/agent_channel.h"
#include "pelk/packet.h"
#include "tests/KAVU_daemon/agent_fixture.h"
#include "tests/support/forked.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using agent_fixture::pop_string;

// A connected pair of stream sockets; the destructor closes only ends still >= 0, so a test may
// close one early by swapping -1 into its slot.
struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(AgentChannel, FramesCarryPacketsBothWays) {
    socket_pair s;
    netbuf hello;
    daemon_impl::msg::hello(hello, "c2");
    // One frame goes each way before anything is read: the socket buffers hold both, so no second
    // thread is needed.
    ASSERT_TRUE(daemon_impl::write_frame(s.fd[0], hello));
    netbuf empty;
    ASSERT_TRUE(daemon_impl::write_frame(s.fd[1], empty));

    netbuf got;
    ASSERT_TRUE(daemon_impl::read_frame(s.fd[1], got));
    EXPECT_EQ(pop_string(got), "hello");
    int32_t version = 0;
    pelk::netbuf_pop_int32(got, version);
    // 305441708 is the version hello carries when none is passed; the session name follows it and
    // nothing trails it.
    EXPECT_EQ(version, 305441708);
    EXPECT_EQ(pop_string(got), "c2");
    EXPECT_TRUE(got.empty());

    // An empty frame is a frame; popping from it fails.
    ASSERT_TRUE(daemon_impl::read_frame(s.fd[0], got));
    EXPECT_TRUE(got.empty());
    try {
        pop_string(got);
        FAIL();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), "error parsing packet");
    }
}

TEST(AgentChannel, LengthAboveTheLimitIsRefusedWithoutWaitingForItsBytes) {
    // The length is the raw 4 bytes of a uint32_t in host order. 1048577 is one past the limit,
    // and values near 2^32 must be refused too, not wrapped. Only the 4 bytes are sent, so a read
    // that waited for the body would hang.
    for (const uint32_t length : {1048577u, 0x7fffffffu, 0xffffffffu}) {
        socket_pair s;
        ASSERT_EQ(::write(s.fd[0], &length, 4), 4);
        netbuf got;
        EXPECT_FALSE(daemon_impl::read_frame(s.fd[1], got)) << length;
    }
    // At the limit the frame is read.
    socket_pair s;
    // A body of exactly the limit, 1048576 bytes, is more than the socket buffer holds, so a
    // writer thread feeds it while read_frame drains it; the loop resumes after each partial
    // write.
    const std::string big(1048576, 'x');
    std::thread writer([&] {
        const uint32_t length = 1048576;
        EXPECT_EQ(::write(s.fd[0], &length, 4), 4);
        for (size_t at = 0; at < big.size();) at += static_cast<size_t>(::write(s.fd[0], big.data() + at, big.size() - at));
    });
    netbuf got;
    EXPECT_TRUE(daemon_impl::read_frame(s.fd[1], got));
    EXPECT_EQ(got.size(), 1048576);
    writer.join();
    // A short frame is no frame.
    socket_pair t;
    // Announces 10 bytes, sends 3, then closes: read_frame meets end of stream mid-body and fails
    // instead of waiting.
    const uint32_t length = 10;
    ASSERT_EQ(::write(t.fd[0], &length, 4), 4);
    ASSERT_EQ(::write(t.fd[0], "abc", 3), 3);
    ::close(std::exchange(t.fd[0], -1));
    EXPECT_FALSE(daemon_impl::read_frame(t.fd[1], got));
}

TEST(AgentChannel, RunWithoutEnvironmentOrArgumentsStartsWithTwoZeroCounts) {
    netbuf run;
    daemon_impl::msg::run(run, "17_1", {}, "/bin/true", {});
    // Pushed in the reverse of the order the next test pops them in, these strings give run's
    // exact bytes after its two leading zero bytes; empty arguments and environment add nothing
    // more.
    netbuf tail;
    pelk::netbuf_push_string(tail, "/bin/true");
    pelk::netbuf_push_cstring(tail, "run");
    pelk::netbuf_push_string(tail, "17_1");
    const std::string bytes = run.to_string();
    ASSERT_EQ(bytes.size(), 2 + static_cast<size_t>(tail.size()));
    EXPECT_EQ(bytes.substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(bytes.substr(2), tail.to_string());
}

TEST(AgentChannel, RunCarriesArgumentsInOrderAndTheEnvironment) {
    netbuf run;
    daemon_impl::msg::run(run, "5_2", {{"B", "2"}, {"A", "1"}}, "/bin/prog", {"first", "second", ""});
    EXPECT_EQ(pop_string(run), "5_2");
    EXPECT_EQ(pop_string(run), "run");
    EXPECT_EQ(pop_string(run), "/bin/prog");
    std::vector<std::string> args;
    netbuf::pop_string_vector(run, args);
    EXPECT_EQ(args, (std::vector<std::string>{"first", "second", ""}));
    std::map<std::string, std::string> env;
    netbuf::pop_string_map(run, env);
    // The environment was given out of order, and std::map compares by content, so this check does
    // not depend on the order it was encoded in; the empty third argument must survive as an
    // element.
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_TRUE(run.empty());
}

TEST(AgentChannel, ServiceControlMessagesPutTheIdFirst) {
    netbuf stop;
    daemon_impl::msg::stop_agent(stop);
    // stop_agent names no run, so its id slot holds an empty string; exit without a reason below
    // has no id slot at all.
    EXPECT_EQ(pop_string(stop), "");
    EXPECT_EQ(pop_string(stop), "stop_agent");
    EXPECT_TRUE(stop.empty());
    netbuf term;
    daemon_impl::msg::terminate(term, "9_3");
    EXPECT_EQ(pop_string(term), "9_3");
    EXPECT_EQ(pop_string(term), "terminate");
    EXPECT_TRUE(term.empty());
    netbuf exit_alone;
    daemon_impl::msg::exit(exit_alone, nullptr);
    EXPECT_EQ(pop_string(exit_alone), "exit");
    EXPECT_TRUE(exit_alone.empty());
}

TEST(AgentChannel, ProcessIdsCountFromOneAfterTheFirstRunsTime) {
    const time_t before = ::time(nullptr);
    const std::string a = daemon_impl::next_process_id();
    const std::string b = daemon_impl::next_process_id();
    const auto split = [](const std::string& id) {
        const size_t bar = id.find('_');
        EXPECT_NE(bar, std::string::npos) << id;
        return std::make_pair(std::stoll(id.substr(0, bar)), std::stoll(id.substr(bar + 1)));
    };
    // Ids are "<seconds>_<count>": the time part is the same for both calls and no later than
    // before, and the count rises by one per call, e.g. T_4 then T_5.
    EXPECT_EQ(split(a).first, split(b).first);
    EXPECT_LE(split(a).first, static_cast<long long>(before));
    EXPECT_EQ(split(b).second, split(a).second + 1);
}

TEST(AgentChannel, ListeningEndpointIsOpenToEveryoneAndNamesThePeer) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp";
    const std::string path = "/tmp/kavu_daemon_hlp.ipc";
    auto listener = std::make_unique<daemon_impl::ipc_socks>(true);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Mode 0666 lets an unprivileged user connect, as the child below does.
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // An unprivileged peer connects; the listener sees its uid.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // setgid goes first, since after setuid has dropped root it would fail; exit codes 2 and 3
        // tell a failed drop from a failed connect.
        if (::setgid(agent_fixture::nobody) != 0 || ::setuid(agent_fixture::nobody) != 0) ::_exit(2);
        try {
            daemon_impl::ipc_socks agent(false);
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(agent.socket_fd(), &c, 1);  // until the parent closes its end
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its copy of the write end, so a child that dies before writing gives
    // end of file here rather than a hang; on "r" the child is connected and accept cannot block.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const int accepted = ::accept(listener->socket_fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The uid is taken from the accepted socket's peer, the child running as nobody; an invalid
    // descriptor gives -1.
    EXPECT_EQ(daemon_impl::peer_uid(accepted), static_cast<int>(agent_fixture::nobody));
    EXPECT_EQ(daemon_impl::peer_uid(-1), -1);
    ::close(ready[0]);
    ::close(accepted);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(test_support::exited_with(status, 0));

    // A wake ends a wait; closing the listener removes its file.
    listener->wake();
    // The wake came before the wait, yet the wait still returns false at once: a wake made early
    // is not lost.
    EXPECT_FALSE(listener->wait_readable());
    listener->close();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    netbuf p;
    EXPECT_THROW(listener->send(p), pelk::exception);
}

// A link planted at the endpoint's name is replaced, never followed.
TEST(AgentChannel, PlantedLinkAtTheEndpointIsReplaced) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp";
    const std::string path = "/tmp/kavu_daemon_hlp.ipc";
    const std::string target = "/tmp/agent_channel_target";
    {
        // O_EXCL makes the target a fresh 0600 file, so any change to its type or mode through the
        // link would show.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    {
        daemon_impl::ipc_socks listener(true);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The listener put a socket at the path and left the target a regular 0600 file: it
        // neither bound nor changed mode through the link.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(::lstat(target.c_str(), &st), 0);
    ::unlink(target.c_str());
}

TEST(AgentChannel, WakeEndsAFrameThatIsHalfRead) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp";
    daemon_impl::ipc_socks listener(true);
    daemon_impl::ipc_socks agent(false);
    const int accepted = ::accept(listener.socket_fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Announces 100 bytes and sends 7, so read_frame_wakeable blocks for the other 93 until the
    // wake 50 ms later ends it with false.
    const uint32_t length = 100;
    ASSERT_EQ(::write(accepted, &length, 4), 4);
    ASSERT_EQ(::write(accepted, "partial", 7), 7);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        agent.wake();
    });
    netbuf got;
    EXPECT_FALSE(agent.read_frame_wakeable(got));
    waker.join();
    ::close(accepted);
}

// An agent's socket object, with what its frame buffer holds in sight.
class agent_socket : public daemon_impl::ipc_socks {
public:
    agent_socket() : ipc_socks(false) {}
    // Capacity, not size: what counts is the memory the frame buffer still owns, not what it
    // holds.
    size_t held() const { return frame_.capacity(); }
};

// The service sends large frames, then nothing, or 2 bytes of a next
// length: while the agent waits, the room those frames took goes back.
TEST(AgentChannel, AWaitingAgentGivesBackTheRoomOfLargeFramesOnceTheServiceIsQuiet) {
    if (!agent_fixture::in_sandbox()) GTEST_SKIP() << "needs the private /tmp";
    // Either nothing follows the frames, or 2 of the 4 bytes of a next length, which leaves the
    // agent waiting mid-header.
    for (const std::string& tail : {std::string(), std::string("\x10\x00", 2)}) {
        daemon_impl::ipc_socks listener(true);
        agent_socket agent;
        const int accepted = ::accept(listener.socket_fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        netbuf large;
        // 64 bytes under the limit keeps the whole frame, string header included, within
        // ipc_frame_limit.
        pelk::netbuf_push_string(large, std::string(pelk::ipc_frame_limit - 64, 'l'));
        std::thread service([&] {
            for (int i = 0; i < 2; ++i) daemon_impl::write_frame(accepted, large);
            (void)!::write(accepted, tail.data(), tail.size());
        });
        netbuf got;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(agent.read_frame_wakeable(got)) << i;
        got.clear();
        service.join();
        // Well past the quiet time, however busy the machine.
        std::thread waker([&] {
            // Three quiet times pass before the wake, so the buffer has had its chance to shrink
            // while the agent waited.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * pelk::ipc_frame_quiet_ms));
            agent.wake();
        });
        EXPECT_FALSE(agent.read_frame_wakeable(got));
        waker.join();
        // The two near-limit frames grew the buffer; after the quiet wait it must be back to at
        // most ipc_frame_buffer::kept.
        EXPECT_LE(agent.held(), pelk::ipc_frame_buffer::kept) << tail.size() << " bytes of a length";
        ::close(accepted);
    }
}

} // namespace
