/*
 * Checks pelk's two formatters against one table of patterns: runtime_format, built from the
 * pattern text, and constexpr_format, built from the descriptor made by fmt<pattern>(). It then
 * checks the descriptor's pieces and the number and string conversions. Placeholders are %N% with
 * N counting from 1, and %% is a literal percent. A placeholder with no matching argument,
 * including %0% and numbers out of range, renders empty. An unclosed or non-numeric % sequence
 * stays as written, and extra arguments are ignored.
 */
#include "pelk/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct format_case {
    const char* name;
    std::vector<const char*> args;
    const char* expected;
};

// Arguments are added in order, so the first one fills %1%.
std::string runtime(const char* pattern, const std::vector<const char*>& args) {
    pelk::runtime_format f(pattern);
    for (const char* a : args) f.add(a);
    return f.str();
}

std::string prepared(const pelk::format_descriptor& d, const std::vector<const char*>& args) {
    pelk::constexpr_format f(d);
    for (const char* a : args) f.add(a);
    return f.str();
}

// Each pattern is rendered by both formatters; the prepared descriptor is
// made at build time, so the table lists each pattern twice.
#define CASE(pattern, expected, ...)                                                       \
    {pattern, pelk::fmt<pattern>(), std::vector<const char*>{__VA_ARGS__}, expected}

struct row {
    const char* pattern;
    const pelk::format_descriptor& descriptor;
    std::vector<const char*> args;
    const char* expected;
};

TEST(format, runtime_and_prepared_render_alike) {
    // The last row puts its placeholder after 250 characters of literal text, so a long literal
    // run must be rendered intact before it.
    const row rows[] = {
        CASE("plain text", "plain text"),
        CASE("", ""),
        CASE("invalid api provided (want=16, got=%1%)", "invalid api provided (want=16, got=12)", "12"),
        CASE("x%2%y%1%", "xByA", "A", "B"),
        CASE("100%% done", "100% done"),
        CASE("%%%1%%%", "%a%", "a"),
        CASE("%a stays", "%a stays"),
        CASE("trailing %12", "trailing %12", "x"),
        CASE("trailing %", "trailing %"),
        CASE("%1x%1%", "%1xA", "A"),
        CASE("%1%-%1%", "A-A", "A"),
        CASE("%0%zero", "zero", "A"),
        CASE("%01%", "A", "A"),
        CASE("missing %1% %2%", "missing A ", "A"),
        CASE("surplus %1%", "surplus A", "A", "B", "C"),
        CASE("gap %3%", "gap C", "A", "B", "C"),
        CASE("%1%%2%%3%", "ABC", "A", "B", "C"),
        CASE("%9%", "", "A"),
        CASE("a%%%%b", "a%%b"),
        CASE("%x%1%", "%xA", "A"),
        CASE("12%1%34", "12A34", "A"),
        CASE("%1%%", "A%", "A"),
        CASE("%1%%1", "A%1", "A"),
        CASE("0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789%1%!",
             "0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789A!",
             "A"),
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(runtime(r.pattern, r.args), r.expected);
        EXPECT_EQ(prepared(r.descriptor, r.args), r.expected);
        // The descriptor keeps the pattern text it was made from, byte for byte.
        EXPECT_EQ(r.descriptor.text, std::string_view(r.pattern));
    }
}

TEST(format, descriptor_pieces) {
    const auto& d = pelk::fmt<"invalid api provided (want=16, got=%1%)">();
    // The pattern splits into the 35 characters before %1% and then a one-character piece for the
    // closing parenthesis.
    ASSERT_EQ(d.piece_count, 2);
    EXPECT_EQ(d.pieces[0].literal_length, 35);
    EXPECT_EQ(d.pieces[0].code, 11);
    EXPECT_EQ(d.pieces[1].literal_length, 1);
    EXPECT_EQ(d.pieces[1].code, 0);
}

TEST(format, long_digit_runs_saturate_and_render_empty) {
    // Digits beyond the int32 range saturate instead of wrapping, so the index matches no argument
    // and the placeholder renders empty. The same holds for 2147483647 with one argument.
    EXPECT_EQ(runtime("a%99999999999999999999%b", {"X"}), "ab");
    EXPECT_EQ(runtime("a%2147483647%b", {"X"}), "ab");
}

TEST(format, conversions) {
    EXPECT_EQ(pelk::to_string_i32(-5), "-5");
    EXPECT_EQ(pelk::to_string_u64(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(pelk::to_string_u8(true), "1");
    EXPECT_EQ(pelk::to_string_nullable_cstr(nullptr), "(null)");
    EXPECT_EQ(pelk::to_string_cstr(nullptr), "");
    EXPECT_EQ(pelk::to_string_i32(7, '0', 3), "007");
    // Width is a minimum: text longer than it is not cut.
    EXPECT_EQ(pelk::to_string_str("long", ' ', 2), "long");
    enum class e : uint32_t { seven = 7 };
    EXPECT_EQ(pelk::to_string_enum(e::seven), "7");
}

TEST(format, number_texts) {
    EXPECT_EQ(pelk::number_to_text(255u, 16, '0', 4), "00ff");
    // Base 7 gives the decimal text; 255 in base 7 would be 513.
    EXPECT_EQ(pelk::number_to_text(255u, 7, '0', 0), "255");
    EXPECT_EQ(pelk::number_to_text(8, 8, 0, 0), "10");
    // -1 in base 16 shows its 32-bit two's complement pattern, eight f digits.
    EXPECT_EQ(pelk::number_to_text(-1, 16, 0, 0), "ffffffff");
    // Fill goes before the sign: -12 is three characters, so two spaces pad it to width 5.
    EXPECT_EQ(pelk::number_to_text(-12, 10, ' ', 5), "  -12");
    EXPECT_EQ(pelk::number_to_text(uint64_t{1} << 40, 16, 0, 0), "10000000000");
    // string_to_int reads the leading digits, gives 0 when there are none, and clamps to the int32
    // range.
    EXPECT_EQ(pelk::string_to_int("42abc"), 42);
    EXPECT_EQ(pelk::string_to_int("abc"), 0);
    EXPECT_EQ(pelk::string_to_int("-17"), -17);
    EXPECT_EQ(pelk::string_to_int("99999999999"), INT32_MAX);
    EXPECT_EQ(pelk::string_to_int("-99999999999999999999999"), INT32_MIN);
}

} // namespace
