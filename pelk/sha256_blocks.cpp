/*
 * Compresses whole 64-byte SHA-256 blocks into an eight-word state with the x86 SHA instructions,
 * after a one-time CPUID check that they exist; on other targets the probe reports false and the
 * compression does nothing. The state is converted to the instructions' register layout once,
 * every block runs through 64 rounds, and the layout is converted back at the end.
 */
#include "pelk/sha256_blocks.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace xstd {

#if defined(__x86_64__)

namespace {

bool has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 supplies the SSSE3 and SSE4.1 bits and leaf 7, subleaf 0, the SHA bit; a leaf the
    // processor lacks makes the probe false.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

// Aligned to 16 bytes because the rounds read four constants at a time with an aligned load.
alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

} // namespace

bool sha256_blocks_available() {
    // The CPUID probe runs once, on the first call.
    static const bool available = has_sha_extensions();
    return available;
}

// The instructions keep the state as the halves ABEF and CDGH; each group of
// four rounds takes four schedule words, the later ones computed from the
// four groups before.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks(uint32_t state[8], const unsigned char* data,
                                                               size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);             // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);       // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);    // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        for (int group = 0; group < 16; ++group) {
            __m128i words;
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                                         byte_swap);
            } else {
                // w[t-16] + s0(w[t-15]) + w[t-7], then + s1(w[t-2]).
                const __m128i& g4 = w[group % 4];
                // The four vectors form a ring of the last sixteen schedule words, oldest at
                // w[group % 4]: for group 4, g4 holds words 0–3, g3 4–7, g2 8–11 and g1 12–15, the
                // alignr yields words 9–12, and the result, words 16–19, replaces g4.
                const __m128i& g3 = w[(group + 1) % 4];
                const __m128i& g2 = w[(group + 2) % 4];
                const __m128i& g1 = w[(group + 3) % 4];
                words = _mm_add_epi32(_mm_sha256msg1_epu32(g4, g3), _mm_alignr_epi8(g1, g2, 4));
                words = _mm_sha256msg2_epu32(words, g1);
            }
            w[group % 4] = words;
            __m128i msg = _mm_add_epi32(
                words, _mm_load_si128(reinterpret_cast<const __m128i*>(&round_constants[4 * group])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Each rnds2 runs two rounds on the low two words of msg; this shuffle brings the
            // upper two down for the next pair.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        // The block's result is added to the state it started from.
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);           // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);        // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);     // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);        // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

bool sha256_blocks_available() { return false; }
void sha256_blocks(uint32_t*, const unsigned char*, size_t) {}

#endif

} // namespace xstd
