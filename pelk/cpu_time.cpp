/*
 * Samples the process's system and user CPU ticks, together with elapsed ticks, from times(), and
 * turns two samples into shares of CPU time. cpu_usage_monitor keeps samples in a map keyed by
 * millisecond tick. Each usage call adds a sample, compares the newest one with the newest sample
 * at least a window older, and then prunes older history.
 */
#include "pelk/cpu_time.h"

#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/sys_helpers.h"

#include <sys/times.h>

namespace pelk {

// All three counts are clock ticks as returned by times(); only differences between two records
// carry meaning.
process_time_record::process_time_record(int32_t m) : system_ticks(0), user_ticks(0), elapsed_ticks(0), mode(m) {
    if (m != 0) throw error_in("process_time_record");
    tms t{};
    const clock_t elapsed = ::times(&t);
    if (elapsed == static_cast<clock_t>(-1)) throw error_in("process_time_record");
    system_ticks = t.tms_stime;
    user_ticks = t.tms_utime;
    elapsed_ticks = elapsed;
}

void process_time_diff(const process_time_record& earlier, const process_time_record& later, bool per_cpu,
                       int64_t& system, int64_t& user, int64_t& elapsed) {
    system = 0;
    user = 0;
    elapsed = 0;
    // Mismatched modes or an elapsed count that did not advance leave all outputs at zero, which
    // also keeps usage from dividing by zero.
    if (earlier.mode != later.mode || later.elapsed_ticks <= earlier.elapsed_ticks) return;
    elapsed = later.elapsed_ticks - earlier.elapsed_ticks;
    system = later.system_ticks - earlier.system_ticks;
    user = later.user_ticks - earlier.user_ticks;
    // Example: 100 elapsed ticks on 4 CPUs become 400, so 150 busy ticks read as 0.375 rather than
    // 1.5.
    if (per_cpu) elapsed *= cpu_count();
    // Keeps each share, and their sum, at most 1: without per_cpu, 150 busy ticks over 100 elapsed
    // ticks make elapsed 150.
    if (elapsed < system + user) elapsed = system + user;
}

std::unique_ptr<cpu_usage_monitor> cpu_usage_monitor::create(int64_t window_ms, int32_t mode) {
    std::unique_ptr<cpu_usage_monitor> m(new cpu_usage_monitor(window_ms, mode));
    m->sample();
    return m;
}

void cpu_usage_monitor::sample() {
    const int64_t now = tick_ms();
    // A sample within 20 ms of the newest one is skipped, so rapid calls don't fill the map.
    if (!samples_.empty() && now - samples_.rbegin()->first < 20) return;
    samples_.insert_or_assign(now, process_time_record(mode_));
}

void cpu_usage_monitor::usage(double& system, double& user, bool per_cpu) {
    sample();
    if (samples_.size() < 2) return;
    const auto newest = std::prev(samples_.end());
    // The newest sample at least a window older than the newest one.
    auto base = samples_.upper_bound(newest->first - window_ms_);
    // Leaves the outputs untouched when no sample is a full window old. Example: samples at 0,
    // 500, 1000 and 1500 with a 1000 ms window: upper_bound(500) finds 1000, so base steps back to
    // 500.
    if (base == samples_.begin()) return;
    --base;
    int64_t s = 0, u = 0, e = 0;
    process_time_diff(base->second, newest->second, per_cpu, s, u, e);
    system = e ? static_cast<double>(s) / static_cast<double>(e) : 0.0;
    user = e ? static_cast<double>(u) / static_cast<double>(e) : 0.0;
    // Pruning runs only after a successful comparison.
    prune();
}

void cpu_usage_monitor::prune() {
    const int64_t newest = samples_.rbegin()->first;
    // The newest sample taken more than a window before the newest one.
    auto keep = samples_.lower_bound(newest - window_ms_);
    // Keeps the newest sample older than the window and all later ones, never fewer than two, so
    // the next usage call still has a base.
    if (keep == samples_.begin()) return;
    --keep;
    while (samples_.begin() != keep && samples_.size() > 2) samples_.erase(samples_.begin());
}

} // namespace pelk
