#include "pelk/log_sink.h"

#include "pelk/logger.h"
#include "pelk/strings.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace pelk {

namespace log_detail {

settings& log_settings() {
    static settings s;
    return s;
}

void escape_line(std::string& out, std::string_view line) {
    out.reserve(out.size() + line.size());
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || c == '`') {
            out += '`';
            append_hex_byte(out, b);
        } else {
            out += c;
        }
    }
}

std::string time_stamp(int64_t epoch_ms) {
    const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
    struct tm parts {};
    if (!gmtime_r(&seconds, &parts)) return "N";
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02dZ",
                                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n != 20) return "N";
    return std::string(text, 20);
}

} // namespace log_detail

namespace {
std::atomic<log_filter_fn> filter{nullptr};
std::mutex stderr_mutex;  // keeps whole lines together on standard error

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void write_stderr(const char* line, size_t length) {
    auto& s = log_detail::log_settings();
    if (!s.stderr_echo.load(std::memory_order_relaxed)) return;
    std::string escaped;
    log_detail::escape_line(escaped, std::string_view(line, length));
    std::lock_guard lock(stderr_mutex);
    if (s.stderr_timestamps.load(std::memory_order_relaxed)) {
        const std::string stamp = log_detail::time_stamp(now_ms());
        std::fprintf(stderr, "%s %s\n", stamp.c_str(), escaped.c_str());
    } else {
        std::fprintf(stderr, "%s\n", escaped.c_str());
    }
}
} // namespace

void log_output(const char* line, size_t length) {
    if (auto f = filter.load(std::memory_order_acquire)) {
        if (f(line, length, 0, nullptr) == 0) return;
    }
    write_stderr(line, length);
}

void set_log_filter(log_filter_fn f) { filter.store(f, std::memory_order_release); }

void log_flush() { std::fflush(stderr); }

void log_set_path(const std::string&) {}

void log_set_max_size(uint64_t bytes) { log_detail::log_settings().max_size = bytes; }
void log_set_stderr_echo(bool on) { log_detail::log_settings().stderr_echo = on; }
void log_set_stderr_timestamps(bool on) { log_detail::log_settings().stderr_timestamps = on; }

} // namespace pelk
