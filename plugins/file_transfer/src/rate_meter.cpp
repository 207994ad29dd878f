/*
 * Transfer speed is measured from timed byte samples. Samples sit in a deque numbered from
 * front_seq_. Three windows of 7000, 5000 and 2000 ms each track the bytes of the samples inside
 * them, using the sequence number of their first sample. Intervals opened and closed in order give
 * a separate rate over the closed ones, leaving out pauses. Every entry point passes its time
 * through clock, so times never go backward.
 */
#include "plugins/file_transfer/src/rate_meter.h"

namespace ft {

namespace {

constexpr int64_t sample_horizon_ms = 30000;
constexpr int64_t recent_horizon_ms = 5000;
constexpr int64_t interval_horizon_ms = 60000;
constexpr size_t always_kept = 2;

} // namespace

// Each window starts as its length in ms, its first sequence number and its byte sum.
rate_meter::rate_meter(int64_t now)
    : created_(now), latest_(now), windows_{{{7000, 0, 0}, {5000, 0, 0}, {2000, 0, 0}}} {}

// A time earlier than one already seen is raised to it, so ages never go negative.
int64_t rate_meter::clock(int64_t now) {
    if (now > latest_) latest_ = now;
    return latest_;
}

void rate_meter::append(int64_t bytes, int64_t now) {
    samples_.push_back({now, bytes});
    sample_bytes_ += bytes;
    // A sample of age 0 lies in every window.
    for (window& w : windows_) w.bytes += bytes;
}

void rate_meter::prune(int64_t t) {
    // Samples older than 30 s are dropped, but the last two are always kept, so bytes_per_ms has a
    // span to measure.
    while (samples_.size() > always_kept && t - samples_.front().time > sample_horizon_ms) {
        const sample& s = samples_.front();
        total_ += static_cast<uint64_t>(s.bytes);
        sample_bytes_ -= s.bytes;
        for (window& w : windows_) {
            // Only a window that still starts at the dropped sample moves past it; the others have
            // already passed it.
            if (w.first == front_seq_) {
                w.bytes -= s.bytes;
                ++w.first;
            }
        }
        samples_.pop_front();
        ++front_seq_;
    }
}

void rate_meter::add_sample(int64_t bytes, int64_t now) {
    now = clock(now);
    append(bytes, now);
    prune(now);
}

void rate_meter::add_interval_bytes(int64_t bytes, bool open_interval, int64_t now) {
    now = clock(now);
    append(bytes, now);
    if (open_interval) {
        // A duration of -1 marks an interval as open until close_intervals sets it.
        intervals_.push_back({now, -1, 0, bytes});
    } else if (closed_ < intervals_.size()) {
        intervals_[closed_].bytes += bytes;  // the oldest open one
    }
    prune(now);
}

void rate_meter::add_pause(int64_t ms) {
    // Open intervals follow the closed ones, so the newest is the last.
    if (closed_ < intervals_.size()) intervals_.back().paused += ms;
}

void rate_meter::close_intervals(int64_t now) {
    now = clock(now);
    // Only the oldest open interval closes; younger ones stay open and out
    // of the rate. Intervals close in the order they opened, so the closed
    // ones are a prefix whose sums are kept.
    if (closed_ < intervals_.size()) {
        interval& iv = intervals_[closed_++];
        iv.duration = now - iv.start;
        // A 10000 ms interval paused for 2000 ms adds 8000 ms. If it carried 80000 bytes,
        // interval_rate_ comes to 10 bytes per ms.
        closed_time_ += iv.duration - iv.paused;
        closed_bytes_ += iv.bytes;
    }
    interval_rate_ = closed_time_ == 0 ? 0 : closed_bytes_ / closed_time_;
    // An interval is dropped only when more than two are closed and it started over 60 s ago, so
    // the front is always a closed one.
    while (closed_ > always_kept && now - intervals_.front().start > interval_horizon_ms) {
        closed_time_ -= intervals_.front().duration - intervals_.front().paused;
        closed_bytes_ -= intervals_.front().bytes;
        intervals_.pop_front();
        --closed_;
    }
}

void rate_meter::prune_recent(int64_t now) {
    now = clock(now);
    // Shifting the time by 25 s turns the 30 s limit into 5 s. At now 100000, a sample from 94000
    // is dropped, while one from 96000 stays.
    prune(now + sample_horizon_ms - recent_horizon_ms);
}

int64_t rate_meter::bytes_per_ms(int64_t now) {
    now = clock(now);
    if (samples_.empty()) return 0;
    const int64_t span = now - samples_.front().time;
    // Time from the oldest kept sample, for example 60000 bytes over 3000 ms, gives 20.
    return span == 0 ? 0 : sample_bytes_ / span;
}

int64_t rate_meter::delay_for(uint64_t target, int64_t now) {
    if (target == 0) return 0;
    now = clock(now);
    std::array<int64_t, 3> excess{};
    int64_t previous = 0;
    for (size_t i = 0; i < windows_.size(); ++i) {
        window& w = windows_[i];
        while (w.first < end_seq() && now - at(w.first).time >= w.length) {
            w.bytes -= at(w.first).bytes;
            ++w.first;
        }
        int64_t rate = 0;  // bytes per second
        if (w.first < end_seq()) {
            const int64_t age = now - at(w.first).time;
            rate = age == 0 ? w.bytes : w.bytes * 1000 / age;
        }
        // The window's rate is compared with target times 1024. For target 100 and rate 204800,
        // excess is (204800-102400)/100, which is 1024. A window at or under target takes the
        // excess of the longer window before it.
        if (rate > 0 && target < static_cast<uint64_t>(rate / 1024)) {
            const auto t = static_cast<int64_t>(target);
            previous = (rate - t * 1024) / t;
        }
        excess[i] = previous;
    }
    // The 5000 ms window counts twice as much as the 7000 and 2000 ms windows.
    return (excess[0] + 2 * excess[1] + excess[2]) / 4;
}

} // namespace ft
