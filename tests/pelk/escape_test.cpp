/*
 * Tests for URL, query, HTML and script-string escaping and for replace_all, checked against fixed
 * strings. A final test requires the netbuf form of append_js_string to give the same bytes as the
 * std::string form, including inputs long enough to span several chunks.
 */
#include "pelk/escape.h"

#include <gtest/gtest.h>

namespace {

TEST(escape, url_encoding) {
    // Flag 0 encodes '~' while 1 leaves it; true writes a space as '+', false as %20; hex digits
    // are lowercase.
    EXPECT_EQ(pelk::url_encode("a b/c~", 0, true), "a+b%2fc%7e");
    EXPECT_EQ(pelk::url_encode("a b/c~", 1, true), "a+b%2fc~");
    EXPECT_EQ(pelk::url_encode("a b", 0, false), "a%20b");
    EXPECT_EQ(pelk::url_encode("\xC3\xA9", 0, true), "%c3%a9");
}

TEST(escape, url_decoding) {
    EXPECT_EQ(pelk::url_decode(std::string_view("%C3%a9"), true), "\xC3\xA9");
    // A trailing '%' or a cut-short escape is dropped.
    EXPECT_EQ(pelk::url_decode(std::string_view("100%"), true), "100");
    EXPECT_EQ(pelk::url_decode(std::string_view("%4"), true), "");
    // An escape with bad hex digits yields a zero byte and decoding goes on after it.
    EXPECT_EQ(pelk::url_decode(std::string_view("%zz1"), true), std::string("\0" "1", 2));
    EXPECT_EQ(pelk::url_decode(std::string_view("a+b"), true), "a b");
    EXPECT_EQ(pelk::url_decode(std::string_view("a+b"), false), "a+b");
    // Longer than the in-place buffer.
    const std::string long_text(5000, 'x');
    EXPECT_EQ(pelk::url_decode(long_text, true), long_text);
}

TEST(escape, queries) {
    // Output is ordered by key, with b before a in the input giving "a=...&b=..."; a pair with an
    // empty key is left out.
    EXPECT_EQ(pelk::build_query({{"b", "2 3"}, {"a", "&"}}, 0), "a=%26&b=2+3");
    EXPECT_EQ(pelk::build_query({{"", "x"}}, 0), "");
    EXPECT_EQ(pelk::build_query({}, 0), "");
    using map = std::map<std::string, std::string>;
    // An empty key is dropped, a key with no '=' gets an empty value, a later '=' stays in the
    // value, and for a repeated key the last value wins.
    EXPECT_EQ(pelk::parse_query("a=1&b=x%20y&=z&c", '&', '='), (map{{"a", "1"}, {"b", "x y"}, {"c", ""}}));
    EXPECT_EQ(pelk::parse_query("x==y", '&', '='), (map{{"x", "=y"}}));
    EXPECT_EQ(pelk::parse_query("k=1&k=2", '&', '='), (map{{"k", "2"}}));
}

TEST(escape, html) {
    EXPECT_EQ(pelk::html_escape("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
    EXPECT_EQ(pelk::html_escape("\"plain\""), "&quot;plain&quot;");
    std::string out = "pre:";
    pelk::html_escape_append(out, "a<b");
    EXPECT_EQ(out, "pre:a&lt;b");
}

TEST(escape, script_strings) {
    std::string out;
    pelk::append_js_string(out, "\xC3\xA9\n", true, true);
    EXPECT_EQ(out, "\"\\u00e9\\u000a\"");
    out.clear();
    pelk::append_js_string(out, "a\"&'<>\\~\x7F", true, false);
    EXPECT_EQ(out, "'a\\u0022\\u0026\\u0027\\u003c\\u003e\\u005c~\\u007f'");
    out.clear();
    pelk::append_js_string(out, "\xF0\x9F\x98\x80\xFF", true, true);
    // A four-byte UTF-8 character becomes a UTF-16 surrogate pair, and the stray 0xFF byte is
    // dropped.
    EXPECT_EQ(out, "\"\\ud83d\\ude00\"");
}

TEST(escape, replacing) {
    std::string s = "aaa";
    // Matches are replaced left to right without overlap, so "aaa" gives "ba".
    EXPECT_TRUE(pelk::replace_all(s, "aa", "b"));
    EXPECT_EQ(s, "ba");
    std::string t = "abc";
    EXPECT_FALSE(pelk::replace_all(t, "x", "y"));
    EXPECT_EQ(t, "abc");
    // An empty pattern changes nothing and returns false.
    EXPECT_FALSE(pelk::replace_all(t, "", "y"));
    std::string u = "a.b.c";
    // A replacement containing the pattern is not searched again, so it does not loop.
    EXPECT_TRUE(pelk::replace_all(u, ".", ".."));
    EXPECT_EQ(u, "a..b..c");
    EXPECT_TRUE(pelk::string_equals("ab", "ab"));
    EXPECT_FALSE(pelk::string_equals("ab", "abc"));
}

} // namespace

#include "pelk/netbuf.h"

namespace {

TEST(escape, script_strings_into_netbufs_match_the_string_form) {
    // The 5000 and 3000 byte inputs are long enough to run past one chunk of the netbuf.
    const std::string inputs[] = {"", "\xC3\xA9\n", "plain text", std::string(5000, '<'),
                                  "\xF0\x9F\x98\x80 mixed \"&' \xFF\xFE", std::string(3000, 'a') + "\x01"};
    for (const auto& in : inputs) {
        for (bool dq : {true, false}) {
            std::string expected = "prefix";
            pelk::append_js_string(expected, in, true, dq);
            // A body with a little tail room left in its last chunk.
            netbuf out;
            out.append_string("prefix");
            pelk::append_js_string(out, in, true, dq);
            EXPECT_EQ(out.to_string(), expected);
        }
    }
}

} // namespace
