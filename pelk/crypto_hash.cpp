#include "pelk/crypto_hash.h"

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/strings.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

namespace xstd {

// Each context is allocated, started in the constructor and freed with it.
struct sha512::context {
    mbedtls_sha512_context c;
    context() { mbedtls_sha512_init(&c); }
    ~context() { mbedtls_sha512_free(&c); }
};

sha512::sha512() : ctx_(std::make_unique<context>()) { reset(); }
sha512::~sha512() = default;
void sha512::reset() {
    if (mbedtls_sha512_starts_ret(&ctx_->c, 0) != 0) throw pelk::error_in("sha512");
}
void sha512::update(const void* data, size_t length) {
    mbedtls_sha512_update_ret(&ctx_->c, static_cast<const unsigned char*>(data), length);
}
std::string sha512::finish() {
    unsigned char out[64];
    mbedtls_sha512_finish_ret(&ctx_->c, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

struct sha256::context {
    mbedtls_sha256_context c;
    context() { mbedtls_sha256_init(&c); }
    ~context() { mbedtls_sha256_free(&c); }
};

sha256::sha256() : ctx_(std::make_unique<context>()) { reset(); }
sha256::~sha256() = default;
void sha256::reset() {
    if (mbedtls_sha256_starts_ret(&ctx_->c, 0) != 0) throw pelk::error_in("sha256");
}
void sha256::update(const void* data, size_t length) {
    mbedtls_sha256_update_ret(&ctx_->c, static_cast<const unsigned char*>(data), length);
}
std::string sha256::finish() {
    unsigned char out[32];
    mbedtls_sha256_finish_ret(&ctx_->c, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

struct md5::context {
    mbedtls_md5_context c;
    context() { mbedtls_md5_init(&c); }
    ~context() { mbedtls_md5_free(&c); }
};

md5::md5() : ctx_(std::make_unique<context>()) { reset(); }
md5::~md5() = default;
void md5::reset() {
    if (mbedtls_md5_starts_ret(&ctx_->c) != 0) throw pelk::error_in("md5");
}
void md5::update(const void* data, size_t length) {
    mbedtls_md5_update_ret(&ctx_->c, static_cast<const unsigned char*>(data), length);
}
std::string md5::finish() {
    unsigned char out[16];
    mbedtls_md5_finish_ret(&ctx_->c, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

} // namespace xstd

namespace pelk {

std::string md5(std::string_view text) {
    xstd::md5 h;
    h.update(text.data(), text.size());
    return h.finish();
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) append_hex_byte(out, static_cast<uint8_t>(c));
    return out;
}

} // namespace pelk

namespace xstd {

void hash_netbuf(crypto_hash_common& hash, const netbuf& buf) {
    for (netbuf::chunk_iterator it(buf); it.valid(); it.next()) {
        const char* data;
        int32_t len;
        it.get(data, len);
        hash.update(data, static_cast<size_t>(len));
    }
}

} // namespace xstd
