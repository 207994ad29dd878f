/*
 * Checks ft::crc32_update and ft::crc32_netbuf against zlib's crc32. Each takes the running value
 * by reference and folds more bytes into it, so splitting the input over several calls must give
 * the same result as one call. ours and stock wrap the two implementations behind one signature,
 * and noise supplies repeatable pseudo-random bytes for long inputs.
 */
#include "pelk/netbuf.h"
#include "plugins/file_transfer/src/chunk_checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// start is the running value to continue from: 0 begins a new checksum, and an earlier result
// carries on from where it stopped.
uint32_t ours(const std::string& s, uint32_t start = 0) {
    uint32_t crc = start;
    ft::crc32_update(crc, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
    return crc;
}

uint32_t stock(const std::string& s, uint32_t start = 0) {
    return static_cast<uint32_t>(crc32(start, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A linear congruential sequence. Each byte is the state's top 8 bits, so the same n and seed
// always give the same bytes.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

TEST(crc32, published_check_value_in_one_or_several_calls) {
    EXPECT_EQ(ours("123456789"), 0xCBF43926u);
    uint32_t crc = 0;
    // Each call's result is the next call's start, so three pieces must give the one-call value.
    for (const char* part : {"123", "456", "789"}) crc = ours(part, crc);
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(crc32, equals_zlib) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    // The cases are no bytes, a single 0x00 and a single 0xff, each byte value once, and two
    // inputs longer than 65535 bytes, one of them of odd length.
    for (const std::string& s : {std::string(), std::string(1, '\0'), std::string(1, '\xff'), every_byte,
                                 noise(100003, 7), std::string(70000, 'z')}) {
        EXPECT_EQ(ours(s), stock(s)) << s.size();
        // Continuing from an earlier value.
        EXPECT_EQ(ours(s, 0x12345678u), stock(s, 0x12345678u)) << s.size();
    }
}

TEST(crc32, lengths_of_zero_or_less_change_nothing) {
    uint32_t crc = 0xDEADBEEFu;
    ft::crc32_update(crc, reinterpret_cast<const uint8_t*>("abc"), 0);
    ft::crc32_update(crc, reinterpret_cast<const uint8_t*>("abc"), -3);
    EXPECT_EQ(crc, 0xDEADBEEFu);
}

TEST(crc32, netbuf_feeds_every_chunk_in_order) {
    const std::string data = noise(50000, 3);
    netbuf nb;
    for (size_t at = 0; at < data.size(); at += 4093) {
        netbuf piece(data.substr(at, 4093));
        nb.append(piece);
    }
    uint32_t crc = 0;
    ft::crc32_netbuf(crc, nb);
    EXPECT_EQ(crc, stock(data));

    uint32_t unchanged = 0x5A5A5A5Au;
    ft::crc32_netbuf(unchanged, netbuf());
    EXPECT_EQ(unchanged, 0x5A5A5A5Au);
}

} // namespace
