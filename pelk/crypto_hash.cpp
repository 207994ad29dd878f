/*
 * Binds each digest algorithm to its Mbed TLS context behind the common start, update and finish
 * interface, and builds one-shot MD5, hex output and netbuf hashing on top. mbed_hash owns its
 * algorithm's context through a unique pointer. It starts the context on construction and on
 * reset, forwards update to it, and returns the raw bytes of finish as a string.
 */
#include "pelk/crypto_hash.h"

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/sha256_blocks.h"
#include "pelk/strings.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstring>

namespace xstd {

// Each algorithm's Mbed TLS context and calls; the context is freed with
// the object.
struct sha512_algorithm::context {
    mbedtls_sha512_context c;
    context() { mbedtls_sha512_init(&c); }
    ~context() { mbedtls_sha512_free(&c); }
    static constexpr size_t size = 64;
    int start() { return mbedtls_sha512_starts_ret(&c, 0); }  // SHA-512, not SHA-384
    void update(const unsigned char* d, size_t n) { mbedtls_sha512_update_ret(&c, d, n); }
    void finish(unsigned char* out) { mbedtls_sha512_finish_ret(&c, out); }
    static constexpr const char* name = "sha512";
};

// Whole blocks go through the processor's SHA instructions where it has them
// (five times Mbed TLS's speed, which bounds a fast file transfer); the
// buffering follows Mbed TLS's own update, so its finish completes the digest.
struct sha256_algorithm::context {
    mbedtls_sha256_context c;
    context() { mbedtls_sha256_init(&c); }
    ~context() { mbedtls_sha256_free(&c); }
    static constexpr size_t size = 32;
    int start() { return mbedtls_sha256_starts_ret(&c, 0); }
    void update(const unsigned char* d, size_t n) {
        if (!sha256_blocks_available()) {
            mbedtls_sha256_update_ret(&c, d, n);
            return;
        }
        if (n == 0) return;
        // total is a 64-bit byte count kept as two 32-bit words; its low six bits are the number
        // of bytes already waiting in buffer.
        size_t left = c.total[0] & 0x3F;
        const size_t fill = 64 - left;
        // Adds n with carry: if the low word wraps, the high word goes up by one, and the high 32
        // bits of n are then added to the high word.
        c.total[0] = (c.total[0] + static_cast<uint32_t>(n)) & 0xFFFFFFFFu;
        if (c.total[0] < static_cast<uint32_t>(n)) c.total[1]++;
        c.total[1] += static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32);
        // Completes a waiting partial block first. Example: with 10 bytes buffered and n = 100,
        // fill = 54 completes the block and leaves 46 bytes. Those are fewer than 64, so they go
        // to buffer[0..46), which matches the new total mod 64 of 46.
        if (left && n >= fill) {
            std::memcpy(c.buffer + left, d, fill);
            sha256_blocks(c.state, c.buffer, 1);
            d += fill;
            n -= fill;
            left = 0;
        }
        // Whole blocks are hashed straight from the caller's data without copying.
        if (n >= 64) {
            sha256_blocks(c.state, d, n / 64);
            d += n / 64 * 64;
            n %= 64;
        }
        // left is 0 after a completed block, or the old fill level when n < fill, so the tail
        // lands right after what is already buffered.
        if (n > 0) std::memcpy(c.buffer + left, d, n);
    }
    // Mbed TLS's finish pads from total and buffer, so update must leave both exactly as Mbed
    // TLS's own update would.
    void finish(unsigned char* out) { mbedtls_sha256_finish_ret(&c, out); }
    static constexpr const char* name = "sha256";
};

struct md5_algorithm::context {
    mbedtls_md5_context c;
    context() { mbedtls_md5_init(&c); }
    ~context() { mbedtls_md5_free(&c); }
    static constexpr size_t size = 16;
    int start() { return mbedtls_md5_starts_ret(&c); }
    void update(const unsigned char* d, size_t n) { mbedtls_md5_update_ret(&c, d, n); }
    void finish(unsigned char* out) { mbedtls_md5_finish_ret(&c, out); }
    static constexpr const char* name = "md5";
};

template <typename A>
mbed_hash<A>::mbed_hash() : ctx_(std::make_unique<typename A::context>()) {
    // Starting here makes a new object ready for update; a failing start throws, e.g. ":Error in
    // 'sha256'".
    reset();
}

template <typename A>
mbed_hash<A>::~mbed_hash() = default;

template <typename A>
void mbed_hash<A>::reset() {
    if (ctx_->start() != 0) throw pelk::error_in(A::context::name);
}

template <typename A>
void mbed_hash<A>::update(const void* data, size_t length) {
    ctx_->update(static_cast<const unsigned char*>(data), length);
}

template <typename A>
std::string mbed_hash<A>::finish() {
    // out is sized by the algorithm, at 64, 32 or 16 bytes, and is returned as raw bytes, not hex.
    unsigned char out[A::context::size];
    ctx_->finish(out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// The context types are complete only in this file, so the template is instantiated here for all
// three algorithms.
template class mbed_hash<sha512_algorithm>;
template class mbed_hash<sha256_algorithm>;
template class mbed_hash<md5_algorithm>;

} // namespace xstd

namespace pelk {

// One-shot MD5 giving 16 raw bytes; to_hex turns them into 32 hex digits.
std::string md5(std::string_view text) {
    xstd::md5 h;
    h.update(text.data(), text.size());
    return h.finish();
}

// Example: the bytes 0x0f 0xa0 give "0fa0"; the output is reserved at exactly twice the input
// size.
std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) append_hex_byte(out, static_cast<uint8_t>(c));
    return out;
}

} // namespace pelk

namespace xstd {


void hash_netbuf(crypto_hash_common& hash, const netbuf& buf) {
    // Chunk lengths arrive as int32_t and are widened to size_t; an empty netbuf feeds nothing.
    for (netbuf::chunk_iterator it(buf); it.valid(); it.next()) {
        const char* data;
        int32_t len;
        it.get(data, len);
        hash.update(data, static_cast<size_t>(len));
    }
}

} // namespace xstd
