#pragma once
// Log lines that a local user's messages make the service write are charged
// to that user's uid: a burst, then a steady rate of bytes. A line over the
// budget is not written; the next one that fits is preceded by a count of
// those that were not.

#include "pelk/format.h"
#include "pelk/logger.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace daemon_impl {

void write_for_uid(uid_t uid, const pelk::logger& lg, std::string_view line);

// Fills the pattern's "%N%" arguments, then as write_for_uid.
template <typename... A>
void log_for_uid(uid_t uid, const pelk::logger& lg, std::string_view pattern, const A&... args) {
    pelk::runtime_format f(pattern);
    (f.add(args), ...);
    write_for_uid(uid, lg, f.str());
}

namespace detail {
// Tests: the burst and the bytes a second (64 KiB and 1 KiB); also forgets
// every uid's spending.
void set_uid_log_budget(size_t burst, size_t per_second);
} // namespace detail

} // namespace daemon_impl
