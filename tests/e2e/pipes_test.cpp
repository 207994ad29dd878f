// The TCP bridge and the in-memory pipe on their own.

#include "tests/support/loopback_transport.h"
#include "tests/support/rfb_image.h"
#include "tests/support/tcp_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace {

using namespace test_support;
using namespace std::chrono_literals;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
    return s;
}

// A large write arrives whole and in order both ways; the peer closing is
// reported once; sends fail after the socket has gone.
TEST(tcp_bridge, carries_bytes_both_ways_and_reports_the_end) {
    tcp_listener listener;
    auto client = tcp_connect(listener.port(), 10s);
    ASSERT_TRUE(client);
    auto server = listener.accept(10s);
    ASSERT_TRUE(server);

    std::mutex m;  // guards the two strings and the count
    std::string at_server, at_client;
    int closes = 0;
    server->start([&](netbuf& b) { std::lock_guard l(m); at_server += b.to_string(); },
                  [&] { std::lock_guard l(m); ++closes; });
    client->start([&](netbuf& b) { std::lock_guard l(m); at_client += b.to_string(); }, [] {});

    const std::string big = pattern(3 << 20);
    netbuf out(big);
    ASSERT_TRUE(client->send(out));
    EXPECT_TRUE(out.empty());
    netbuf back("answer");
    ASSERT_TRUE(server->send(back));
    ASSERT_TRUE(poll_until([&] { std::lock_guard l(m); return at_server.size() == big.size() && at_client.size() == 6; }, 20s));
    {
        std::lock_guard l(m);
        EXPECT_EQ(at_server, big);
        EXPECT_EQ(at_client, "answer");
    }
    EXPECT_EQ(client->bytes_sent(), big.size());
    EXPECT_EQ(server->bytes_received(), big.size());

    client->close();
    ASSERT_TRUE(poll_until([&] { std::lock_guard l(m); return closes == 1; }, 10s));
    netbuf late("late");
    EXPECT_FALSE(client->send(late));
    server->close();
    std::lock_guard l(m);
    EXPECT_EQ(closes, 1);
}

TEST(tcp_bridge, nobody_there) {
    tcp_listener listener;
    EXPECT_FALSE(listener.accept(50ms));
    uint16_t unused = listener.port();
    { tcp_listener gone; unused = gone.port(); }
    EXPECT_FALSE(tcp_connect(unused, 2s));
}

// Pieces arrive in order on the channel's thread; close follows the last one.
TEST(loopback_channel, delivers_in_order_on_its_own_thread_then_closes) {
    loopback_channel ch;
    std::mutex m;  // guards got, threads and closed_after
    std::string got;
    std::set<std::thread::id> threads;
    size_t closed_after = 0;
    for (int i = 0; i < 100; ++i) {
        netbuf piece(std::to_string(i) + ",");
        ch.send(piece);
        EXPECT_TRUE(piece.empty());
    }
    ch.start([&](netbuf& b) {
        std::lock_guard l(m);
        got += b.to_string();
        threads.insert(std::this_thread::get_id());
    },
             [&] {
                 std::lock_guard l(m);
                 closed_after = got.size();
             });
    ch.close();
    netbuf dropped("x");
    ch.send(dropped);
    ASSERT_TRUE(ch.wait_idle(10s));
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + ",";
    std::lock_guard l(m);
    EXPECT_EQ(got, want);
    EXPECT_EQ(closed_after, want.size());
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(ch.bytes_sent(), want.size());
}

// A close is work like a piece: a channel that has delivered everything is
// not idle until the close has been delivered too. Each round closes an
// idle channel, so that the wait begins while the thread has yet to wake.
TEST(loopback_channel, idle_only_after_the_close_is_delivered) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        loopback_channel ch;
        std::atomic<int> delivered{0};
        std::atomic<bool> closed{false};
        ch.start([&](netbuf&) { ++delivered; }, [&] { closed = true; });
        netbuf piece("p");
        ch.send(piece);
        ASSERT_TRUE(ch.wait_idle(10s));
        ASSERT_EQ(delivered.load(), 1);
        ch.close();
        ASSERT_TRUE(ch.wait_idle(10s));
        ASSERT_TRUE(closed.load());
    }
}

// Two sides that answer each other: the pipe is idle only when neither has
// anything left, and transports report through it.
TEST(loopback_pipe, idle_after_a_conversation) {
    loopback_pipe pipe;
    pelk::refc_obj<loopback_transport<>> a(new loopback_transport<>(pipe.a_to_b));
    pelk::refc_obj<loopback_transport<>> b(new loopback_transport<>(pipe.b_to_a));
    std::atomic<int> a_got{0}, b_got{0};
    pipe.a_to_b->start([&](netbuf& bytes) {
        ++b_got;
        if (bytes.to_string() != "stop") {
            netbuf reply("pong");
            b->send(reply);
        }
    });
    pipe.b_to_a->start([&](netbuf&) {
        const int n = ++a_got;
        netbuf next(n < 50 ? "ping" : "stop");
        if (n <= 50) a->send(next);
    });
    netbuf first("ping");
    a->send(first);
    ASSERT_TRUE(pipe.wait_idle(20s));
    EXPECT_EQ(a_got.load(), 50);
    EXPECT_EQ(b_got.load(), 51);
    a->user_message("hello");
    a->closed();
    EXPECT_TRUE(a->was_closed());
    EXPECT_EQ(a->user_messages(), std::vector<std::string>{"hello"});
    pipe.stop();
}

} // namespace
