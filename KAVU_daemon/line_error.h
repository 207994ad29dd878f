#pragma once
// Daemon errors carry a mark of the place that raised them: the message,
// " (line:", the number and ")". Clients see the mark in the reply's error.

#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/logger.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace daemon_impl {

void line_error(pelk::exception& e, const char* text, int line);

// Lower-case hexadecimal without prefix or leading zeros, for log lines.
std::string hex_text(uint64_t v);

// Logs the pattern with its "%N%" arguments filled in.
template <typename... A>
void log_args(const pelk::logger& lg, std::string_view pattern, const A&... args) {
    pelk::runtime_format f(pattern);
    (f.add(args), ...);
    lg.write(0, f.str());
}

} // namespace daemon_impl

namespace daemon_client {

pelk::exception make_error(const std::string& message, int line);

} // namespace daemon_client
