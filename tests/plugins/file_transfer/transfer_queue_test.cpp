#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(TransferQueue, NumbersPrefixesAndStateNames) {
    // Other tests of this program draw from the process-wide counters too,
    // so only a fresh process starts at the first number and prefix 0.
    const int32_t first = ft::next_transfer_number();
    EXPECT_GE(first, 1000000001);
    EXPECT_EQ(ft::next_transfer_number(), first + 1);
    EXPECT_EQ(ft::transfer_state_name(1000000001), "run.id_1000000001");
    const std::string prefix = ft::next_log_prefix();
    ASSERT_EQ(prefix.rfind("TRANS.", 0), 0u) << prefix;
    const int n = std::stoi(prefix.substr(6));
    EXPECT_EQ(prefix, "TRANS." + std::to_string(n) + ".");
    EXPECT_EQ(ft::next_log_prefix(), "TRANS." + std::to_string(n + 1) + ".");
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
    EXPECT_TRUE(q->enqueue(ft::pkt_header, payload("h")));
    EXPECT_TRUE(q->enqueue(ft::pkt_data, payload("d1")));
    EXPECT_TRUE(q->enqueue(ft::pkt_data, payload("d2")));
    EXPECT_EQ(seen, std::vector<std::string>{"1:h"});
    EXPECT_TRUE(q->held());
    q->post([&] { q->release(); });
    EXPECT_EQ(seen, (std::vector<std::string>{"1:h", "2:d1", "2:d2"}));

    // A failing step is reported and the queue goes on.
    EXPECT_TRUE(q->enqueue(ft::pkt_data, payload("bad")));
    EXPECT_TRUE(q->enqueue(ft::pkt_data, payload("d3")));
    EXPECT_EQ(reports, std::vector<std::string>{"packet exception: boom"});
    EXPECT_EQ(seen.back(), "2:d3");

    // After an abort nothing more reaches the steps.
    q->post([&] { q->set_aborted(); });
    EXPECT_TRUE(q->enqueue(ft::pkt_data, payload("late")));
    EXPECT_EQ(seen.back(), "2:d3");
}

// What waits costs its bytes and a packet's overhead, against the queue's own
// limit and the budget it shares; every way a packet leaves (its step, an
// abort, a drop after it) gives its cost back. Here what waits, waits for
// answers (parked): a packet past a limit is refused.
TEST(TransferQueue, WaitingPacketsCostAgainstTheirLimits) {
    constexpr int64_t overhead = ft::packet_queue::packet_overhead;
    const netbuf kib(std::string(1024, 'k'));
    auto shared = std::make_shared<ft::cost_budget>(10 * (1024 + overhead));
    std::vector<int32_t> sizes;
    const auto dispatch = [&](int64_t, netbuf& rest) { sizes.push_back(rest.size()); };
    ft::packet_queue a(pelk::inline_scheduler(), dispatch, [](const std::string&) {}, shared, 4 * (1024 + overhead));
    ft::packet_queue b(pelk::inline_scheduler(), dispatch, [](const std::string&) {}, shared);

    a.post([&] {
        a.hold();
        a.park(true);
    });
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(a.enqueue(ft::pkt_data, kib)) << i;
    EXPECT_FALSE(a.enqueue(ft::pkt_data, kib));  // the queue's own limit
    EXPECT_EQ(a.cost(), 4 * (1024 + overhead));
    b.post([&] {
        b.hold();
        b.park(true);
    });
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(b.enqueue(ft::pkt_data, kib)) << i;
    EXPECT_FALSE(b.enqueue(ft::pkt_data, netbuf()));  // the shared budget: not even an empty packet
    EXPECT_EQ(shared->used(), 10 * (1024 + overhead));
    EXPECT_TRUE(sizes.empty());

    // Their steps run: the cost is back, each packet whole.
    a.post([&] {
        a.park(false);
        a.release();
    });
    EXPECT_EQ(a.cost(), 0);
    EXPECT_EQ(shared->used(), 6 * (1024 + overhead));
    EXPECT_EQ(sizes.size(), 4u);

    // An abort drops what waits, and what comes later costs nothing.
    b.post([&] { b.set_aborted(); });
    EXPECT_EQ(shared->used(), 0);
    EXPECT_TRUE(b.enqueue(ft::pkt_data, kib));
    EXPECT_EQ(shared->used(), 0);
    EXPECT_EQ(sizes.size(), 4u);

    // Other work the packets cause is charged alike, until it goes.
    {
        std::optional<ft::cost_share> c = a.charge(100);
        ASSERT_TRUE(c);
        EXPECT_EQ(a.cost(), 100 + overhead);
        EXPECT_FALSE(a.charge(4 * 1024 + 3 * overhead));
    }
    EXPECT_EQ(a.cost(), 0);
    EXPECT_EQ(shared->used(), 0);

    // Held bytes count in a budget and give it back as they go.
    ft::held_bytes held(shared);
    EXPECT_TRUE(held.append(kib));
    EXPECT_FALSE(held.append(netbuf(std::string(10 * (1024 + overhead), 'x'))));
    EXPECT_EQ(held.size(), 1024);
    held.consume_front(1000);
    EXPECT_EQ(shared->used(), 24);
    EXPECT_EQ(held.take().size(), 24);
    EXPECT_EQ(shared->used(), 0);
}

// A limit reached by packets whose steps will run (a disk behind) makes the
// next packet wait for room, and the thread that delivers it with it, until
// a step makes room or the queue is aborted; one reached by packets that
// wait for answers (parked, or data held for the peer's answer) refuses it
// at once, since only an answer would make room.
TEST(TransferQueue, ALimitPacesWhatWillRunAndRefusesWhatWaitsForAnswers) {
    constexpr int64_t unit = 1024 + ft::packet_queue::packet_overhead;
    const netbuf kib(std::string(1024, 'k'));
    auto shared = std::make_shared<ft::cost_budget>(4 * unit);
    std::atomic<int> ran{0};
    const auto dispatch = [&](int64_t, netbuf&) { ++ran; };
    const auto quiet = [](const std::string&) {};
    ft::packet_queue q(pelk::inline_scheduler(), dispatch, quiet, shared, 3 * unit);
    ft::packet_queue other(pelk::inline_scheduler(), dispatch, quiet, shared);
    // On another thread; whether it returned yet, and what.
    struct late {
        std::atomic<bool> done{false}, queued{false};
        std::thread thread;
        late(ft::packet_queue& into, const netbuf& p) : thread([&into, p, this] {
            queued = into.enqueue(ft::pkt_data, p);
            done = true;
        }) {}
        bool result() {
            thread.join();
            return queued;
        }
    };
    const auto still_waiting = [](late& l) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !l.done;
    };

    // The queue's own limit, then the shared one: each waits for the step.
    q.post([&] { q.hold(); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(ft::pkt_data, kib)) << i;
    {
        late fourth(q, kib);
        EXPECT_TRUE(still_waiting(fourth)) << "the own limit";
        q.post([&] { q.release(); });
        EXPECT_TRUE(fourth.result());
    }
    EXPECT_EQ(ran, 4);
    q.post([&] { q.hold(); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(ft::pkt_data, kib)) << i;
    ASSERT_TRUE(other.enqueue(ft::pkt_data, kib));  // other runs at once: nothing of it waits
    ASSERT_TRUE(other.enqueue(ft::pkt_data, netbuf()));
    {
        const netbuf most(std::string(1024 + 512, 'm'));
        late next(other, most);
        EXPECT_TRUE(still_waiting(next)) << "the shared limit";
        q.post([&] { q.release(); });
        EXPECT_TRUE(next.result());
    }
    EXPECT_EQ(shared->used(), 0);

    // Parked at its own limit, or the shared one full of parked packets:
    // refused at once.
    q.post([&] {
        q.hold();
        q.park(true);
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(ft::pkt_data, kib)) << i;
    EXPECT_FALSE(q.enqueue(ft::pkt_data, kib));
    EXPECT_EQ(shared->parked_use(), 3 * unit);
    EXPECT_FALSE(other.enqueue(ft::pkt_data, netbuf(std::string(1024 + 512, 'm'))));
    // The answer comes: no longer parked, its packets run.
    q.post([&] {
        q.park(false);
        q.release();
    });
    EXPECT_EQ(shared->parked_use(), 0);
    EXPECT_EQ(shared->used(), 0);

    // Data held for the peer's answer is parked from the start.
    {
        ft::held_bytes held(shared);
        ASSERT_TRUE(held.append(netbuf(std::string(4 * unit - 100, 'h'))));
        EXPECT_EQ(shared->parked_use(), 4 * unit - 100);
        EXPECT_FALSE(other.enqueue(ft::pkt_data, kib));
    }
    EXPECT_EQ(shared->parked_use(), 0);

    // An abort ends a wait.
    q.post([&] { q.hold(); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(ft::pkt_data, kib)) << i;
    {
        late waiting(q, kib);
        EXPECT_TRUE(still_waiting(waiting));
        q.post([&] { q.set_aborted(); });
        (void)waiting.result();  // room may come first; nothing waits for ever
    }
    EXPECT_EQ(shared->used(), 0);
}

// A step that hangs (a write to a frozen disk) keeps its queue's packets
// and their cost. A wait for room ends once nothing has come back for the
// no-progress limit, counted from the last give, not from the wait's start,
// so that a second wait on the same hung step ends at once; and a wait ends
// at once when the queue is withdrawn, whatever the step does.
TEST(TransferQueue, AWaitEndsWithoutProgressOrWhenWithdrawn) {
    constexpr int64_t unit = 1024 + ft::packet_queue::packet_overhead;
    const netbuf kib(std::string(1024, 'k'));
    const auto units = [](int64_t n) { return netbuf(std::string(n * unit - ft::packet_queue::packet_overhead, 'u')); };
    const int64_t t0 = 1000000;
    std::atomic<int64_t> clock{t0};
    ft::detail::set_wait_clock([&] { return clock.load(); });
    struct restore {
        ~restore() { ft::detail::set_wait_clock({}); }
    } restore_clock;

    // Every step waits for a permit, as a write waits for the disk.
    std::mutex m;
    std::condition_variable cv;
    int permits = 0, started = 0;
    const auto dispatch = [&](int64_t, netbuf&) {
        std::unique_lock l(m);
        ++started;
        cv.notify_all();
        cv.wait(l, [&] { return permits > 0; });
        --permits;
    };
    const auto allow = [&](int n) {
        std::lock_guard l(m);
        permits += n;
        cv.notify_all();
    };
    const auto until_started = [&](int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return started >= n; });
    };
    auto shared = std::make_shared<ft::cost_budget>(100 * unit);
    ft::packet_queue q(ft::transfer_pool(), dispatch, [](const std::string&) {}, shared, 3 * unit);

    struct waiter {
        std::atomic<bool> done{false}, queued{false};
        std::thread thread;
        waiter(ft::packet_queue& into, const netbuf& p) : thread([&into, p, this] {
            queued = into.enqueue(ft::pkt_data, p);
            done = true;
        }) {}
        ~waiter() { thread.join(); }
        bool waits_on() {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return !done;
        }
        // Ended within a time no wait for room would end by itself.
        bool ended() {
            for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done;
        }
    };

    // The first step hangs with three packets behind it: the own limit.
    ASSERT_TRUE(q.enqueue(ft::pkt_data, kib));
    ASSERT_TRUE(until_started(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(ft::pkt_data, kib)) << i;
    const int64_t limit = ft::no_progress_limit.count();
    {
        waiter w(q, units(2));
        EXPECT_TRUE(w.waits_on());
        // One step goes on after 20 s: one unit back, not yet room for two.
        clock = t0 + 20000;
        allow(1);
        ASSERT_TRUE(until_started(2));
        EXPECT_EQ(q.cost(), 2 * unit);
        clock = t0 + 20000 + limit - 1;
        EXPECT_TRUE(w.waits_on()) << "progress 20 s in counts";
        clock = t0 + 20000 + limit;
        ASSERT_TRUE(w.ended());
        EXPECT_FALSE(w.queued);
    }
    EXPECT_EQ(q.cost(), 2 * unit) << "a refused packet costs nothing";
    {
        waiter again(q, units(2));
        ASSERT_TRUE(again.ended()) << "nothing came back since: no second limit";
        EXPECT_FALSE(again.queued);
    }
    // Progress again; then the transfer is withdrawn while its step hangs.
    allow(1);
    ASSERT_TRUE(until_started(3));
    EXPECT_EQ(q.cost(), unit);
    {
        waiter w(q, units(3));
        EXPECT_TRUE(w.waits_on());
        q.withdraw();
        ASSERT_TRUE(w.ended()) << "withdrawn with the clock standing";
        EXPECT_FALSE(w.queued);
        EXPECT_TRUE(q.withdrawn());
    }
    // The step comes back: what waited behind it is dropped, its cost given back.
    allow(100);
    for (int i = 0; i < 1000 && shared->used() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shared->used(), 0);
    {
        std::unique_lock l(m);
        EXPECT_EQ(started, 3);
    }
    // Nothing of the queue runs after this test's locals.
    std::promise<void> last;
    q.post([&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A hold guard gives its hold back however its scope ends.
TEST(TransferQueue, HoldGuardReleasesOnEveryWayOut) {
    std::vector<int64_t> seen;
    ft::packet_queue q(pelk::inline_scheduler(), [&](int64_t type, netbuf&) { seen.push_back(type); },
                       [](const std::string&) {});
    q.post([&] {
        try {
            const ft::packet_queue::hold_guard hold(q);
            EXPECT_TRUE(q.enqueue(ft::pkt_data, netbuf()));
            EXPECT_TRUE(seen.empty());
            throw pelk::exception("error parsing packet");
        } catch (const pelk::exception&) {
        }
    });
    EXPECT_FALSE(q.held());
    EXPECT_EQ(seen, std::vector<int64_t>{ft::pkt_data});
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
        ASSERT_TRUE(q.enqueue(ft::pkt_data, p));
    }
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == count; }));
    for (int i = 0; i < count; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

} // namespace
