#include "plugins/file_transfer/src/rate_meter.h"

namespace ft {

namespace {

constexpr int64_t sample_horizon_ms = 30000;
constexpr int64_t recent_horizon_ms = 5000;
constexpr int64_t interval_horizon_ms = 60000;
constexpr size_t always_kept = 2;

} // namespace

rate_meter::rate_meter(int64_t now)
    : created_(now), latest_(now), windows_{{{7000, 0, 0}, {5000, 0, 0}, {2000, 0, 0}}} {}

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
    while (samples_.size() > always_kept && t - samples_.front().time > sample_horizon_ms) {
        const sample& s = samples_.front();
        total_ += static_cast<uint64_t>(s.bytes);
        sample_bytes_ -= s.bytes;
        for (window& w : windows_) {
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
        intervals_.push_back({now, -1, 0, bytes});
    } else {
        for (interval& iv : intervals_) {
            if (iv.duration == -1) {
                iv.bytes += bytes;
                break;
            }
        }
    }
    prune(now);
}

void rate_meter::add_pause(int64_t ms) {
    for (auto it = intervals_.rbegin(); it != intervals_.rend(); ++it) {
        if (it->duration == -1) {
            it->paused += ms;
            return;
        }
    }
}

void rate_meter::close_intervals(int64_t now) {
    now = clock(now);
    int64_t time_sum = 0;
    int64_t byte_sum = 0;
    size_t counted = 0;
    bool closed = false;
    for (interval& iv : intervals_) {
        if (iv.duration == -1) {
            // Only the oldest open interval closes; a younger one stays open
            // and out of the rate.
            if (closed) break;
            iv.duration = now - iv.start;
            closed = true;
        }
        time_sum += iv.duration - iv.paused;
        byte_sum += iv.bytes;
        ++counted;
    }
    interval_rate_ = time_sum == 0 ? 0 : byte_sum / time_sum;
    while (counted > always_kept && now - intervals_.front().start > interval_horizon_ms) {
        intervals_.pop_front();
        --counted;
    }
}

void rate_meter::prune_recent(int64_t now) {
    now = clock(now);
    prune(now + sample_horizon_ms - recent_horizon_ms);
}

int64_t rate_meter::bytes_per_ms(int64_t now) {
    now = clock(now);
    if (samples_.empty()) return 0;
    const int64_t span = now - samples_.front().time;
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
        if (rate > 0 && target < static_cast<uint64_t>(rate / 1024)) {
            const auto t = static_cast<int64_t>(target);
            previous = (rate - t * 1024) / t;
        }
        excess[i] = previous;
    }
    return (excess[0] + 2 * excess[1] + excess[2]) / 4;
}

} // namespace ft
