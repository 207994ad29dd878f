#pragma once
// Per-component loggers and the process-wide log sink.

#include "pelk/format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

class logger {
public:
    logger(const char* name, bool enabled, const std::string* prefix = nullptr) noexcept
        : name_(name), enabled_(enabled), prefix_(prefix) {}
    explicit logger(const char* name, const std::string* prefix = nullptr) noexcept
        : logger(name, true, prefix) {}

    // The line is prefix + name + ": " + text; an empty name gives the text alone.
    void write_buffer(int level, const char* data, size_t length) const;
    // That line, composed.
    std::string line(std::string_view text) const;
    void write(int level, std::string_view text) const { write_buffer(level, text.data(), text.size()); }

    void log(std::string_view pattern) const;
    void log_int(std::string_view pattern, int32_t v) const;
    void log_u64(std::string_view pattern, uint64_t v) const;
    void log_bool(std::string_view pattern, bool v) const;
    void log_str(std::string_view pattern, std::string_view v) const;
    void log_cstr(std::string_view pattern, const char* v) const;
    void log_charp(std::string_view pattern, const char* v) const;

    void log_pre(const format_descriptor& d) const;
    void log_int_pre(const format_descriptor& d, int32_t v) const;
    void log_u64_pre(const format_descriptor& d, uint64_t v) const;
    void log_bool_pre(const format_descriptor& d, bool v) const;
    void log_str_pre(const format_descriptor& d, std::string_view v) const;
    void log_cstr_pre(const format_descriptor& d, const char* v) const;
    void log_charp_pre(const format_descriptor& d, const char* v) const;

    const char* name() const { return name_; }
    bool enabled() const { return enabled_; }
    // The bytes the log file takes for this logger's line with text
    // (log_written_size), without composing the line.
    size_t written_size(std::string_view text) const;

private:
    const char* name_;
    bool enabled_;
    const std::string* prefix_;
};

// One line of a logger: nothing when level is above the process-wide level;
// otherwise the logger's prefix and name, ": " and the text (the bare text
// for a logger without a name) go to the log output, which in a copy that
// requires the host's services is the host's log hook alone.
inline void log_write(const logger& lg, int32_t level, const char* text, size_t length) {
    lg.write_buffer(level, text, length);
}

// Process-wide switches read by every call site before formatting.
extern bool log_switch;
extern int32_t log_level;

// Returns 0 when it consumed the line.
using log_filter_fn = int (*)(const char* line, size_t length, int, void*);

void log_output(const char* line, size_t length);
void set_log_filter(log_filter_fn filter);

// The bytes text takes in a log file once escaped.
size_t log_escaped_size(std::string_view text);
// The bytes one line takes in a log file: stamp, blank, the line escaped and
// the line feed (a line that repeats the one before may take fewer).
size_t log_written_size(std::string_view line);

// The log files. The users' log holds the lines the process writes on
// behalf of others (the service: what its local users cause), beside the
// main one so that they cannot push its lines out: the same line format,
// a cap of its own. Without a path its lines go to the main log.
enum class log_file : uint8_t { main, users };
// Straight to one log file: the filter sees the line, a redirect does not.
void log_output_to(log_file file, const char* line, size_t length);
void log_set_users_path(const std::string& path);
void log_set_users_max_size(uint64_t bytes);

// While one lives, the lines written on its thread go to its function
// instead of the log output; lines the function writes itself go on as usual.
class log_redirect {
public:
    using function = void (*)(void* context, std::string_view line);
    log_redirect(function f, void* context) noexcept;
    ~log_redirect();
    log_redirect(const log_redirect&) = delete;
    log_redirect& operator=(const log_redirect&) = delete;

private:
    friend void log_output(const char* line, size_t length);
    function function_;
    void* context_;
    log_redirect* outer_;
};

void log_flush();
void log_set_path(const std::string& path);
void log_set_max_size(uint64_t bytes);
void log_set_stderr_echo(bool on);
void log_set_stderr_timestamps(bool on);

} // namespace pelk

// Call-site forms: the prepared descriptor or the runtime pattern, as the
// verbose-log flag says.
#define PELK_LOG(lg, pattern)                                                         \
    (::pelk::use_constexpr_verbose_logs() ? (lg).log_pre(::pelk::fmt<pattern>())      \
                                          : (lg).log(pattern))
#define PELK_LOG_ARG(lg, kind, pattern, value)                                        \
    (::pelk::use_constexpr_verbose_logs() ? (lg).log_##kind##_pre(::pelk::fmt<pattern>(), value) \
                                          : (lg).log_##kind(pattern, value))
