#pragma once
// The decoder's measurements of itself: two-second statistic windows the
// viewer's host queries, the per-update metrics "_kavu.dec.*", running means
// published at the end, and the usage profile of the quality levels.

#include "KAVU/running_mean.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pelk::metric {
class stats_ifc;
class stats_ifc_manager_2;
} // namespace pelk::metric

namespace kavu {

// Millisecond clock; tests pass their own.
using stats_clock = int64_t (*)();

// Ten 200 ms buckets: sums, counts and the maximum over the last two seconds.
class stats_window {
public:
    static constexpr uint64_t bucket_ms = 200;
    static constexpr size_t bucket_count = 10;

    void advance(uint64_t now_ms);
    void add(uint64_t value, uint64_t now_ms);
    // Total sum over total count (integer division), 0 without values.
    uint64_t average(uint64_t now_ms);

    uint64_t total_count() const { return total_count_; }
    uint64_t total_sum() const { return total_sum_; }
    uint64_t maximum() const { return maximum_; }

private:
    struct bucket {
        uint64_t count = 0;
        uint64_t sum = 0;
        uint64_t max = 0;
    };
    std::array<bucket, bucket_count> buckets_{};
    uint64_t current_ = 0;  // time in ms / bucket_ms
    uint64_t total_count_ = 0;
    uint64_t total_sum_ = 0;
    uint64_t maximum_ = 0;
};

// One window each; spare is neither fed nor reported.
enum class decoder_stats : int32_t {
    received_bytes = 0,
    send_bytes = 1,
    update_waits = 2,
    update_times = 3,
    render_times = 4,
    rect_times = 5,
    fps = 6,
    jpeg_pix = 7,
    jpeg_times = 8,
    zrle_pix = 9,
    spare = 10,
    rle_times = 11,
    zrle_times = 12,
};
inline constexpr size_t decoder_stats_count = 13;

// The handles the decoder records into; never null (the inert handle at worst).
struct decoder_metrics {
    pelk::metric::stats_ifc* rec_kbytes;
    pelk::metric::stats_ifc* send_bytes;
    pelk::metric::stats_ifc* update_waits;
    pelk::metric::stats_ifc* update_times;
    pelk::metric::stats_ifc* ftf_times;
    pelk::metric::stats_ifc* rect_times;
    pelk::metric::stats_ifc* jpeg_times;
    pelk::metric::stats_ifc* render_times;
    pelk::metric::stats_ifc* jpeg_times_per_1mpix;
    pelk::metric::stats_ifc* zrle_times_per_1mpix;
    pelk::metric::stats_ifc* rle_times_per_1mpix;
    pelk::metric::stats_ifc* mean_ftf_times;
    pelk::metric::stats_ifc* encoding_start;  // enum of the 13 levels, value level + 1
    pelk::metric::stats_ifc* encoding;

    // Each handle is the one the manager keeps under the metric's name.
    static decoder_metrics from(pelk::metric::stats_ifc_manager_2* manager);
    // Obtained once per process from the process's manager, then kept.
    static const decoder_metrics& process();
};

// Windows and means, written on the decoder's executor and read by the host
// from any thread.
class decoder_statistics {
public:
    explicit decoder_statistics(const decoder_metrics& metrics = decoder_metrics::process(),
                                stats_clock clock = nullptr);
    decoder_statistics(const decoder_statistics&) = delete;
    decoder_statistics& operator=(const decoder_statistics&) = delete;

    // Window only.
    void add(decoder_stats kind, uint64_t value);
    // A statistic posted to the decoder: the render time also goes to its metric.
    void on_stat(decoder_stats kind, uint64_t value);

    void received(uint64_t bytes);
    void sent(uint64_t bytes);
    // At a FramebufferUpdate header: ms since the later of the last request and the
    // end of the previous update.
    void update_started(int64_t wait_ms);
    // At the end of an update: ms since its header and ms since the previous frame
    // end or request.
    void update_ended(int64_t duration_ms, int64_t frame_ms);
    void rect_done(int64_t us);
    void jpeg_rect(int64_t us, int32_t w, int32_t h);
    // The ZRLE decoder's steps of one rectangle of the given pixel count.
    void rle_step(int64_t us, int64_t pixels);
    void inflate_step(int64_t us, int64_t pixels);

    static void describe_stats(std::map<std::string, std::string>& out);
    void get_stats(std::map<std::string, int32_t>& out);

    // Logs and records the per-megapixel means and the frame mean.
    void send_metric_data();

    struct means {
        running_mean jpeg_us_per_pixel;
        running_mean rle_us_per_pixel;
        running_mean inflate_us_per_pixel;
        running_mean frame_ms;
    };
    means current_means();

private:
    uint64_t now() const;
    stats_window& window(decoder_stats kind) { return windows_[static_cast<size_t>(kind)]; }

    const decoder_metrics metrics_;
    const stats_clock clock_;
    std::mutex mutex_;
    std::array<stats_window, decoder_stats_count> windows_;  // guarded by mutex_
    means means_;                                             // guarded by mutex_
};

// How long a session ran at each quality level.
class state_profile {
public:
    static constexpr int32_t levels = 13;
    static constexpr int32_t none = 13;

    explicit state_profile(const decoder_metrics& metrics = decoder_metrics::process(),
                           stats_clock clock = nullptr);
    state_profile(const state_profile&) = delete;
    state_profile& operator=(const state_profile&) = delete;

    // The session is alive: time starts counting.
    void start();
    void switch_state(int32_t level);
    // Closes the current slice and records each level's share in percent.
    void publish();

    int32_t state();
    int64_t time_at(int32_t level);

private:
    int64_t now() const;
    void switch_locked(int32_t level, int64_t now_ms);

    const decoder_metrics metrics_;
    const stats_clock clock_;
    std::mutex mutex_;
    // guarded by mutex_:
    bool active_ = false;
    int64_t start_ = 0;
    int64_t last_ = 0;
    int32_t state_ = none;
    std::array<int64_t, levels> time_{};
};

// At the decoder's end, when the new-metrics flag is on: the means, then the profile.
void publish_decoder_metrics(decoder_statistics& stats, state_profile& profile);

} // namespace kavu
