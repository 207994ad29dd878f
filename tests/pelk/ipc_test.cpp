/*
 * Exercises a Unix-socket request/reply server and its length-prefixed frames, end to end and
 * piece by piece. The echo server answers by fixed rules and records its calls and the peer's
 * credentials, so tests can drive it through pelk::sendCommand and check the replies, while
 * raw_connect sends cut or oversized frames past the client. The trickle and quiet_peer readers
 * feed read_ipc_frame through a callback in random-sized pieces, and the tests check each frame's
 * bytes exactly along with bounds on the buffer's capacity. Other tests cover running out of
 * descriptors, stale socket files, cut names, an endpoint in HOME and the socket-creation hooks.
 * Some tests change process-wide settings (connection timeout, HOME, socket hooks, a reserved
 * descriptor) and put them back before they end.
 */
#include "pelk/exception.h"
#include "pelk/ipc.h"
#include "pelk/ipc_frame.h"
#include "pelk/netbuf.h"
#include "pelk/socket.h"
#include "tests/support/descriptors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The pid keeps names apart across runs at the same time, and the atomic counter keeps them apart
// across calls and threads; e.g. the third call in process 4242 with "echo" gives
// "pelk_test_echo_4242_3".
std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("pelk_test_") + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Starts serving in its constructor and stops in its destructor, so a server declared in a test
// serves until that test's scope ends; calls counts every request that reaches the string handler.
struct echo : pelk::ipc {
    std::atomic<int> calls{0};
    std::atomic<bool> peer_is_us{false};
    explicit echo(const std::string& name, bool group_only = false) : ipc(name, true, group_only) { start(); }
    ~echo() override { stop(); }
    // Records through SO_PEERCRED whether the connected peer is this very process, then hands the
    // request on to the base, which the tests expect to reach the string overload.
    std::string handle(int fd, const std::string& request) override {
        ucred cred{};
        socklen_t size = sizeof cred;
        peer_is_us = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid == ::getpid();
        return ipc::handle(fd, request);
    }
    // Reply rules: "throw" fails the handler, "big reply" answers one byte over the frame limit so
    // the reply cannot be sent, a request over 100 bytes is answered with its length so large
    // frames are checked without echoing them, an empty request gets an empty reply, and anything
    // else comes back with "re:" in front.
    std::string handle(const std::string& request) override {
        ++calls;
        if (request == "throw") throw pelk::exception("handler failed");
        if (request == "big reply") return std::string(pelk::ipc_frame_limit + 1, 'r');
        if (request.size() > 100) return std::to_string(request.size());
        return request.empty() ? std::string() : "re:" + request;
    }
};

// A client that speaks raw bytes.
int raw_connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most sun_path's size, so a longer path is cut rather than overrunning; no
    // terminator is needed because the length is passed to connect.
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path));
    // The address length is the path's bytes plus two for sun_family.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(std::min(path.size(), sizeof a.sun_path) + 2)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    // Keeps only the permission bits; a path that cannot be stat'ed gives 0, so a missing file
    // never matches an expected mode.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ipc, request_and_reply) {
    const std::string name = unique_name("echo");
    echo server(name);
    ASSERT_TRUE(server.serving());
    EXPECT_EQ(server.path(), "/tmp/" + name + ".ipc");
    // Without group_only the file is open to everyone; the stale-file test shows 0660 when
    // group_only is set.
    EXPECT_EQ(file_mode(server.path()), 0666u);
    std::string reply;
    EXPECT_TRUE(pelk::sendCommand(name, "hello", &reply));
    EXPECT_EQ(reply, "re:hello");
    // peer_is_us was set by the fd handler for the "hello" request, so the server saw this process
    // at the other end.
    EXPECT_TRUE(server.peer_is_us.load());
    // Filled first so the next check proves that an empty reply overwrites what was there.
    reply = "x";
    EXPECT_TRUE(pelk::sendCommand(name, "", &reply));  // empty request, empty reply
    EXPECT_EQ(reply, "");
    // A null reply pointer is accepted and the call still reports success.
    EXPECT_TRUE(pelk::sendCommand(name, "no reply wanted", nullptr));
    // A failing handler costs its client the reply, not the server.
    EXPECT_FALSE(pelk::sendCommand(name, "throw", &reply));
    // The server answers normally right after the handler that threw.
    EXPECT_TRUE(pelk::sendCommand(name, "again", &reply));
    EXPECT_EQ(reply, "re:again");
}

TEST(ipc, frame_limit_on_both_sides) {
    const std::string name = unique_name("limit");
    echo server(name);
    std::string reply;
    // Exactly ipc_frame_limit bytes goes through; being over 100 bytes, it is answered with its
    // own length as text.
    EXPECT_TRUE(pelk::sendCommand(name, std::string(pelk::ipc_frame_limit, 'q'), &reply));
    EXPECT_EQ(reply, std::to_string(pelk::ipc_frame_limit));
    // Snapshot of the handler count: of the three attempts that follow, only "big reply" may reach
    // the handler.
    const int before = server.calls;
    // One byte over the limit fails, and the count checked at the end shows the handler never saw
    // it.
    EXPECT_FALSE(pelk::sendCommand(name, std::string(pelk::ipc_frame_limit + 1, 'q'), &reply));
    // This request reaches the handler, but its reply is one byte over the limit, so the call
    // fails.
    EXPECT_FALSE(pelk::sendCommand(name, "big reply", &reply));

    // A peer announcing one byte too many is closed without a reply or handler call.
    const int fd = raw_connect(server.path());
    ASSERT_GE(fd, 0);
    // The header is the four raw bytes of a uint32_t in host order, as framed() builds it.
    const uint32_t length = pelk::ipc_frame_limit + 1;
    ASSERT_EQ(::write(fd, &length, 4), 4);
    char c;
    // A read of 0 means the server closed its end without writing anything.
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
    EXPECT_EQ(server.calls, before + 1);  // only "big reply" reached the handler
}

// A peer's bytes as it sends them: in pieces of random sizes, then the end.
struct trickle {
    std::string bytes;
    size_t at = 0;
    std::mt19937* random;
    // Matches read_ipc_frame's reader callback: returns 0 once all bytes are out, otherwise a
    // piece of 1 to 70000 bytes, bounded by the caller's room and what is left, so frames arrive
    // split at random points.
    static ssize_t read(void* self, void* buffer, size_t size) {
        auto& t = *static_cast<trickle*>(self);
        const size_t left = t.bytes.size() - t.at;
        if (left == 0) return 0;
        const size_t n = std::min({size, left, static_cast<size_t>((*t.random)() % 70000 + 1)});
        std::memcpy(buffer, t.bytes.data() + t.at, n);
        t.at += n;
        return static_cast<ssize_t>(n);
    }
};

// The announced length may differ from the data, which is how cut frames are made; e.g.
// framed("ab", 5) is a header announcing 5 followed by only 2 bytes.
std::string framed(const std::string& data, uint32_t announced) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &announced, 4);
    return out + data;
}

TEST(ipc, a_frames_buffer_grows_with_its_bytes_and_reads_them_exactly) {
    // A fixed seed makes a failure repeatable, and every message prints it.
    constexpr unsigned seed = 82002;
    std::mt19937 random(seed);
    // Lengths about the growth steps and the limit, and random ones.
    std::vector<size_t> lengths{0, 1, 16383, 16384, 16385, 32768, 65537, pelk::ipc_frame_limit - 1, pelk::ipc_frame_limit};
    // Forty more lengths spread over 0 to the limit inclusive.
    for (int i = 0; i < 40; ++i) lengths.push_back(random() % (pelk::ipc_frame_limit + 1));
    for (const size_t length : lengths) {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        // Whole, then cut at a random byte.
        for (const bool whole : {true, false}) {
            // A zero-length frame cannot be cut short, and random() % 0 would divide by zero.
            if (!whole && length == 0) continue;
            // A cut sends from 0 to length - 1 body bytes, so the body always falls short and the
            // read must fail.
            const size_t sent = whole ? length : random() % length;
            trickle t{framed(data.substr(0, sent), static_cast<uint32_t>(length)), 0, &random};
            std::string out;
            // Only a whole frame reads true. The capacity bound follows what came, not what was
            // announced: e.g. 100000 bytes sent allows up to 200000, while 1000 bytes sent of a
            // limit-sized frame allow only 32768.
            EXPECT_EQ(pelk::read_ipc_frame(&trickle::read, &t, out), whole) << length << " seed " << seed;
            if (whole) {
                EXPECT_TRUE(out == data) << length << " seed " << seed;
            }
            // Never much more than what came: twice it, or 32 KiB.
            EXPECT_LE(out.capacity(), std::max<size_t>(2 * sent, 32 * 1024)) << length << " sent " << sent;
        }
    }
}

// One connection's frames through its kept buffer, against the frames as sent:
// lent frames held over later reads stay as they were, trims come at random,
// and the room grows with what came, not with what was announced.
TEST(ipc, a_kept_buffer_reads_every_frame_exactly_and_grows_with_what_came) {
    constexpr unsigned seed = 86086;
    std::mt19937 random(seed);
    // Gives a number from 0 to n - 1 from the shared generator, so the whole run follows the seed.
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const size_t edges[] = {0, 1, 16383, 16384, 16385, 65536, 65537, 98304, pelk::ipc_frame_limit};
    std::vector<std::string> sent;
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        size_t length;
        // A quarter of the frames take an edge length, a quarter a random length up to the limit,
        // and half stay under 100 bytes, so the buffer has to grow past small frames again and
        // again.
        switch (pick(4)) {
        case 0: length = edges[pick(std::size(edges))]; break;
        case 1: length = pick(pelk::ipc_frame_limit + 1); break;
        default: length = pick(100); break;
        }
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        stream += framed(data, static_cast<uint32_t>(length));
        sent.push_back(std::move(data));
    }
    // Last, the largest frame announced and a part of it sent.
    const size_t part = 1 + pick(pelk::ipc_frame_limit - 1);
    stream += framed(std::string(part, 'p'), pelk::ipc_frame_limit);
    trickle t{stream, 0, &random};

    // held receives frames lent by kept; held_bytes is the copy it must still match after any
    // later read.
    pelk::ipc_frame_buffer kept;
    netbuf held;
    std::string held_bytes;
    for (size_t i = 0; i < sent.size(); ++i) {
        const size_t before = kept.capacity();
        ASSERT_TRUE(pelk::read_ipc_frame(&trickle::read, &t, kept)) << i << " seed " << seed;
        ASSERT_TRUE(kept.view() == sent[i]) << i << " seed " << seed;
        // Growth is bounded by the earlier capacity, 16 KiB, or one and a half times the frame;
        // e.g. a 100000-byte frame read into a 16 KiB buffer may take it to at most 150000.
        EXPECT_LE(kept.capacity(), std::max({before, size_t{16 * 1024}, sent[i].size() + sent[i].size() / 2})) << i;
        // Bytes lent earlier must survive every later read into kept.
        ASSERT_TRUE(held.to_string() == held_bytes) << "lent bytes changed by frame " << i << " seed " << seed;
        // About one frame in three is lent; of the rest, one in four clears held so it lets go of
        // what was lent.
        if (pick(3) == 0) {
            kept.lend(held);
            held_bytes = sent[i];
        } else if (pick(4) == 0) {
            held.clear();
            held_bytes.clear();
        }
        if (pick(5) == 0) {
            // After a trim the capacity is at most ipc_frame_buffer::kept.
            kept.trim();
            EXPECT_LE(kept.capacity(), pelk::ipc_frame_buffer::kept) << i;
        }
    }
    // Trimmed first, so the bound checked after the failed read reflects only the bytes of the cut
    // frame.
    kept.trim();
    EXPECT_FALSE(pelk::read_ipc_frame(&trickle::read, &t, kept));
    // E.g. part 200000 allows up to 300000, even though the frame announced the full limit.
    EXPECT_LE(kept.capacity(), std::max<size_t>(pelk::ipc_frame_buffer::kept, part + part / 2)) << "part " << part;
    EXPECT_TRUE(held.to_string() == held_bytes);
}

// A peer that falls quiet at random points, inside a length, inside a body
// or between frames, through a kept buffer, against the frames as sent:
// every byte of every frame, lent frames untouched by later reads, and after
// each quiet no more room than kept or than the bytes of the frame that came
// grow it to.
TEST(ipc, a_kept_buffer_gives_back_its_room_when_the_peer_is_quiet_and_keeps_every_byte) {
    constexpr unsigned seed = 91091;
    std::mt19937 random(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<std::string> sent;
    std::vector<size_t> body_at;  // where each frame's body begins in the stream
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        size_t length;
        switch (pick(4)) {
        case 0: length = pick(pelk::ipc_frame_limit + 1); break;
        // A quarter of the frames lie between 60000 and 259999 bytes, big enough for the room to
        // grow between quiets.
        case 1: length = 60000 + pick(200000); break;
        default: length = pick(3000); break;
        }
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        stream += framed(data, static_cast<uint32_t>(length));
        // The body begins at the stream's new end minus its length, just after its four-byte
        // header.
        body_at.push_back(stream.size() - length);
        sent.push_back(std::move(data));
    }
    // Holds references to the stream, the body offsets, the generator and the kept buffer, so that
    // inside read it can look at kept's capacity when the reader comes back after a quiet.
    struct quiet_peer {
        const std::string& bytes;
        const std::vector<size_t>& body_at;
        std::mt19937& random;
        const pelk::ipc_frame_buffer& kept;
        size_t at = 0;
        bool was_quiet = false;
        size_t checks = 0;
        // The bytes of the current frame's body that came before at.
        size_t body_came() const {
            // upper_bound finds the first body that starts after at, and the one before it is the
            // current frame's; e.g. with body_at {4, 110} and at 50, came is 46. Inside the first
            // header nothing has come.
            const auto next = std::upper_bound(body_at.begin(), body_at.end(), at);
            if (next == body_at.begin()) return 0;
            const size_t begin = *(next - 1);
            return at - begin;
        }
        static ssize_t read(void* self, void* buffer, size_t size) {
            auto& p = *static_cast<quiet_peer*>(self);
            // The check runs on the first call after a quiet, once read_ipc_frame has had its
            // chance to give back room.
            if (p.was_quiet) {
                // The frame ends at the next frame's head or the stream's end.
                const auto next = std::upper_bound(p.body_at.begin(), p.body_at.end(), p.at);
                // A frame ends where the next frame's header begins, four bytes before that
                // frame's body.
                const size_t frame_end = next == p.body_at.end() ? p.bytes.size() : *next - 4;
                // Past the frame's end, inside the next header, no body bytes count, so only kept
                // bounds the room.
                const size_t came = p.at < frame_end ? p.body_came() : 0;
                // E.g. 80000 body bytes come before the quiet, which allows 120000.
                EXPECT_LE(p.kept.capacity(), std::max(pelk::ipc_frame_buffer::kept, came + came / 2)) << "at " << p.at;
                ++p.checks;
                p.was_quiet = false;
            }
            // One call in five is quiet before any byte moves, so quiets land inside headers,
            // inside bodies and between frames.
            if (p.random() % 5 == 0) {
                p.was_quiet = true;
                return pelk::ipc_read_quiet;
            }
            const size_t left = p.bytes.size() - p.at;
            if (left == 0) return 0;
            const size_t n = std::min({size, left, static_cast<size_t>(p.random() % 90000 + 1)});
            std::memcpy(buffer, p.bytes.data() + p.at, n);
            p.at += n;
            return static_cast<ssize_t>(n);
        }
    };
    pelk::ipc_frame_buffer kept;
    quiet_peer peer{stream, body_at, random, kept};
    netbuf held;
    std::string held_bytes;
    for (size_t i = 0; i < sent.size(); ++i) {
        // Quiets are not failures: each read must still end with the whole frame.
        ASSERT_TRUE(pelk::read_ipc_frame(&quiet_peer::read, &peer, kept)) << i << " seed " << seed;
        ASSERT_TRUE(kept.view() == sent[i]) << i << " seed " << seed;
        ASSERT_TRUE(held.to_string() == held_bytes) << "lent bytes changed by frame " << i << " seed " << seed;
        if (pick(3) == 0) {
            kept.lend(held);
            held_bytes = sent[i];
        } else if (pick(3) == 0) {
            held.clear();
            held_bytes.clear();
        }
    }
    EXPECT_FALSE(pelk::read_ipc_frame(&quiet_peer::read, &peer, kept));
    EXPECT_TRUE(held.to_string() == held_bytes);
    // Makes sure enough quiets happened for the capacity checks to mean something.
    EXPECT_GT(peer.checks, 100u);
}

TEST(ipc, half_frames_and_silent_clients_do_not_stop_the_server) {
    // A short timeout drops silent clients within the test's time; the usual value is set back at
    // the end.
    pelk::detail::set_ipc_connection_timeout_ms(300);
    const std::string name = unique_name("half");
    echo server(name);
    // A header cut after two bytes, and a header followed by fewer body bytes than it announces,
    // each closed at once by the client.
    for (const std::string& bytes : {std::string("\x05\x00", 2), std::string("\x0a\x00\x00\x00" "abc", 7)}) {
        const int fd = raw_connect(server.path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::string reply;
    EXPECT_TRUE(pelk::sendCommand(name, "after half", &reply));
    EXPECT_EQ(reply, "re:after half");

    // A client that connects and stays silent is timed out; the next one is served.
    const int idle = raw_connect(server.path());
    // idle sends nothing; half sends a header and part of its body and then stays open.
    ASSERT_GE(idle, 0);
    const int half = raw_connect(server.path());
    ASSERT_GE(half, 0);
    ASSERT_EQ(::write(half, "\x08\x00\x00\x00xy", 6), 6);
    // A new client is served while both stalled connections are still open.
    EXPECT_TRUE(pelk::sendCommand(name, "after idle", &reply));
    EXPECT_EQ(reply, "re:after idle");
    char c;
    // The read blocks until the server closes after the timeout, and 0 is that close.
    EXPECT_EQ(::read(idle, &c, 1), 0);  // closed by the server
    EXPECT_EQ(::read(half, &c, 1), 0);
    ::close(idle);
    ::close(half);
    pelk::detail::set_ipc_connection_timeout_ms(30000);
}

// A server whose thread starts only when asked.
struct started_later : pelk::ipc {
    // Unlike echo, the constructor does not call start, so a test picks the moment the server's
    // thread begins.
    explicit started_later(const std::string& name) : ipc(name, true, false) {}
    ~started_later() override { stop(); }
    using ipc::handle;
    std::string handle(const std::string& request) override { return "re:" + request; }
};

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time of the whole process in seconds, used to tell a waiting thread
    // from a spinning one.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, a connection is refused at once; with none to spare
// either, the server waits without spinning and serves the connection once
// descriptors come back.
TEST(ipc, running_out_of_descriptors) {
    const std::string name = unique_name("fds");
    started_later server(name);
    // Made before: connecting takes no new descriptor of the test's.
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int refused = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_GE(refused, 0);
    // The path is copied without a terminator, and the rest of the zeroed address ends it.
    const auto connect_to = [&](int fd) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, server.path().data(), server.path().size());
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    };
    {
        // Started with nothing free: not even its spare.
        const test_support::descriptors_used_up used(0);
        // start runs only inside this scope, so the server begins with no descriptor to spare.
        server.start();
        ASSERT_TRUE(connect_to(waiting));
        // The frame waits in the socket buffer even though the server cannot accept yet.
        ASSERT_TRUE(pelk::write_ipc_frame(waiting, "late"));
        const double before = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Less than 0.1 s of CPU over a 500 ms sleep shows the server waits rather than spins.
        EXPECT_LT(cpu_seconds() - before, 0.1);
    }
    std::string reply;
    // The scope has ended and descriptors are free again, so the waiting connection is accepted
    // and answered.
    EXPECT_TRUE(pelk::read_ipc_frame(waiting, reply));
    EXPECT_EQ(reply, "re:late");
    // Served: the server holds its spare again. Its end of the connection
    // must be closed too, or its number would come free meanwhile.
    char end;
    EXPECT_EQ(::read(waiting, &end, 1), 0);
    {
        const test_support::descriptors_used_up used(0);
        ASSERT_TRUE(connect_to(refused));
        pollfd p{refused, POLLIN, 0};
        // The connection becomes readable within 5 s and recv returns 0: the server closed it
        // without a reply.
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        char c;
        EXPECT_EQ(::recv(refused, &c, 1, MSG_DONTWAIT), 0);
    }
    // Once descriptors are back, the server serves as before.
    EXPECT_TRUE(pelk::sendCommand(name, "after", &reply));
    EXPECT_EQ(reply, "re:after");
    ::close(waiting);
    ::close(refused);
}

TEST(ipc, stale_file_replaced_and_stop_removes_the_file) {
    const std::string name = unique_name("stale");
    const std::string path = "/tmp/" + name + ".ipc";
    {
        // A socket file left by an earlier run that nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    std::string reply;
    // With nobody listening on the old file, sending fails.
    EXPECT_FALSE(pelk::sendCommand(name, "nobody", &reply));
    // The server replaces the stale file; with group_only the new file gets mode 0660.
    echo server(name, true);
    EXPECT_EQ(file_mode(path), 0660u);
    EXPECT_TRUE(pelk::sendCommand(name, "x", &reply));
    server.stop();
    EXPECT_FALSE(server.serving());
    // access failing shows stop removed the socket file.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(pelk::sendCommand(name, "x", &reply));
    server.stop();  // stop is final and may repeat
}

TEST(ipc, long_names_are_cut_alike_on_both_sides) {
    // Far longer than sun_path, so the path has to be cut.
    const std::string name = unique_name("long") + std::string(150, 'n');
    echo server(name);
    EXPECT_EQ(server.path().size(), 108u);
    // Server and client cut to the same 108 bytes, so both reach the same file.
    EXPECT_EQ(server.path(), ("/tmp/" + name + ".ipc").substr(0, 108));
    std::string reply;
    EXPECT_TRUE(pelk::sendCommand(name, "long", &reply));
    EXPECT_EQ(reply, "re:long");
    server.stop();
    EXPECT_NE(::access(server.path().c_str(), F_OK), 0);
}

TEST(ipc, endpoint_that_cannot_open) {
    // The name asks for a directory that does not exist under /tmp, so the socket cannot be bound.
    const std::string name = unique_name("missing_dir") + "/x";
    try {
        echo server(name);
        ADD_FAILURE() << "no exception";
    } catch (const pelk::exception& e) {
        // rfind(prefix, 0) == 0 means the message begins with that prefix.
        EXPECT_EQ(std::string(e.what()).rfind(":Error from 'socket' (called in 'ipc'): ", 0), 0u) << e.what();
    }
    struct quiet : pelk::ipc {
        // Constructed with false as the second argument, the same endpoint throws nothing and
        // simply does not serve.
        explicit quiet(const std::string& n) : ipc(n, false, false) { start(); }
        using ipc::handle;
        std::string handle(const std::string&) override { return {}; }
    } q(name);
    EXPECT_FALSE(q.serving());
}

TEST(ipc, home_endpoint_by_flag) {
    test_support::temp_dir home;
    const char* old = std::getenv("HOME");
    // Copied now, because the pointer from getenv may not survive setenv.
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const std::string name = unique_name("home");
    std::string path;
    int listener = -1;
    ASSERT_TRUE(pelk::open_ipc_socket(path, name, true, listener, true, true));
    // The endpoint lies in the HOME set above.
    EXPECT_EQ(path, (home / (name + ".ipc")).string());
    // A one-shot server: accepts a single connection, reads one frame and answers it with "home:"
    // in front.
    std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        std::string request;
        if (pelk::read_ipc_frame(c, request)) pelk::write_ipc_frame(c, "home:" + request);
        ::close(c);
    });
    std::string reply;
    EXPECT_TRUE(pelk::sendCommandEx(name, "hi", 4, &reply));
    EXPECT_EQ(reply, "home:hi");
    server.join();
    ::close(listener);
    // HOME is set back, or removed if it was not set before.
    if (old) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(ipc, concurrent_clients) {
    const std::string name = unique_name("many");
    echo server(name);
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    // 4 threads of 25 requests each make 100; a reply counts only if it matches its own request,
    // so a crossed reply lowers the count.
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string request = std::to_string(t) + "/" + std::to_string(i);
                std::string reply;
                if (pelk::sendCommand(name, request, &reply) && reply == "re:" + request) ++good;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), 100);
}

int fake_socket_calls = 0;
// Counts calls and returns a made-up descriptor; the test expects no calls, showing the hook runs
// in place of the function it is given.
int fake_socket(int, int, int) {
    ++fake_socket_calls;
    return 1000;
}

TEST(create_socket, host_hooks_in_order_and_reserved_descriptors) {
    static std::vector<std::string> seen;
    // Logs which hook ran and whether it received a make and a close function, and returns 42 so
    // create_socket's result shows that a hook answered.
    auto record = [](const char* form, pelk::socket_fn make, pelk::close_fn close) {
        seen.push_back(std::string(form) + (make ? " make" : " -") + (close ? " close" : " -"));
        return 42;
    };
    // Lambdas that convert to socket_hook cannot capture, so a static pointer lets them reach
    // record.
    static decltype(record)* rec = &record;
    pelk::detail::socket_hook first = [](int, int, int, pelk::socket_fn m, pelk::close_fn c) { return (*rec)("1", m, c); };
    pelk::detail::socket_hook second = [](int, int, int, pelk::socket_fn m, pelk::close_fn c) { return (*rec)("2", m, c); };
    pelk::detail::socket_hook third = [](int, int, int, pelk::socket_fn m, pelk::close_fn c) { return (*rec)("3", m, c); };
    pelk::detail::set_socket_hooks(first, second, third);
    // With all three hooks set, only the third runs, and it is the only one handed a close
    // function.
    EXPECT_EQ(pelk::create_socket(AF_UNIX, SOCK_STREAM, 0), 42);
    pelk::detail::set_socket_hooks(first, second, nullptr);
    EXPECT_EQ(pelk::create_socket(AF_UNIX, SOCK_STREAM, 0), 42);
    pelk::detail::set_socket_hooks(first, nullptr, nullptr);
    // Even with fake_socket passed in, only the first hook runs and fake_socket is never called.
    EXPECT_EQ(pelk::create_socket(AF_UNIX, SOCK_STREAM, 0, &fake_socket), 42);
    pelk::detail::set_socket_hooks(nullptr, nullptr, nullptr);
    // Each create_socket ran exactly one hook: the last one set.
    EXPECT_EQ(seen, (std::vector<std::string>{"3 make close", "2 make -", "1 make -"}));
    EXPECT_EQ(fake_socket_calls, 0);

    // The next free number is reserved: it is skipped and closed again.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::close(probe);
    // Opening and closing a socket found the lowest free number, which is now reserved.
    pelk::detail::reserve_fd(probe);
    const int fd = pelk::create_socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_NE(fd, probe);
    EXPECT_GE(fd, 0);
    errno = 0;
    // EBADF shows the reserved number was closed again after being skipped.
    EXPECT_EQ(::fcntl(probe, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
    // Released so that later tests get normal descriptor numbers.
    pelk::detail::release_reserved_fd(probe);
}

} // namespace
