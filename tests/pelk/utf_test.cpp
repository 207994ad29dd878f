/*
 * Checks the conversions between UTF-8, UTF-16, UTF-32 and wide strings against byte vectors built
 * with the bytes helper. It covers broken input being dropped, passed on or refused, how byte
 * order is chosen, long inputs that cross piece boundaries, and which sequences is_legal_utf8
 * accepts. Each test stands alone and compares whole outputs.
 */
#include "pelk/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Narrows each int to char, so bytes above 0x7F can be written as plain numbers.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

TEST(utf, utf8_to_wide_vectors) {
    struct row {
        std::string in;
        std::wstring out;
    } rows[] = {
        {bytes({0xC3, 0xA9}), L"\u00E9"},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600"},
        {bytes({'a', 0xC0, 0x80, 'b'}), L"ab"},               // overlong form dropped
        {bytes({'a', 0xED, 0xA0, 0x80, 'b'}), L"ab"},         // encoded surrogate dropped
        {bytes({'x', 0xE2, 0x82}), L"x"},                      // incomplete tail
        {bytes({0xF4, 0x90, 0x80, 0x80, 'z'}), L"z"},         // above U+10FFFF
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 'q'}), L"q"},   // five-byte form
        {bytes({0xFF}), L""},
    };
    // Each row's bytes must convert to exactly its wide string; rows with a bad sequence show it
    // dropped while the bytes after it still convert.
    for (const auto& r : rows) EXPECT_EQ(pelk::utf8_to_wide(r.in), r.out);
}

TEST(utf, utf8_to_utf16) {
    std::string le;
    // The boolean picks byte order: false yields the same units as true with each pair's bytes
    // swapped, and utf8_to_utf16le matches true.
    pelk::utf8_to_utf16(bytes({0xF0, 0x9F, 0x98, 0x80}), le, true);
    EXPECT_EQ(le, bytes({0x3D, 0xD8, 0x00, 0xDE}));
    std::string be;
    pelk::utf8_to_utf16(bytes({0xF0, 0x9F, 0x98, 0x80}), be, false);
    EXPECT_EQ(be, bytes({0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(pelk::utf8_to_utf16le("A"), bytes({'A', 0}));
}

TEST(utf, utf16_to_wide) {
    EXPECT_EQ(pelk::utf16_to_wide(bytes({0x3D, 0xD8, 0x00, 0xDE}), true), L"\U0001F600");
    EXPECT_EQ(pelk::utf16_to_wide(bytes({'a', 0, 0x3D, 0xD8}), true), L"a");
    EXPECT_EQ(pelk::utf16_to_wide(bytes({'a', 0, 'b'}), true), L"a");  // odd byte ignored
    EXPECT_EQ(pelk::utf16_to_wide(bytes({0, 'a', 0xD8, 0x3D, 0xDE, 0x00}), false), L"a\U0001F600");
    // An unpaired low surrogate passes through.
    EXPECT_EQ(pelk::utf16_to_wide(bytes({0x00, 0xDC, 'a', 0}), true), std::wstring(L"\xDC00" L"a"));
}

TEST(utf, long_inputs_cross_staging_windows) {
    // 300 emoji: surrogate pairs straddle the 256-unit windows.
    std::string utf8;
    std::wstring expected;
    // Each iteration adds 'a' and one four-byte character, giving three UTF-16 units per
    // iteration. The pair from iteration 170 therefore sits at units 511 and 512, across a
    // 256-unit boundary.
    for (int i = 0; i < 300; ++i) {
        utf8 += bytes({'a'});
        utf8 += bytes({0xF0, 0x9F, 0x98, 0x80});
        expected += L"a\U0001F600";
    }
    EXPECT_EQ(pelk::utf8_to_wide(utf8), expected);
    std::string le, be;
    pelk::utf8_to_utf16(utf8, le, true);
    pelk::utf8_to_utf16(utf8, be, false);
    // Both byte orders must decode back to the same wide string.
    EXPECT_EQ(pelk::utf16_to_wide(le, true), expected);
    EXPECT_EQ(pelk::utf16_to_wide(be, false), expected);
}

TEST(utf, utf32) {
    // This input has nine bytes; the lone trailing byte is not a whole unit and adds nothing to
    // the result.
    EXPECT_EQ(pelk::utf32_to_wide(bytes({0x00, 0xF6, 0x01, 0x00, 'x', 0, 0, 0, 1}), true), L"\U0001F600x");
    EXPECT_EQ(pelk::utf32_to_wide(bytes({0x00, 0x01, 0xF6, 0x00}), false), L"\U0001F600");

    std::string out;
    // Appends each piece to the std::string passed as user.
    auto sink = [](void* user, const char* data, size_t n) { static_cast<std::string*>(user)->append(data, n); };
    const uint32_t cps[] = {0xDC00, 0x41, 0x110000, 0x1F600};
    pelk::utf32_to_utf8(cps, 4, sink, &out);
    EXPECT_EQ(out, bytes({0xED, 0xB0, 0x80, 'A', 0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}));

    // Pieces handed to the sink never exceed 256 bytes and lose nothing.
    std::vector<uint32_t> many(1000, 0x20AC);
    size_t largest = 0, total = 0;
    // acc carries two counters through the void* user pointer. Each of the 1000 code points takes
    // three bytes, so losing nothing means 3000 in total, while the largest single piece must stay
    // at or under 256.
    struct acc { size_t* largest; size_t* total; } a{&largest, &total};
    pelk::utf32_to_utf8(many.data(), many.size(), [](void* user, const char*, size_t n) {
        auto* p = static_cast<acc*>(user);
        if (n > *p->largest) *p->largest = n;
        *p->total += n;
    }, &a);
    EXPECT_LE(largest, 256u);
    EXPECT_EQ(total, 3000u);
}

TEST(utf, legality) {
    struct row {
        std::string seq;
        bool legal;
    } rows[] = {
        {bytes({0x41}), true},        {bytes({0x80}), false},
        {bytes({0xC1, 0x80}), false}, {bytes({0xC2, 0x80}), true},
        {bytes({0xE0, 0x9F, 0x80}), false}, {bytes({0xE0, 0xA0, 0x80}), true},
        {bytes({0xED, 0xA0, 0x80}), false}, {bytes({0xF0, 0x8F, 0x80, 0x80}), false},
        {bytes({0xF4, 0x90, 0x80, 0x80}), false}, {bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {bytes({0xC3, 0x29}), false},
    };
    // Each row checks one whole sequence, with its length passed as int.
    for (const auto& r : rows)
        EXPECT_EQ(pelk::is_legal_utf8(r.seq.data(), static_cast<int>(r.seq.size())), r.legal);
}

TEST(utf, strict_mode_refuses_surrogates) {
    const std::string in = bytes({0xED, 0xA0, 0x80});
    const auto* s = reinterpret_cast<const uint8_t*>(in.data());
    uint32_t out[4];
    uint32_t* d = out;
    // ED A0 80 is illegal as UTF-8 before any surrogate rule applies.
    EXPECT_EQ(pelk::convert_utf8_to_utf32(s, s + 3, d, out + 4, false), pelk::utf_source_illegal);
    const uint32_t sur[] = {0xD800};
    const uint32_t* ss = sur;
    uint8_t buf[8];
    uint8_t* bd = buf;
    // In UTF-32 input a single surrogate code point is refused with utf_source_illegal when the
    // last argument is false.
    EXPECT_EQ(pelk::convert_utf32_to_utf8(ss, sur + 1, bd, buf + 8, false), pelk::utf_source_illegal);
}

} // namespace
