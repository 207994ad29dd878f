#pragma once
// Byte counts with time stamps, from which a transfer derives its link rate,
// its flow-control window and its rate-limit sleeps. Not locked: the owning
// transfer serialises every call.
//
// Every operation that reads the clock takes it as now (milliseconds of the
// host's relative time). The clock is taken as never going back: an earlier
// now counts as the latest one seen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace ft {

class rate_meter {
public:
    struct interval {
        int64_t start;
        int64_t duration;  // -1 while open
        int64_t paused;
        int64_t bytes;
    };

    explicit rate_meter(int64_t now);

    void add_sample(int64_t bytes, int64_t now);
    // A sample that also opens a new interval, or counts towards the oldest
    // open one (towards none when none is open).
    void add_interval_bytes(int64_t bytes, bool open_interval, int64_t now);
    // Paused time of the newest open interval.
    void add_pause(int64_t ms);
    // Closes the oldest open interval and recomputes interval_rate.
    void close_intervals(int64_t now);
    // Drops samples older than 5 s instead of 30 s (keeping two).
    void prune_recent(int64_t now);

    // Bytes per millisecond over the samples held; 0 without elapsed time.
    int64_t bytes_per_ms(int64_t now);
    // How far the recent rate is above target (units of 1,024 bytes per
    // second), weighted over 7, 5 and 2 s windows; 0 when not above.
    int64_t delay_for(uint64_t target, int64_t now);

    // Bytes per millisecond over the intervals, as of the last close_intervals.
    int64_t interval_rate() const { return interval_rate_; }
    // Bytes of the samples pruned so far.
    uint64_t total() const { return total_; }
    int64_t created() const { return created_; }
    size_t sample_count() const { return samples_.size(); }
    const std::deque<interval>& intervals() const { return intervals_; }

private:
    struct sample {
        int64_t time;
        int64_t bytes;
    };
    // The samples younger than length: a suffix of samples_, since sample
    // times never decrease. Sums are kept as samples come and go, so no
    // call walks the queue.
    struct window {
        int64_t length;
        uint64_t first;  // sequence number of its oldest sample
        int64_t bytes;
    };

    int64_t clock(int64_t now);
    void prune(int64_t t);
    void append(int64_t bytes, int64_t now);
    const sample& at(uint64_t seq) const { return samples_[static_cast<size_t>(seq - front_seq_)]; }
    uint64_t end_seq() const { return front_seq_ + samples_.size(); }

    uint64_t total_ = 0;
    int64_t created_;
    int64_t latest_;
    std::deque<sample> samples_;
    uint64_t front_seq_ = 0;  // sequence number of samples_.front()
    int64_t sample_bytes_ = 0;
    std::array<window, 3> windows_;
    std::deque<interval> intervals_;
    size_t closed_ = 0;  // intervals_[0, closed_) are closed, the rest open
    int64_t closed_time_ = 0;
    int64_t closed_bytes_ = 0;
    int64_t interval_rate_ = 0;
};

} // namespace ft
