#pragma once
// Log lines that local users make the service write are charged to the
// user's uid, in the bytes the log file takes for them: per uid a burst,
// then a steady rate, and one more budget for all uids but root together,
// shared so that a uid that took less of it lately goes first, and so that
// uids taking at the same instant leave little of it unused.
// A line over its budget is neither formatted nor written; the next line of
// the same writer that fits is preceded by a count of those that were not.
// Lines of uids other than root go to the users' log, after "uid N: ", so
// that no user can push the service's own lines out of its log; root's stay
// in the service's log.

#include "pelk/format.h"
#include "pelk/logger.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace daemon_impl {

// The lines of one writer (a connection, a command) charged to one uid.
// Between lines it keeps what its last refusal learnt of the budgets, so
// that a flood of refused lines takes no lock. One thread at a time.
class uid_lines {
public:
    explicit uid_lines(uid_t uid) : uid_(uid) {}
    // Lines it did not write are told by the uid's next written line.
    ~uid_lines();
    uid_lines(const uid_lines&) = delete;
    uid_lines& operator=(const uid_lines&) = delete;

    uid_t uid() const { return uid_; }
    void write(const pelk::logger& lg, std::string_view text);
    // The arguments fill the pattern's slots in order; nothing is formatted
    // for a line that does not fit.
    template <typename... A>
    void log(const pelk::logger& lg, const pelk::format_descriptor& pattern, const A&... args) {
        const std::array<std::string_view, sizeof...(A)> values{std::string_view(args)...};
        log_values(lg, pattern, values.data(), values.size());
    }
    // A line another logger composed (prefix, name and text).
    void write_line(std::string_view line);

private:
    // What the budgets held when a line was last refused.
    struct levels {
        std::chrono::steady_clock::time_point at;
        uint64_t generation;
        double uid_left, uid_burst, uid_rate;
        double users_left, users_burst, users_rate;  // burst < 0: not charged
        double users_taken;  // the uid's recent take of the all-users budget
    };

    void log_values(const pelk::logger& lg, const pelk::format_descriptor& pattern, const std::string_view* args,
                    size_t count);
    // Charges cost (and the count of lines not written, when there are
    // any); true when the line is to be written, with owed set to that count.
    bool admit(size_t cost, const pelk::logger& notice_lg, uint64_t& owed);
    // Writes the count line, then the line composed by lg from text.
    void put(const pelk::logger& lg, uint64_t owed, std::string_view text);
    bool surely_over(double cost, std::chrono::steady_clock::time_point now) const;

    const uid_t uid_;
    uint64_t dropped_ = 0;  // lines not written since its last written one
    std::optional<levels> known_;
};

void write_for_uid(uid_t uid, const pelk::logger& lg, std::string_view text);

template <typename... A>
void log_for_uid(uid_t uid, const pelk::logger& lg, const pelk::format_descriptor& pattern, const A&... args) {
    uid_lines(uid).log(lg, pattern, args...);
}
// A pattern read at run time is filled before the line is charged.
template <typename... A>
void log_for_uid(uid_t uid, const pelk::logger& lg, std::string_view pattern, const A&... args) {
    pelk::runtime_format f(pattern);
    (f.add(args), ...);
    write_for_uid(uid, lg, f.str());
}

// While it lives, every line its thread writes through the log output is
// charged to uid as above; for root, whose lines are the service's own,
// nothing is charged, whatever scope it is in.
class charged_to_uid {
public:
    explicit charged_to_uid(uid_t uid);
    ~charged_to_uid();
    charged_to_uid(const charged_to_uid&) = delete;
    charged_to_uid& operator=(const charged_to_uid&) = delete;

private:
    friend uid_t charged_uid();
    uid_lines lines_;
    std::optional<pelk::log_redirect> redirect_;
    charged_to_uid* outer_;
};

// The uid of this thread's innermost charged_to_uid; 0 without one. Work
// posted on a user's behalf takes it along.
uid_t charged_uid();

namespace detail {
// Tests: the budget of each uid (64 KiB at once, then 1 KiB a second) and
// of all uids but root together (256 KiB, then 4 KiB a second). Either call
// forgets every uid's spending.
void set_uid_log_budget(size_t burst, size_t per_second);
void set_users_log_budget(size_t burst, size_t per_second);
// Tests: the budgets' clock; null for the steady clock.
void set_uid_log_clock(std::chrono::steady_clock::time_point (*now)());
} // namespace detail

} // namespace daemon_impl
