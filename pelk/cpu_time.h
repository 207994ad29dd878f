#pragma once
// Process CPU-time samples and a monitor of the CPU share over a window.

#include <cstdint>
#include <map>
#include <memory>

namespace pelk {

struct process_time_record {
    // A sample from times(); only mode 0 exists. error_in("process_time_record")
    // for another mode or a failing times().
    explicit process_time_record(int32_t mode);
    process_time_record(int64_t system, int64_t user, int64_t elapsed, int32_t sample_mode)
        : system_ticks(system), user_ticks(user), elapsed_ticks(elapsed), mode(sample_mode) {}

    int64_t system_ticks;
    int64_t user_ticks;
    int64_t elapsed_ticks;
    int32_t mode;
};

// All outputs 0 unless the modes agree and time went forward. With per_cpu
// the elapsed ticks count every processor. Elapsed is at least system + user.
void process_time_diff(const process_time_record& earlier, const process_time_record& later, bool per_cpu,
                       int64_t& system, int64_t& user, int64_t& elapsed);

// Belongs to one thread.
class cpu_usage_monitor {
public:
    // Takes the first sample (so a bad mode throws here).
    static std::unique_ptr<cpu_usage_monitor> create(int64_t window_ms, int32_t mode);

    // Shares of one CPU (or of all with per_cpu) over at least the window;
    // the outputs stay untouched while too little history exists.
    void usage(double& system, double& user, bool per_cpu);
    size_t sample_count() const { return samples_.size(); }

private:
    cpu_usage_monitor(int64_t window_ms, int32_t mode) : window_ms_(window_ms), mode_(mode) {}
    void sample();
    void prune();

    int64_t window_ms_;
    int32_t mode_;
    std::map<int64_t, process_time_record> samples_;  // by millisecond tick
};

} // namespace pelk
