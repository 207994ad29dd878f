/*
 * Checks the pelk string helpers against fixed inputs: splitting, joining, trimming and line ends,
 * line splitting, hex and case helpers, the dollar template and code-page decoding.
 */
#include "pelk/exception.h"
#include "pelk/strings.h"

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

TEST(strings, splitting) {
    strings tokens, all, first;
    // Tokens drop empty fields while split_all keeps them, so the leading, doubled and trailing
    // commas give three empty strings.
    pelk::split_tokens(tokens, ",a,,b,", ',');
    EXPECT_EQ(tokens, (strings{"a", "b"}));
    pelk::split_all(all, ",a,,b,", ',');
    EXPECT_EQ(all, (strings{"", "a", "", "b", ""}));
    EXPECT_EQ(pelk::split_first("key=value=x", "="), (strings{"key", "value=x"}));
    EXPECT_EQ(pelk::split_first("novalue", "="), (strings{"novalue"}));

    strings any, all_any, empty_seps, empty_all;
    pelk::split_tokens_any(any, "a;b,,c", ",;");
    EXPECT_EQ(any, (strings{"a", "b", "c"}));
    pelk::split_all_any(all_any, "a;b,,c", ",;");
    EXPECT_EQ(all_any, (strings{"a", "b", "", "c"}));
    // With no separators nothing splits, and an empty input to split_all still yields one empty
    // field.
    pelk::split_tokens_any(empty_seps, "abc", "");
    EXPECT_EQ(empty_seps, (strings{"abc"}));
    pelk::split_all(empty_all, "", ',');
    EXPECT_EQ(empty_all, (strings{""}));
}

TEST(strings, joining) {
    EXPECT_EQ(pelk::join(",", {}), "");
    EXPECT_EQ(pelk::join(",", {"a"}), "a");
    EXPECT_EQ(pelk::join(", ", {"a", "b", "c"}), "a, b, c");
    // The range is clamped to the list: asking past the end stops at the last item, and a start
    // past the end gives an empty string.
    EXPECT_EQ(pelk::join_range("-", {"a", "b", "c", "d"}, 1, 2), "b-c");
    EXPECT_EQ(pelk::join_range("-", {"a", "b", "c"}, 1, 10), "b-c");
    EXPECT_EQ(pelk::join_range("-", {"a", "b"}, 5, static_cast<size_t>(-1)), "");
}

TEST(strings, trimming_and_line_ends) {
    std::string blanks = " \t\r\n ";
    pelk::trim(blanks);
    EXPECT_EQ(blanks, "");
    // Only space, tab, CR and LF are trimmed; form feed and vertical tab stay.
    std::string ff = "\f x \v";
    pelk::trim(ff);
    EXPECT_EQ(ff, "\f x \v");
    std::string padded = "  a b\t";
    pelk::trim(padded);
    EXPECT_EQ(padded, "a b");
    EXPECT_EQ(pelk::trim_view("\n x \r"), "x");

    // chomp_line_end removes one line end, a CR LF pair counting as one, so x LF CR loses only its
    // CR; trim_trailing_newlines removes every trailing CR and LF.
    std::string chomp = "x\n\r";
    pelk::chomp_line_end(chomp);
    EXPECT_EQ(chomp, "x\n");
    std::string crlf = "x\r\n";
    pelk::chomp_line_end(crlf);
    EXPECT_EQ(crlf, "x");
    std::string all = "x\n\r";
    pelk::trim_trailing_newlines(all);
    EXPECT_EQ(all, "x");
}

TEST(strings, lines) {
    struct row {
        std::string text;
        strings lines;
    } rows[] = {
        {"a\r\nb", {"a", "b"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"", {}},
        {"\xEF\xBB\xBFx\ry", {"x", "y"}},
        {"a\r\rb", {"a", "", "b"}},
    };
    // CR LF, LF and a lone CR each end a line; a final line end adds no empty line, empty text
    // gives none, and the fifth row's first three bytes are not kept.
    for (const auto& r : rows) {
        strings out;
        pelk::split_lines(r.text, out);
        EXPECT_EQ(out, r.lines) << r.text;
    }
}

TEST(strings, small_helpers) {
    std::string hex;
    pelk::append_hex_byte(hex, 0xA7);
    EXPECT_EQ(hex, "a7");
    EXPECT_EQ(pelk::hex_digit_value('F'), 15);
    EXPECT_EQ(pelk::hex_digit_value('g'), 0);
    EXPECT_EQ(pelk::to_upper("abC1"), "ABC1");
    EXPECT_TRUE(pelk::starts_with("abc", ""));
    EXPECT_TRUE(pelk::starts_with("abc", "ab"));
    EXPECT_FALSE(pelk::starts_with("ab", "abc"));
    EXPECT_TRUE(pelk::ends_with("abc", "bc"));
    EXPECT_FALSE(pelk::ends_with("abc", "ab"));
}

TEST(strings, dollar_template) {
    // An index with no argument gives nothing, $$ gives one dollar sign, and a dollar before a
    // non-digit is dropped.
    EXPECT_EQ(pelk::dollar_format("cost: $1$ $$ $x").str(), "cost:  $ x");
    // Arguments are numbered from 1 in order of add; the space in the third field is skipped and
    // $x$ gives nothing.
    pelk::dollar_format f("$2$-$1$-$ 1$-$x$");
    f.add("A").add("B");
    EXPECT_EQ(f.str(), "B-A-A-");
}

TEST(strings, code_pages) {
    // ISO 8859-1 keeps the byte as its code point while CP437 maps it elsewhere; UTF-16 BE reads
    // two bytes per character.
    EXPECT_EQ(pelk::decode_to_wide(pelk::text_encoding::iso8859_1, "\xE9"), L"\u00E9");
    EXPECT_EQ(pelk::decode_to_wide(pelk::text_encoding::cp437, "\xE9"), L"\u0398");
    EXPECT_EQ(pelk::decode_to_wide(pelk::text_encoding::utf16_be, std::string("\0A\0B", 4)), L"AB");
    try {
        pelk::decode_to_wide(static_cast<pelk::text_encoding>(9), "x");
        FAIL();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), pelk::error_in("iconv_cp").what());
    }
    std::wstring out;
    EXPECT_THROW(pelk::iconv_convert(out, "x", "WCHAR_T", "NO-SUCH-CHARSET"), pelk::exception);
    // Invalid input for the target is skipped byte by byte, not fatal.
    out.clear();
    pelk::iconv_convert(out, "a\xFF" "b", "WCHAR_T", "UTF-8");
    EXPECT_EQ(out, L"ab");
}

} // namespace
