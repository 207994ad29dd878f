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
