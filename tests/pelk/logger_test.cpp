/*
 * Tests pelk::logger by installing capture as the log filter, so each emitted line is stored as a
 * string. The fixture clears the captured lines and installs the filter before each test, then
 * removes the filter afterwards. The log_line tests call the escaping and time-stamp helpers
 * directly and check the stamps against gmtime_r.
 */
#include "pelk/log_sink.h"
#include "pelk/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

std::mutex lines_mutex;
std::vector<std::string> lines;  // guarded by lines_mutex

// Stores each line, given by pointer and length, under the mutex and returns 0. The other two
// arguments are ignored.
int capture(const char* line, size_t length, int, void*) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line, length);
    return 0;
}

class logger_test : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        pelk::set_log_filter(capture);
    }
    void TearDown() override { pelk::set_log_filter(nullptr); }
};

TEST_F(logger_test, line_is_prefix_name_and_text) {
    const std::string prefix = "[p] ";
    pelk::logger("ipc").write(0, "T");
    pelk::logger("").write(0, "alone");
    pelk::logger(nullptr).write(0, "null name");
    pelk::logger("ipc", &prefix).write(0, "T");
    pelk::logger("ipc").write(1, "above the level is dropped");
    // A line is the optional prefix, then the name with a colon and space, then the text. An empty
    // or null name leaves the text alone, and a write at level 1 produces nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"ipc: T", "alone", "null name", "[p] ipc: T"}));
}

TEST_F(logger_test, one_argument_forms_render_alike) {
    const pelk::logger lg("x");
    lg.log("plain %%");
    lg.log_int("n=%1%", -3);
    lg.log_u64("u=%1%", 18446744073709551615ull);
    lg.log_bool("b=%1%", true);
    lg.log_str("s=%1%", "abc");
    lg.log_cstr("c=%1%", nullptr);
    lg.log_charp("p=%1%", nullptr);
    lg.log_pre(pelk::fmt<"plain %%">());
    lg.log_int_pre(pelk::fmt<"n=%1%">(), -3);
    lg.log_u64_pre(pelk::fmt<"u=%1%">(), 18446744073709551615ull);
    lg.log_bool_pre(pelk::fmt<"b=%1%">(), true);
    lg.log_str_pre(pelk::fmt<"s=%1%">(), "abc");
    lg.log_cstr_pre(pelk::fmt<"c=%1%">(), nullptr);
    lg.log_charp_pre(pelk::fmt<"p=%1%">(), nullptr);
    // Each runtime form and its _pre form with a compile-time fmt must give the same line. %%
    // becomes %, %1% becomes the argument, true renders as 1, a null cstr renders as nothing and a
    // null charp as (null).
    const std::vector<std::string> expected = {"x: plain %", "x: n=-3", "x: u=18446744073709551615",
                                               "x: b=1", "x: s=abc", "x: c=", "x: p=(null)"};
    ASSERT_EQ(lines.size(), 14u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(lines[i], expected[i]);
        EXPECT_EQ(lines[i + 7], expected[i]);
    }
    PELK_LOG_ARG(lg, int, "macro %1%", 5);
    EXPECT_EQ(lines.back(), "x: macro 5");
}

TEST(log_line, escaping_and_stamps) {
    std::string out;
    pelk::log_detail::escape_line(out, "a\tb`c\n");
    // Tab, backtick and newline each become a backtick followed by the byte in two lowercase hex
    // digits; letters pass through.
    EXPECT_EQ(out, "a`09b`60c`0a");
    EXPECT_EQ(pelk::log_detail::time_stamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(pelk::log_detail::time_stamp(1781261106000), "2026-06-12T10:45:06Z");
    // A year that does not fit the 20-character stamp.
    EXPECT_EQ(pelk::log_detail::time_stamp(int64_t{400000000000000}), "N");
}

} // namespace

namespace {

TEST(log_line, stamps_match_the_c_library) {
    // Every few days across centuries, and the seconds of one day.
    for (int64_t s = -2208988800; s < 7258118400; s += 86400 * 7 + 3601) {
        const time_t t = static_cast<time_t>(s);
        struct tm parts {};
        gmtime_r(&t, &parts);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        // Stamps take milliseconds. The extra 999 checks that a fraction never pushes the stamp
        // into the next second, including below zero.
        ASSERT_EQ(pelk::log_detail::time_stamp(s * 1000 + 999), expected) << s;
    }
    // One millisecond below zero falls in the last second before zero, so negative inputs round
    // down.
    EXPECT_EQ(pelk::log_detail::time_stamp(-1), "1969-12-31T23:59:59Z");
}

} // namespace
