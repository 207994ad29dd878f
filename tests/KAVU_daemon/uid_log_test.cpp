// The budgets of the lines local users cause: against a plain model of
// token buckets over the bytes each line takes in the log file.

#include "KAVU_daemon/uid_log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point fake_now_value{std::chrono::hours(1)};
clock_type::time_point fake_now() { return fake_now_value; }

// What a line takes in the log file: stamp, blank, the line with every
// control byte and backquote as three bytes, line feed.
size_t bytes_in_file(const std::string& line) {
    size_t n = 22;
    for (char c : line) n += static_cast<unsigned char>(c) < 0x20 || c == '`' ? 3 : 1;
    return n;
}

std::string tag(uid_t uid) { return uid == 0 ? "" : "uid " + std::to_string(uid) + ": "; }

class uid_log : public ::testing::Test {
protected:
    void SetUp() override { daemon_impl::detail::set_uid_log_clock(&fake_now); }
    void TearDown() override {
        daemon_impl::detail::set_uid_log_clock(nullptr);
        daemon_impl::detail::set_uid_log_budget(64 * 1024, 1024);
        daemon_impl::detail::set_users_log_budget(256 * 1024, 4 * 1024);
    }
};

// The rules, plainly: per uid a bucket, one more for all uids but root;
// every line asks both, and a uid other than root must leave in the second
// at least a sixteenth of what it took of it lately (its take fading by e
// every 16 s); a
// writer's refused lines are told before its next written one, or by the
// uid's next written line once the writer is gone.
struct model {
    struct bucket {
        double left;
        double at;  // seconds
    };
    struct limits {
        double burst, rate;
    };
    limits uid_limits, users_limits;
    std::map<uid_t, bucket> by_uid;
    std::optional<bucket> users;
    std::map<uid_t, uint64_t> untold;
    std::map<uid_t, bucket> taken;  // left: bytes taken as of at

    static double level(std::optional<bucket>& b, const limits& l, double now) {
        if (!b) b = bucket{l.burst, now};
        b->left = std::min(l.burst, b->left + (now - b->at) * l.rate);
        b->at = now;
        return b->left;
    }
    // The lines written for one line asked by a writer of uid with dropped
    // lines of its own; none when refused.
    std::vector<std::string> line(uid_t uid, uint64_t& dropped, const std::string& composed,
                                  const std::string& notice_head, double now) {
        const uint64_t owed = dropped + untold[uid];
        const std::string notice =
            notice_head + std::to_string(owed) + " lines of uid " + std::to_string(uid) + " not logged";
        double charge = static_cast<double>(bytes_in_file(tag(uid) + composed));
        if (owed != 0) charge += static_cast<double>(bytes_in_file(tag(uid) + notice));
        std::optional<bucket> mine;
        if (by_uid.count(uid)) mine = by_uid[uid];
        const double uid_left = level(mine, uid_limits, now);
        const double users_left = uid == 0 ? charge : level(users, users_limits, now);
        const double lately = taken.count(uid) ? taken[uid].left * std::exp(-(now - taken[uid].at) / 16) : 0;
        by_uid[uid] = *mine;
        if (uid_left < charge || (uid != 0 && users_left - lately / 16 < charge)) {
            ++dropped;
            return {};
        }
        by_uid[uid].left -= charge;
        if (uid != 0) {
            users->left -= charge;
            taken[uid] = {lately + charge, now};
        }
        untold.erase(uid);
        dropped = 0;
        std::vector<std::string> out;
        if (owed != 0) out.push_back(tag(uid) + notice);
        out.push_back(tag(uid) + composed);
        return out;
    }
};

TEST_F(uid_log, EveryLineIsChargedWhatTheFileTakesAgainstAPlainModel) {
    constexpr unsigned seed = 20260118;
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    daemon_impl::detail::set_uid_log_budget(3000, 400);
    daemon_impl::detail::set_users_log_budget(5000, 700);
    model m{{3000, 400}, {5000, 700}, {}, {}, {}, {}};

    const std::string prefix = "s7";
    const pelk::logger plain("x");
    const pelk::logger prefixed(" client", &prefix);
    const uid_t uids[] = {0, 1001, 1002, 1003};
    struct writer {
        uid_t uid;
        std::unique_ptr<daemon_impl::uid_lines> lines;
        uint64_t dropped = 0;
    };
    std::vector<writer> writers;
    for (int i = 0; i < 8; ++i)
        writers.push_back({uids[i % 4], std::make_unique<daemon_impl::uid_lines>(uids[i % 4])});
    const auto text = [&] {
        std::string t;
        const int length = pick(5) == 0 ? pick(2000) : pick(120);
        for (int i = 0; i < length; ++i) {
            const int kind = pick(10);
            t += kind == 0 ? static_cast<char>(pick(32)) : kind == 1 ? '`' : static_cast<char>('a' + pick(26));
        }
        return t;
    };

    test_support::log_capture log;
    const auto start = fake_now_value;
    size_t written = 0, refused = 0;
    for (int step = 0; step < 20000; ++step) {
        const double now = std::chrono::duration<double>(fake_now_value - start).count();
        const int what = pick(100);
        writer& w = writers[static_cast<size_t>(pick(static_cast<int>(writers.size())))];
        std::vector<std::string> expected;
        if (what < 8) {
            fake_now_value += std::chrono::milliseconds(pick(4000));
            continue;
        } else if (what < 11) {
            // The writer goes; a new one of the same uid takes its place.
            w.lines.reset();
            m.untold[w.uid] += std::exchange(w.dropped, 0);
            w.lines = std::make_unique<daemon_impl::uid_lines>(w.uid);
            continue;
        } else if (what < 50) {
            const std::string t = text();
            const pelk::logger& lg = pick(2) ? plain : prefixed;
            w.lines->write(lg, t);
            expected = m.line(w.uid, w.dropped, lg.line(t), lg.line(""), now);
        } else if (what < 85) {
            const std::string a = text(), b = text();
            w.lines->log(prefixed, pelk::fmt<"got: %1% and %2%">(), a, b);
            expected = m.line(w.uid, w.dropped, prefixed.line("got: " + a + " and " + b), prefixed.line(""), now);
        } else {
            const std::string t = text();
            w.lines->write_line(t);
            expected = m.line(w.uid, w.dropped, t, "", now);
        }
        (expected.empty() ? refused : written) += 1;
        ASSERT_EQ(log.take(), expected) << "step " << step << " seed " << seed;
    }
    // Both ways were taken often.
    EXPECT_GT(written, 2000u);
    EXPECT_GT(refused, 2000u);
}

TEST_F(uid_log, AQuietUserKeepsItsLinesWhileSevenOthersFlood) {
    // 60 s of the service's clock in 10 ms steps, the default budgets: seven
    // uids each try far more than their own budget allows, another writes a
    // line every 3 s.
    constexpr unsigned seed = 7601;
    std::mt19937 random(seed);
    test_support::log_capture log;
    const pelk::logger lg("agent_connection");
    const std::string flood(80, 'f');
    std::vector<uid_t> uids;
    std::vector<std::unique_ptr<daemon_impl::uid_lines>> writers;
    for (uid_t u = 1001; u <= 1007; ++u) {
        uids.push_back(u);
        writers.push_back(std::make_unique<daemon_impl::uid_lines>(u));
    }
    constexpr uid_t quiet = 2001;
    int quiet_sent = 0;
    for (int step = 0; step < 6000; ++step) {
        std::vector<int> order{0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(order.begin(), order.end(), random);
        for (const int who : order) {
            if (who < 7) {
                for (int i = 0; i < 2; ++i) writers[static_cast<size_t>(who)]->write(lg, flood);
            } else if (step % 300 == 150) {
                daemon_impl::write_for_uid(quiet, lg, "quiet line " + std::to_string(quiet_sent++));
            }
        }
        fake_now_value += std::chrono::milliseconds(10);
    }
    std::map<uid_t, size_t> written;
    std::vector<std::string> quiet_lines;
    for (const std::string& line : log.take()) {
        for (uid_t u : uids)
            if (line == tag(u) + lg.line(flood)) ++written[u];
        if (line.starts_with(tag(quiet))) quiet_lines.push_back(line);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < quiet_sent; ++i) expected.push_back(tag(quiet) + lg.line("quiet line " + std::to_string(i)));
    EXPECT_EQ(quiet_lines, expected);
    size_t total = 0;
    for (uid_t u : uids) total += written[u];
    // Every flooding uid writes, and none is held far below an even share.
    for (uid_t u : uids) EXPECT_GE(written[u] * 7 * 3, total) << "uid " << u << " of " << total;
}

TEST_F(uid_log, UidsBurstingAtTheSameInstantShareTheWholeBudgetOfAllUsers) {
    // The default budgets: 64 KiB each uid, 256 KiB all uids together.
    constexpr double uid_burst = 64 * 1024, users_burst = 256 * 1024;
    const pelk::logger lg("agent_connection");
    const std::string text(80, 'b');
    for (const uid_t uids : {2u, 4u, 6u, 8u}) {
        daemon_impl::detail::set_users_log_budget(static_cast<size_t>(users_burst), 4 * 1024);
        test_support::log_capture log;
        std::vector<std::unique_ptr<daemon_impl::uid_lines>> writers;
        for (uid_t u = 0; u < uids; ++u) writers.push_back(std::make_unique<daemon_impl::uid_lines>(3001 + u));
        // 700 lines each, taking turns, with no time between them.
        for (int i = 0; i < 700; ++i)
            for (const auto& w : writers) w->write(lg, text);
        std::map<uid_t, double> bytes;
        double total = 0;
        for (const std::string& line : log.take()) {
            for (uid_t u = 0; u < uids; ++u)
                if (line.starts_with(tag(3001 + u))) bytes[u] += static_cast<double>(bytes_in_file(line));
            total += static_cast<double>(bytes_in_file(line));
        }
        // What the uids' own budgets allow, up to what all may take; a
        // little may stay for a uid that has taken nothing.
        const double allowed = std::min(uids * uid_burst, users_burst);
        EXPECT_LE(total, users_burst) << uids << " uids";
        EXPECT_GE(total, 0.95 * allowed) << uids << " uids";
        for (uid_t u = 0; u < uids; ++u) {
            EXPECT_LE(bytes[u], uid_burst) << "uid " << 3001 + u << " of " << uids;
            EXPECT_GE(bytes[u] * uids * 1.1, total) << "uid " << 3001 + u << " of " << uids;
        }
    }
}

TEST_F(uid_log, ALinesCostCountsItsTagForUidsOfEveryLength) {
    const pelk::logger lg("x");
    for (const uid_t uid : {1u, 9u, 10u, 99u, 100u, 65534u, 4294967294u}) {
        const size_t cost = bytes_in_file(tag(uid) + lg.line("a line"));
        for (const size_t budget : {cost - 1, cost}) {
            daemon_impl::detail::set_uid_log_budget(budget, 0);
            test_support::log_capture log;
            daemon_impl::write_for_uid(uid, lg, "a line");
            EXPECT_EQ(log.take().size(), budget == cost ? 1u : 0u) << "uid " << uid << " budget " << budget;
        }
    }
}

TEST_F(uid_log, LinesOfAThreadAreChargedWhileItsScopeLives) {
    daemon_impl::detail::set_uid_log_budget(1000, 0);
    test_support::log_capture log;
    const pelk::logger lg("sdbus");
    const std::string line = lg.line("a line of eighty-one bytes in the file, stamped and fed");
    const size_t cost = bytes_in_file(tag(1001) + line);
    {
        const daemon_impl::charged_to_uid charged(1001);
        for (size_t i = 0; i < 1000 / cost + 5; ++i) lg.log("a line of eighty-one bytes in the file, stamped and fed");
        // Another thread's lines are its own.
        std::thread([&] { lg.log("elsewhere"); }).join();
        {
            // Root's lines are the service's own.
            const daemon_impl::charged_to_uid root(0);
            lg.log("root's");
        }
    }
    lg.log("after");
    std::vector<std::string> expected(1000 / cost, tag(1001) + line);
    expected.push_back("sdbus: elsewhere");
    expected.push_back("sdbus: root's");
    expected.push_back("sdbus: after");
    EXPECT_EQ(log.take(), expected);
}

} // namespace
