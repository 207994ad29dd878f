#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(TransferQueue, NumbersPrefixesAndStateNames) {
    // The only test in this program that draws from the process-wide counters.
    const int32_t first = ft::next_transfer_number();
    EXPECT_EQ(first, 1000000001);
    EXPECT_EQ(ft::next_transfer_number(), 1000000002);
    EXPECT_EQ(ft::transfer_state_name(first), "run.id_1000000001");
    EXPECT_EQ(ft::next_log_prefix(), "TRANS.0.");
    EXPECT_EQ(ft::next_log_prefix(), "TRANS.1.");
}

TEST(TransferQueue, IncomingCheck) {
    const netbuf none;
    struct {
        bool sender;
        int64_t type;
        std::string rest;
        bool invalid, ack_now, abort_seen, missing;
    } cases[] = {
        {true, ft::pkt_data, "", true, false, false, false},
        {true, ft::pkt_header, "", true, false, false, false},
        {true, ft::pkt_md5, "", true, false, false, false},
        {false, ft::pkt_data, "", false, false, false, false},
        {true, ft::pkt_ack, "\x00"s, false, true, false, false},
        {false, ft::pkt_ack, "\x14\x01"s, false, false, false, false},
        {false, ft::pkt_ack, "\x15\x01"s, false, false, false, false},
        {true, ft::pkt_ack, "\x03\x01"s, false, false, true, false},
        {false, ft::pkt_ack, "\x02\x01"s, false, false, true, false},
        {false, ft::pkt_ack, "", false, false, false, true},
        {true, ft::pkt_option, "", false, false, false, false},
    };
    for (const auto& c : cases) {
        const netbuf rest(c.rest);
        const auto r = ft::check_incoming(c.sender, c.type, rest);
        EXPECT_EQ(r.answer_invalid, c.invalid) << c.type << " " << c.rest.size();
        EXPECT_EQ(r.ack_now, c.ack_now) << c.type;
        EXPECT_EQ(r.abort_seen, c.abort_seen) << c.type;
        EXPECT_EQ(r.missing_reason, c.missing) << c.type;
        EXPECT_EQ(rest.size(), static_cast<int32_t>(c.rest.size()));  // read from a copy
    }
}

netbuf payload(const std::string& text) {
    netbuf p;
    pelk::netbuf_push_string(p, text);
    return p;
}

// A header that waits for a dialog holds the queue; data that arrives
// meanwhile runs after it, in arrival order.
TEST(TransferQueue, HeldHeaderKeepsDataBehindIt) {
    std::vector<std::string> seen;
    std::vector<std::string> reports;
    std::unique_ptr<ft::packet_queue> q;
    q = std::make_unique<ft::packet_queue>(
        pelk::inline_scheduler(),
        [&](int64_t type, netbuf& rest) {
            std::string text;
            pelk::netbuf_pop_string(rest, text);
            seen.push_back(std::to_string(type) + ":" + text);
            if (type == ft::pkt_header) q->hold();
            if (text == "bad") throw pelk::exception("boom");
        },
        [&](const std::string& text) { reports.push_back(text); });
    q->enqueue(ft::pkt_header, payload("h"));
    q->enqueue(ft::pkt_data, payload("d1"));
    q->enqueue(ft::pkt_data, payload("d2"));
    EXPECT_EQ(seen, std::vector<std::string>{"1:h"});
    EXPECT_TRUE(q->held());
    q->post([&] { q->release(); });
    EXPECT_EQ(seen, (std::vector<std::string>{"1:h", "2:d1", "2:d2"}));

    // A failing step is reported and the queue goes on.
    q->enqueue(ft::pkt_data, payload("bad"));
    q->enqueue(ft::pkt_data, payload("d3"));
    EXPECT_EQ(reports, std::vector<std::string>{"packet exception: boom"});
    EXPECT_EQ(seen.back(), "2:d3");

    // After an abort nothing more reaches the steps.
    q->post([&] { q->set_aborted(); });
    q->enqueue(ft::pkt_data, payload("late"));
    EXPECT_EQ(seen.back(), "2:d3");
}

TEST(TransferQueue, PoolRunsPacketsInOrder) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    constexpr int count = 500;
    ft::packet_queue q(
        ft::transfer_pool(),
        [&](int64_t, netbuf& rest) {
            int32_t v = 0;
            pelk::netbuf_pop_int32(rest, v);
            std::lock_guard<std::mutex> g(m);
            order.push_back(v);
            cv.notify_all();
        },
        [](const std::string&) {});
    for (int i = 0; i < count; ++i) {
        netbuf p;
        pelk::netbuf_push_int32(p, i);
        q.enqueue(ft::pkt_data, p);
    }
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == count; }));
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

} // namespace
