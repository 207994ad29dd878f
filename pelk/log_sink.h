#pragma once
// The process-wide log settings, the local log writer and the line
// preparation it applies.

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelk::log_detail {

struct settings {
    std::atomic<bool> stderr_echo{true};
    std::atomic<bool> stderr_timestamps{true};
    std::atomic<uint64_t> max_size{0};
    std::atomic<uint64_t> users_max_size{0};
    // Present but off in this system: numbered rotation and pid prefixes.
    std::atomic<uint64_t> rotate_threshold{0};
    std::atomic<uint32_t> rotate_count{0};
    std::atomic<int> pid_prefix_mode{0};
};
settings& log_settings();

// Bytes below 0x20 and the backquote become "`" and two lower-case hex digits.
void escape_line(std::string& out, std::string_view line);
// The length of a time stamp: "N" is shorter.
inline constexpr size_t stamp_length = 20;
// "%d-%02d-%02dT%02d:%02d:%02dZ" (UTC) for the given milliseconds since the
// epoch, or "N" when it cannot be formatted.
std::string time_stamp(int64_t epoch_ms);

// Repeated-line collapse of the file writer. feed takes a composed line
// (stamp, blank, text, line feed) and the stamp length, and says what to
// write at the end of the file minus back_off.
class collapse {
public:
    struct output {
        std::string_view bytes;
        size_t back_off;
    };
    output feed(std::string_view line, size_t prefix_length);
    void reset();

private:
    std::string last_;           // the comparison base
    size_t last_prefix_ = 0;
    bool have_last_ = false;
    uint32_t repeats_ = 0;
    std::string repeat_line_;
};

// Keeps the file to its last cap / 2 bytes once position exceeds cap; at a
// line start, from the first whole line within them, when asked.
void apply_size_cap(std::FILE* file, uint64_t position, uint64_t cap, bool at_line_start = false);
// path.0 is the newest of at most count older files.
void rotate_files(const std::string& path, uint32_t count);

// The host's flush function (runtime table field 0xf4); null without one.
using log_flush_fn = void (*)();
void set_log_flush_hook(log_flush_fn hook);

} // namespace pelk::log_detail
