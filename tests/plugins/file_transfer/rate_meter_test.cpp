/*
 * Checks ft::rate_meter three ways: a table of op sequences, each replayed by run on a fresh meter
 * and then queried at one time; a step-by-step trace of how intervals close and age out; and a
 * seeded random run compared after every step with a model that recomputes every figure by walking
 * its samples. The table and the model both fix the rules: samples more than 30 s old are dropped
 * into total() once more than two remain, delay_for weighs three windows, and close_intervals
 * rates closed intervals net of pauses.
 */
#include "plugins/file_transfer/src/rate_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

// Each kind maps to exactly one meter call in run; open and add both reach add_interval_bytes,
// differing only in its bool.
enum class kind { sample, open, add, pause, close, recent };
// value is bytes for sample, open and add, milliseconds for pause, and ignored by close and
// recent.
struct op {
    kind k;
    int64_t at;  // ms; unused by pause
    int64_t value;
};

// One hundred samples at 100, 200, …, 10000 ms; queried at 10000, the oldest is 9900 ms old, so
// the expected rate is 100 * bytes / 9900.
std::vector<op> every_100ms(int64_t bytes) {
    std::vector<op> ops;
    for (int64_t t = 100; t <= 10000; t += 100) ops.push_back({kind::sample, t, bytes});
    return ops;
}

// Ops are applied strictly in order, since pruning, interval closing and pauses all depend on what
// was added before them.
void run(ft::rate_meter& m, const std::vector<op>& ops) {
    for (const op& o : ops) {
        switch (o.k) {
        case kind::sample: m.add_sample(o.value, o.at); break;
        case kind::open: m.add_interval_bytes(o.value, true, o.at); break;
        case kind::add: m.add_interval_bytes(o.value, false, o.at); break;
        case kind::pause: m.add_pause(o.value); break;
        case kind::close: m.close_intervals(o.at); break;
        case kind::recent: m.prune_recent(o.at); break;
        }
    }
}

// Every meter is created at 0; the figures are read at now.
TEST(rate_meter, figures) {
    // One expected figure per meter query; target feeds only delay_for, and now feeds both
    // bytes_per_ms and delay_for.
    struct row {
        const char* name;
        std::vector<op> ops;
        int64_t now;
        int64_t bytes_per_ms;
        uint64_t target;
        int64_t delay;
        int64_t interval_rate;
        size_t samples;
        uint64_t total;
    };
    // Worked row "older than 30 s": at 40000 the sample at 0 is 40000 ms old with three held, so
    // it goes and its 100 bytes join total; the one at 1000 is 39000 ms old but only two remain,
    // so it stays, giving (200 + 300) / 39000 = 0. In "twice the target", delay is (1053 + 2 *
    // 1065 + 1131) / 4 = 4314 / 4 = 1078.
    const row rows[] = {
        {"new meter", {}, 1000, 0, 100, 0, 0, 0, 0},
        {"only samples of this millisecond", {{kind::sample, 5000, 100}, {kind::sample, 5000, 200}}, 5000, 0, 1, 0, 0, 2, 0},
        {"rate over the samples held", {{kind::sample, 1000, 1000}, {kind::sample, 2000, 3000}}, 3000, 2, 0, 0, 0, 2, 0},
        {"older than 30 s dropped by the next addition, two kept",
         {{kind::sample, 0, 100}, {kind::sample, 1000, 200}, {kind::sample, 40000, 300}},
         40000, 500 / 39000, 0, 0, 0, 2, 100},
        {"the last two survive any age", {{kind::sample, 0, 100}, {kind::sample, 1000, 200}, {kind::sample, 90000, 300}},
         90000, 500 / 89000, 0, 0, 0, 2, 100},
        {"exactly 30 s old stays", {{kind::sample, 0, 100}, {kind::sample, 1, 200}, {kind::sample, 30000, 300}},
         30000, 600 / 30000, 0, 0, 0, 3, 0},
        {"prune_recent keeps 5 s",
         {{kind::sample, 0, 100}, {kind::sample, 1000, 200}, {kind::sample, 4000, 300}, {kind::sample, 6000, 400},
          {kind::recent, 6000, 0}},
         6000, 900 / 5000, 0, 0, 0, 3, 100},
        {"target above every window", every_100ms(1024), 10000, 102400 / 9900, 20, 0, 0, 100, 0},
        // Windows hold 70, 50 and 20 samples, of ages 6900, 4900 and 1900 ms:
        // rates 20776, 20897 and 21557 bytes/s, excesses 1053, 1065, 1131.
        {"twice the target in every window", every_100ms(2048), 10000, 204800 / 9900, 10, 1078, 0, 100, 0},
        // The sample of age exactly 7000 ms is outside every window; the
        // 5 and 2 s windows are below the target and repeat the 7 s excess.
        {"short windows below target repeat the excess",
         {{kind::sample, 3000, 1000000}, {kind::sample, 3500, 70000}, {kind::sample, 9000, 1000}},
         10000, 1071000 / 7000, 5, (10923 - 5120) / 5, 0, 3, 0},
        {"window of age 0 takes the sum as the rate", {{kind::sample, 5000, 1048576}}, 5000, 0, 1, 1048576 - 1024, 0, 1, 0},
        {"target 0", every_100ms(1 << 20), 10000, (100LL << 20) / 9900, 0, 0, 0, 100, 0},
        {"interval closes with its bytes",
         {{kind::open, 0, 100}, {kind::add, 500, 900}, {kind::close, 1000, 0}}, 1000, 1000 / 1000, 0, 0, 1, 2, 0},
        {"pause is taken off the interval", {{kind::open, 0, 1000}, {kind::pause, 0, 250}, {kind::close, 500, 0}},
         500, 1000 / 500, 0, 0, 1000 / 250, 1, 0},
        {"close without an open interval recomputes",
         {{kind::open, 0, 1000}, {kind::close, 1000, 0}, {kind::add, 1500, 500}, {kind::close, 2000, 0}},
         2000, 1500 / 2000, 0, 0, 1, 2, 0},
        {"adding without an open interval records the sample only", {{kind::add, 100, 700}}, 200, 700 / 100, 0, 0, 0, 1, 0},
        {"second open interval ends the walk",
         {{kind::open, 0, 1000}, {kind::open, 400, 5000}, {kind::close, 500, 0}}, 500, 6000 / 500, 0, 0, 1000 / 500, 2, 0},
        {"a clock stepping back counts as the latest time",
         {{kind::sample, 5000, 100}, {kind::sample, 4000, 100}}, 3000, 0, 0, 0, 0, 2, 0},
    };
    // A fresh meter per row keeps rows independent; SCOPED_TRACE puts the row's name on any failed
    // expectation.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ft::rate_meter m(0);
        run(m, r.ops);
        EXPECT_EQ(m.bytes_per_ms(r.now), r.bytes_per_ms);
        EXPECT_EQ(m.delay_for(r.target, r.now), r.delay);
        EXPECT_EQ(m.interval_rate(), r.interval_rate);
        EXPECT_EQ(m.sample_count(), r.samples);
        EXPECT_EQ(m.total(), r.total);
        EXPECT_EQ(m.created(), 0);
    }
}

// The first open interval starts at 0 and the second at 400. The pause lands on the newest open
// interval and the non-opening bytes on the oldest, so the two receive different updates.
TEST(rate_meter, intervals_close_oldest_first_and_age_out) {
    ft::rate_meter m(0);
    m.add_interval_bytes(1000, true, 0);
    m.add_interval_bytes(5000, true, 400);
    m.add_pause(100);  // the newest open one
    m.add_interval_bytes(300, false, 450);  // the oldest open one
    // Only the oldest open interval is closed, with duration 500 and bytes 1000 + 300. The walk
    // stops at the second open interval, so the rate is 1300 / 500 = 2.
    m.close_intervals(500);
    ASSERT_EQ(m.intervals().size(), 2u);
    EXPECT_EQ(m.intervals()[0].duration, 500);
    EXPECT_EQ(m.intervals()[0].bytes, 1300);
    EXPECT_EQ(m.intervals()[0].paused, 0);
    EXPECT_EQ(m.intervals()[1].duration, -1);
    EXPECT_EQ(m.intervals()[1].paused, 100);
    EXPECT_EQ(m.interval_rate(), 1300 / 500);

    // Intervals older than 60 s go once more than two were counted.
    m.close_intervals(1000);  // the second: 600 ms minus 100 paused
    // The second interval closes with 600 ms less 100 paused, which is 500. Summed with the first,
    // that gives 6300 bytes over 1000 ms = 6.
    EXPECT_EQ(m.interval_rate(), 6300 / 1000);
    m.add_interval_bytes(2000, true, 70000);
    // Closing at 71000 first rates all three intervals: 8300 / 2000 = 4. Pruning then drops only
    // the interval at 0. The one at 400 is also more than 60 s old, but once two remain, pruning
    // stops.
    m.close_intervals(71000);
    ASSERT_EQ(m.intervals().size(), 2u);
    EXPECT_EQ(m.intervals()[0].start, 400);
    EXPECT_EQ(m.intervals()[1].start, 70000);
    // Rated over all three before the oldest went.
    EXPECT_EQ(m.interval_rate(), (1300 + 5000 + 2000) / (500 + 500 + 1000));
}

// The meter against a plain model that walks its samples on every query,
// over random traffic with pruning and intervals opening, closing and
// pausing, so the kept sums must stay exact.
TEST(rate_meter, matches_a_walking_model) {
    // The model holds (time, bytes) pairs oldest first and walks them on every query, so the
    // meter's running sums must give the same integer results.
    struct model {
        std::deque<std::pair<int64_t, int64_t>> samples;
        uint64_t total = 0;
        void prune(int64_t t) {
            // At least two samples always stay; each one dropped adds its bytes to total, which is
            // what the meter's total() is compared against.
            while (samples.size() > 2 && t - samples.front().first > 30000) {
                total += static_cast<uint64_t>(samples.front().second);
                samples.pop_front();
            }
        }
        int64_t bytes_per_ms(int64_t now) const {
            if (samples.empty() || now == samples.front().first) return 0;
            int64_t sum = 0;
            for (const auto& s : samples) sum += s.second;
            return sum / (now - samples.front().first);
        }
        // Windows of 7, 5 and 2 s are weighted 1, 2, 1 and divided by 4. A window's rate is its
        // sum times 1000 over the age of its oldest member, or the bare sum at age 0. A window
        // whose rate / 1024 does not exceed the target repeats the previous window's excess, and
        // the first such window contributes 0.
        int64_t delay_for(uint64_t target, int64_t now) const {
            if (target == 0) return 0;
            int64_t previous = 0, weighted = 0;
            const int64_t lengths[] = {7000, 5000, 2000}, weights[] = {1, 2, 1};
            for (int i = 0; i < 3; ++i) {
                int64_t sum = 0, age = -1;
                for (const auto& s : samples) {
                    if (now - s.first >= lengths[i]) continue;
                    sum += s.second;
                    if (age < 0) age = now - s.first;
                }
                const int64_t rate = age < 0 ? 0 : age == 0 ? sum : sum * 1000 / age;
                const auto t = static_cast<int64_t>(target);
                if (t < rate / 1024) previous = (rate - t * 1024) / t;
                weighted += weights[i] * previous;
            }
            return weighted / 4;
        }
        // Intervals as first written: every call walks them all.
        std::deque<ft::rate_meter::interval> intervals;
        int64_t interval_rate = 0;
        // Opening appends an interval with duration -1. Other bytes go to the oldest open
        // interval, or nowhere if none is open.
        void add_interval_bytes(int64_t bytes, bool open, int64_t now) {
            if (open) {
                intervals.push_back({now, -1, 0, bytes});
                return;
            }
            for (auto& iv : intervals)
                if (iv.duration == -1) {
                    iv.bytes += bytes;
                    return;
                }
        }
        void add_pause(int64_t ms) {
            for (auto it = intervals.rbegin(); it != intervals.rend(); ++it)
                if (it->duration == -1) {
                    it->paused += ms;
                    return;
                }
        }
        // Closed intervals at the front are summed until the first open one, which is closed at
        // now. A second open interval ends the walk. The pruning below counts only what was
        // walked, so intervals beyond the walk are never dropped.
        void close_intervals(int64_t now) {
            int64_t time = 0, bytes = 0;
            size_t counted = 0;
            bool closed = false;
            for (auto& iv : intervals) {
                if (iv.duration == -1) {
                    if (closed) break;
                    iv.duration = now - iv.start;
                    closed = true;
                }
                time += iv.duration - iv.paused;
                bytes += iv.bytes;
                ++counted;
            }
            interval_rate = time == 0 ? 0 : bytes / time;
            while (counted > 2 && now - intervals.front().start > 60000) {
                intervals.pop_front();
                --counted;
            }
        }
    };
    // A fixed seed makes a failing round and step reproducible.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 20; ++round) {
        ft::rate_meter m(0);
        model ref;
        int64_t now = 0;
        for (int step = 0; step < 3000; ++step) {
            // Bursts, quiet spells and long gaps.
            const uint64_t r = rng() % 100;
            // 60% of steps keep the same millisecond, 30% advance under 50 ms, 9% under 3 s, and
            // 1% jump 40 s, past the 30 s window.
            now += r < 60 ? 0 : r < 90 ? static_cast<int64_t>(rng() % 50) : r < 99 ? static_cast<int64_t>(rng() % 3000) : 40000;
            const int64_t bytes = static_cast<int64_t>(rng() % 70000);
            if (rng() % 50 == 0) {
                m.prune_recent(now);
                // The model's prune(now + 25000) drops samples with now + 25000 - t > 30000, that
                // is now - t > 5000: the same 5 s that prune_recent keeps.
                ref.prune(now + 25000);
            } else {
                // Interval bytes also count as a sample, which is why the model records a sample
                // on both branches.
                if (rng() % 2) {
                    m.add_sample(bytes, now);
                } else {
                    const bool open = rng() % 3 == 0;
                    m.add_interval_bytes(bytes, open, now);
                    ref.add_interval_bytes(bytes, open, now);
                }
                ref.samples.emplace_back(now, bytes);
                ref.prune(now);
            }
            if (rng() % 4 == 0) {
                m.close_intervals(now);
                ref.close_intervals(now);
            }
            if (rng() % 20 == 0) {
                const int64_t pause = static_cast<int64_t>(rng() % 200);
                m.add_pause(pause);
                ref.add_pause(pause);
            }
            // Compared after every step, with round and step streamed so a failure points at the
            // exact operation.
            ASSERT_EQ(m.interval_rate(), ref.interval_rate) << round << " " << step;
            ASSERT_EQ(m.intervals().size(), ref.intervals.size());
            if (!ref.intervals.empty()) {
                EXPECT_EQ(m.intervals().front().bytes, ref.intervals.front().bytes);
                EXPECT_EQ(m.intervals().back().paused, ref.intervals.back().paused);
            }
            // The target ranges over 0 to 199, so target 0, where delay is 0, is exercised too.
            const uint64_t target = rng() % 200;
            ASSERT_EQ(m.delay_for(target, now), ref.delay_for(target, now)) << round << " " << step;
            ASSERT_EQ(m.bytes_per_ms(now), ref.bytes_per_ms(now));
            ASSERT_EQ(m.sample_count(), ref.samples.size());
            ASSERT_EQ(m.total(), ref.total);
        }
    }
}

} // namespace
