/*
 * Measures the decoder's own behaviour in three ways and publishes the results. Two-second windows
 * of ten 200 ms buckets hold sums, counts and maxima that the host reads through get_stats. Each
 * event is also recorded into the process-wide metric handles, and per-pixel and frame means build
 * up to be published at the end. state_profile counts the time spent at each quality level and,
 * when published, records each level's share in percent. Both classes take their time from an
 * injectable millisecond clock and guard their state with a mutex.
 */
#include "KAVU/decoder_stats.h"

#include "KAVU/codec_util.h"

#include "flag/item.h"
#include "metric/manager_ifc.h"
#include "pelk/clock.h"
#include "pelk/logger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kavu {

namespace {

// Gates the encoding-start metric and end-of-session publishing.
flag::item new_metrics_flag("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);

// Saturating conversions for metric values; e.g. 3,000,000,000 becomes 2,147,483,647.
int32_t to_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}
int32_t to_i32(uint64_t v) {
    return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}
// Negative durations or clock values count as 0 in the windows.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The value saturates to int32; count lets one call record the same value several times.
void record(pelk::metric::stats_ifc* m, int64_t value, int32_t count = 1) { m->add(to_i32(value), count); }

} // namespace

// ---- stats_window

void stats_window::advance(uint64_t now_ms) {
    // Bucket index from the clock; e.g. at 1000 ms the index is 5. An earlier or equal index
    // leaves everything as is, so late values land in the current bucket.
    const uint64_t b = now_ms / bucket_ms;
    if (b <= current_) return;
    // A jump of more than ten buckets leaves nothing from the window, so everything is cleared at
    // once instead of looping.
    if (b - current_ > bucket_count) {
        buckets_ = {};
        total_count_ = total_sum_ = maximum_ = 0;
        current_ = b;
        return;
    }
    bool max_left = false;
    while (current_ < b) {
        ++current_;
        // Each step reuses the oldest slot: its totals leave the window and it is emptied for the
        // new interval.
        bucket& leaving = buckets_[current_ % bucket_count];
        total_count_ -= leaving.count;
        total_sum_ -= leaving.sum;
        if (leaving.max == maximum_) max_left = true;
        leaving = {};
    }
    // The maximum is rescanned only when a cleared bucket might have held it.
    if (max_left) {
        maximum_ = 0;
        for (const bucket& k : buckets_) maximum_ = std::max(maximum_, k.max);
    }
}

void stats_window::add(uint64_t value, uint64_t now_ms) {
    advance(now_ms);
    bucket& k = buckets_[current_ % bucket_count];
    k.count += 1;
    k.sum += value;
    k.max = std::max(k.max, value);
    total_count_ += 1;
    total_sum_ += value;
    maximum_ = std::max(maximum_, value);
}

uint64_t stats_window::average(uint64_t now_ms) {
    advance(now_ms);
    // Integer division; e.g. a sum of 7 over 2 values gives 3.
    return total_count_ == 0 ? 0 : total_sum_ / total_count_;
}

// ---- decoder_metrics

decoder_metrics decoder_metrics::from(pelk::metric::stats_ifc_manager_2* manager) {
    using pelk::metric::enum_factory;
    using pelk::metric::typed_factory;
    auto kept = [manager](const char* name, pelk::metric::metric_factory factory) {
        return pelk::metric::site_handle(manager, name, factory);
    };
    return decoder_metrics{
        kept("_kavu.dec.rec_kbytes", &typed_factory<9>),
        kept("_kavu.dec.send_bytes", &typed_factory<9>),
        kept("_kavu.dec.update_waits", &typed_factory<6>),
        kept("_kavu.dec.update_times", &typed_factory<12>),
        kept("_kavu.dec.ftf_times", &typed_factory<6>),
        kept("_kavu.dec.rect_times", &typed_factory<11>),
        kept("_kavu.dec.jpeg_times", &typed_factory<11>),
        kept("_kavu.dec.render_times", &typed_factory<11>),
        kept("kavu.dec.jpeg_times_per_1Mpix", &typed_factory<11>),
        kept("kavu.dec.zrle_times_per_1Mpix", &typed_factory<11>),
        kept("kavu.dec.rle_times_per_1Mpix", &typed_factory<11>),
        kept("kavu.dec.mean_ftf_times", &typed_factory<6>),
        kept("kavu.encoding_start", &enum_factory<state_profile::levels>),
        kept("kavu.encoding", &enum_factory<state_profile::levels>),
    };
}

const decoder_metrics& decoder_metrics::process() {
    // Built on the first call and shared by every later caller for the rest of the process.
    static const decoder_metrics metrics = from(pelk::metric::get_manager());
    return metrics;
}

// ---- decoder_statistics

decoder_statistics::decoder_statistics(const decoder_metrics& metrics, stats_clock clock)
    : metrics_(metrics), clock_(clock != nullptr ? clock : &pelk::tick_ms) {}

// The clock is read before any lock is taken, and negative readings become 0.
uint64_t decoder_statistics::now() const { return non_negative(clock_()); }

void decoder_statistics::add(decoder_stats kind, uint64_t value) {
    // Kinds outside the table are ignored rather than indexing past the array.
    if (static_cast<size_t>(kind) >= decoder_stats_count) return;
    const uint64_t t = now();
    std::lock_guard lock(mutex_);
    window(kind).add(value, t);
}

void decoder_statistics::on_stat(decoder_stats kind, uint64_t value) {
    add(kind, value);
    // Only the render time also goes to its metric; other kinds stay in the windows.
    if (kind == decoder_stats::render_times) record(metrics_.render_times, to_i32(value));
}

void decoder_statistics::received(uint64_t bytes) {
    add(decoder_stats::received_bytes, bytes);
    // The metric is in thousands of bytes with integer division; e.g. 2500 bytes records 2.
    record(metrics_.rec_kbytes, to_i32(bytes / 1000));
}

void decoder_statistics::sent(uint64_t bytes) {
    add(decoder_stats::send_bytes, bytes);
    record(metrics_.send_bytes, to_i32(bytes));
}

void decoder_statistics::update_started(int64_t wait_ms) {
    const uint64_t t = now();
    {
        std::lock_guard lock(mutex_);
        window(decoder_stats::update_waits).add(non_negative(wait_ms), t);
        // Each update start also counts one frame in the fps window.
        window(decoder_stats::fps).add(1, t);
    }
    // The metric gets the raw wait, saturated to int32, while the window got it clamped at zero.
    record(metrics_.update_waits, wait_ms);
}

void decoder_statistics::update_ended(int64_t duration_ms, int64_t frame_ms) {
    const uint64_t t = now();
    {
        std::lock_guard lock(mutex_);
        window(decoder_stats::update_times).add(non_negative(duration_ms), t);
        means_.frame_ms.add(static_cast<double>(frame_ms));
    }
    record(metrics_.update_times, duration_ms);
    record(metrics_.ftf_times, frame_ms);
}

void decoder_statistics::rect_done(int64_t us) {
    add(decoder_stats::rect_times, non_negative(us));
    record(metrics_.rect_times, us);
}

void decoder_statistics::jpeg_rect(int64_t us, int32_t w, int32_t h) {
    const uint64_t t = now();
    {
        std::lock_guard lock(mutex_);
        window(decoder_stats::jpeg_times).add(non_negative(us), t);
        const int64_t pixels = int64_t{w} * h;
        // The per-pixel mean is updated only for a positive width and height; the pixel count is
        // 64-bit. E.g. 2000 us for 100×100 adds 0.2 us per pixel.
        if (w > 0 && h > 0) means_.jpeg_us_per_pixel.add(static_cast<double>(us) / static_cast<double>(pixels));
    }
    record(metrics_.jpeg_times, us);
}

void decoder_statistics::rle_step(int64_t us, int64_t pixels) {
    const uint64_t t = now();
    std::lock_guard lock(mutex_);
    window(decoder_stats::rle_times).add(non_negative(us), t);
    // Rectangles with no pixels add time to the window but leave the mean unchanged.
    if (pixels > 0) means_.rle_us_per_pixel.add(static_cast<double>(us) / static_cast<double>(pixels));
}

void decoder_statistics::inflate_step(int64_t us, int64_t pixels) {
    const uint64_t t = now();
    std::lock_guard lock(mutex_);
    window(decoder_stats::zrle_times).add(non_negative(us), t);
    if (pixels > 0) means_.inflate_us_per_pixel.add(static_cast<double>(us) / static_cast<double>(pixels));
}

void decoder_statistics::describe_stats(std::map<std::string, std::string>& out) {
    out["received_bytes"] = "bytes per second in 2s interval";
    out["send_bytes"] = "bytes per second in 2s interval";
    out["update_waits"] = "avg ms between end frame update to start new update";
    out["update_waits_max"] = "max ms between end frame update to start new update";
    out["update_times"] = "avg ms from first frame byte to last frame byte";
    out["update_times_max"] = "max ms from first frame byte to last frame byte";
    out["render_times"] = "avg us from end of decode to start of rendering pixels on screen";
    out["render_times_max"] = "max ms from end of decode to start of rendering pixels on screen";
    out["rect_times"] = "max us for kavu rect decode";
    out["fps"] = "avg. of frames per second in 2s interval";
    out["jpeg_pix"] = "avg. of num. of jpeg decoded pixels per sec in 2s interval";
    out["zrle_pix"] = "avg. of num. of zrle decoded pixels per sec in 2s interval";
    out["jpeg_times"] = "avg us for rect jpeg decoded in 2s interval";
    out["rle_times"] = "avg us for rle decode step in 2s interval";
    out["zrle_times"] = "avg us for zrle inflate step in 2s interval";
}

void decoder_statistics::get_stats(std::map<std::string, int32_t>& out) {
    const uint64_t t = now();
    std::lock_guard lock(mutex_);
    // All windows are advanced to one time first, so every value covers the same two seconds.
    for (stats_window& w : windows_) w.advance(t);
    // Ten 200 ms buckets span two seconds, so halving the sum gives a per-second rate; e.g. 3000
    // bytes in the window reports 1500.
    auto per_second = [this](decoder_stats k) { return to_i32(window(k).total_sum() / 2); };
    auto average = [this, t](decoder_stats k) { return to_i32(window(k).average(t)); };
    auto maximum = [this](decoder_stats k) { return to_i32(window(k).maximum()); };
    using k = decoder_stats;
    out["received_bytes"] = per_second(k::received_bytes);
    out["send_bytes"] = per_second(k::send_bytes);
    out["update_waits"] = average(k::update_waits);
    out["update_waits_max"] = maximum(k::update_waits);
    out["update_times"] = average(k::update_times);
    out["update_times_max"] = maximum(k::update_times);
    out["render_times"] = average(k::render_times);
    out["render_times_max"] = maximum(k::render_times);
    out["rect_times"] = maximum(k::rect_times);
    out["fps"] = per_second(k::fps);
    out["jpeg_pix"] = per_second(k::jpeg_pix);
    out["zrle_pix"] = per_second(k::zrle_pix);
    out["jpeg_times"] = average(k::jpeg_times);
    out["rle_times"] = average(k::rle_times);
    out["zrle_times"] = average(k::zrle_times);
}

decoder_statistics::means decoder_statistics::current_means() {
    std::lock_guard lock(mutex_);
    return means_;
}

void decoder_statistics::send_metric_data() {
    // The means are copied under the lock, so logging and recording run without holding it.
    const means m = current_means();
    const pelk::logger lg("kavu_decoder::send_metric_data");
    const double per_mpix = 1000000.0;
    lg.log_str("jpeg_times_per_1Mpix : %1%", cost_text(m.jpeg_us_per_pixel.mean * per_mpix));
    lg.log_str("zrle_times_per_1Mpix : %1%", cost_text(m.inflate_us_per_pixel.mean * per_mpix));
    lg.log_str("rle_times_per_1Mpix : %1%", cost_text(m.rle_us_per_pixel.mean * per_mpix));
    lg.log_str("mean_ftf_times : %1%", cost_text(m.frame_ms.mean));
    auto publish = [](pelk::metric::stats_ifc* metric, const running_mean& mean, double scale) {
        // A mean with no samples is skipped rather than recorded as 0.
        if (mean.count != 0) record(metric, static_cast<int64_t>(mean.mean * scale));
    };
    publish(metrics_.jpeg_times_per_1mpix, m.jpeg_us_per_pixel, per_mpix);
    publish(metrics_.zrle_times_per_1mpix, m.inflate_us_per_pixel, per_mpix);
    publish(metrics_.rle_times_per_1mpix, m.rle_us_per_pixel, per_mpix);
    publish(metrics_.mean_ftf_times, m.frame_ms, 1.0);
}

// ---- state_profile

state_profile::state_profile(const decoder_metrics& metrics, stats_clock clock)
    : metrics_(metrics), clock_(clock != nullptr ? clock : &pelk::tick_ms) {}

int64_t state_profile::now() const { return clock_(); }

void state_profile::start() {
    const int64_t t = now();
    int32_t level;
    {
        std::lock_guard lock(mutex_);
        start_ = t;
        last_ = 0;
        active_ = true;
        level = state_;
    }
    // The recorded value is level + 1, and a level outside the range, such as none, is not
    // recorded.
    if (new_metrics_flag.get() && level >= 0 && level < levels) record(metrics_.encoding_start, level + 1);
}

void state_profile::switch_locked(int32_t level, int64_t now_ms) {
    if (level == state_) return;
    if (active_) {
        // Adds the time since the previous switch: last_ holds the elapsed time at that switch.
        // E.g. started at 1000, switched at 1500 (last_ 500), switched again at 2300: the level
        // gains 1300 − 500 = 800.
        if (state_ >= 0 && state_ < levels) time_[static_cast<size_t>(state_)] += (now_ms - start_) - last_;
        last_ = now_ms - start_;
    }
    // Before start(), only the level is remembered; no time is counted.
    state_ = level;
}

void state_profile::switch_state(int32_t level) {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    switch_locked(level, t);
}

void state_profile::publish() {
    const int64_t t = now();
    std::array<int64_t, levels> time;
    int64_t total;
    {
        std::lock_guard lock(mutex_);
        // Switching to none closes the open slice; afterwards the level is none until switch_state
        // sets another.
        switch_locked(none, t);
        if (!active_) return;
        time = time_;
        total = t - start_;
    }
    // A clock that has not moved since start gives nothing to share out.
    if (total <= 0) return;
    for (int32_t level = 0; level < levels; ++level) {
        // Share of the session in whole percent; e.g. 800 ms of a 2000 ms session is 40.
        const double share = std::round(static_cast<double>(time[static_cast<size_t>(level)]) / static_cast<double>(total) * 100.0);
        // Zero shares are skipped; the percentage is sent as the count for the value level + 1.
        if (share != 0) record(metrics_.encoding, level + 1, to_i32(static_cast<int64_t>(share)));
    }
}

int32_t state_profile::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

int64_t state_profile::time_at(int32_t level) {
    std::lock_guard lock(mutex_);
    // Levels outside the range, including none, report 0.
    return level >= 0 && level < levels ? time_[static_cast<size_t>(level)] : 0;
}

void publish_decoder_metrics(decoder_statistics& stats, state_profile& profile) {
    // Nothing is published while the flag is off; the means go out before the profile.
    if (!new_metrics_flag.get()) return;
    stats.send_metric_data();
    profile.publish();
}

} // namespace kavu
