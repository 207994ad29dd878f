/*
 * Tests for the hash classes and base64 decoding: each hash must give the same digest for one
 * update, split updates and byte-by-byte feeding, and reset must forget earlier input. SHA-256 is
 * checked against Mbed TLS's one-shot function over long random data. Base64 decodes in place,
 * drops an unpadded tail, accepts a custom 65-character alphabet and throws pelk::exception on
 * malformed input.
 */
#include "pelk/base64.h"
#include "pelk/crypto_hash.h"
#include "pelk/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include <mbedtls/sha256.h>

namespace {

TEST(crypto_hash, known_digests) {
    struct row {
        std::unique_ptr<xstd::crypto_hash_common> hash;
        const char* abc;
    };
    row rows[3];
    rows[0] = {std::make_unique<xstd::sha512>(),
               "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"};
    rows[1] = {std::make_unique<xstd::sha256>(),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    rows[2] = {std::make_unique<xstd::md5>(), "900150983cd24fb0d6963f7d28e17f72"};
    for (auto& r : rows) {
        // Split updates give the same digest, and reset starts over.
        r.hash->update("a", 1);
        r.hash->update("bc", 2);
        EXPECT_EQ(pelk::to_hex(r.hash->finish()), r.abc);
        r.hash->reset();
        r.hash->update("xyz", 3);
        // Reset after "xyz" must discard it fully, so the next digest is that of "abc" alone.
        r.hash->reset();
        r.hash->update("abc", 3);
        EXPECT_EQ(pelk::to_hex(r.hash->finish()), r.abc);
    }
    EXPECT_EQ(pelk::to_hex(pelk::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    // to_hex writes two lowercase digits per byte, including a zero byte.
    EXPECT_EQ(pelk::to_hex(std::string("\x00\xff", 2)), "00ff");
}

// Messages that fill the last block to 56 bytes or more need an extra block
// in finish; every split into that block and byte-by-byte feeding agree.
TEST(crypto_hash, splits_around_the_last_block) {
    struct row {
        bool md5;
        std::string message;
        const char* digest;
    };
    // Message lengths are 62, 80, 56 and 112, so each sits at or past the 56-byte point in its
    // final 64-byte block.
    const row rows[] = {
        {true, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {true, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {false, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {false,
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        std::unique_ptr<xstd::crypto_hash_common> h;
        if (r.md5) h = std::make_unique<xstd::md5>();
        else h = std::make_unique<xstd::sha256>();
        for (size_t split : {size_t{55}, size_t{56}, size_t{63}}) {
            // Splits past the end are skipped: 63 for the 62-byte message and 63 for the 56-byte
            // one.
            if (split > r.message.size()) continue;
            h->reset();
            h->update(r.message.data(), split);
            h->update(r.message.data() + split, r.message.size() - split);
            EXPECT_EQ(pelk::to_hex(h->finish()), r.digest) << split;
        }
        h->reset();
        for (char c : r.message) h->update(&c, 1);
        EXPECT_EQ(pelk::to_hex(h->finish()), r.digest);
    }
}

// Many whole blocks at once take the processor's SHA instructions where it
// has them; any feeding agrees with the standard's value and with Mbed TLS's
// own one-shot digest.
TEST(crypto_hash, sha256_long_messages_in_uneven_pieces) {
    const std::string million(1000000, 'a');
    xstd::sha256 h;
    // Step sizes run 1, 4, 13, 40, 121 and so on, wrapping below 9973, so pieces start at uneven
    // offsets within blocks.
    for (size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 % 9973 + 1)
        h.update(million.data() + at, std::min(step, million.size() - at));
    EXPECT_EQ(pelk::to_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // A fixed seed gives the same random data on every run.
    std::mt19937 gen(5);
    std::string data(300000, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    // Lengths straddle 64-byte block edges: one block, one block plus a byte, just under two, and
    // longer runs of many blocks.
    for (size_t length : {size_t{64}, size_t{65}, size_t{127}, size_t{4096}, size_t{16385}, data.size()}) {
        unsigned char expected[32];
        // The final 0 asks Mbed TLS for SHA-256 rather than SHA-224.
        ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), length, expected, 0), 0);
        // The first piece's size shifts the second piece off block alignment, with 0 and 64 as
        // aligned controls.
        for (size_t first : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{100}}) {
            if (first > length) continue;
            h.reset();
            h.update(data.data(), first);
            h.update(data.data() + first, length - first);
            EXPECT_EQ(h.finish(), std::string(reinterpret_cast<const char*>(expected), 32)) << length << " " << first;
        }
    }
}

TEST(base64, decoding) {
    struct row {
        std::string in;
        std::string out;
    } rows[] = {
        {"QUJD", "ABC"}, {"QUI=", "AB"}, {"QQ==", "A"}, {"QUJDRA", "ABC"},
        {"QUJDQUJD", "ABCABC"}, {"QQ", ""}, {"", ""}, {"/+8=", "\xff\xef"},
    };
    for (auto& r : rows) {
        std::string text = r.in;
        xstd::base64::decode(text);
        EXPECT_EQ(text, r.out) << r.in;
    }
}

TEST(base64, refusals) {
    // Refused forms include data after padding, a space, too much padding, a digit after a pad,
    // and a character outside the alphabet.
    for (std::string bad : {"QQ==QUJD", "QU J", "Q===", "QQ=A", "QUI=QUJD", "QQ==RA", "*UJD"}) {
        try {
            xstd::base64::decode(bad);
            FAIL() << bad;
        } catch (const pelk::exception& e) {
            EXPECT_STREQ(e.what(), "/xstd/base64/decode:Decode error");
        }
    }
}

TEST(base64, custom_alphabet) {
    // URL-safe digits with "." as the pad character.
    std::string text = "_-8.";
    // The alphabet holds 64 digits followed by the pad character.
    xstd::base64::decode(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.");
    EXPECT_EQ(text, "\xff\xef");
}

} // namespace
