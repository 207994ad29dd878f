#pragma once
// The process-wide log settings and the line preparation shared by every
// output of the local log writer.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelk::log_detail {

struct settings {
    std::atomic<bool> stderr_echo{true};
    std::atomic<bool> stderr_timestamps{true};
    std::atomic<uint64_t> max_size{0};
};
settings& log_settings();

// Bytes below 0x20 and the backquote become "`" and two lower-case hex digits.
void escape_line(std::string& out, std::string_view line);
// "%d-%02d-%02dT%02d:%02d:%02dZ" (UTC) for the given milliseconds since the
// epoch, or "N" when it cannot be formatted.
std::string time_stamp(int64_t epoch_ms);

} // namespace pelk::log_detail
