#pragma once
// Digests over Mbed TLS: SHA-512 (packages), SHA-256 and MD5 (file transfer).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class netbuf;

namespace xstd {

class crypto_hash_common {
public:
    virtual ~crypto_hash_common() = default;
    virtual void reset() = 0;
    virtual void update(const void* data, size_t length) = 0;
    // The raw digest.
    virtual std::string finish() = 0;
};

// One Mbed TLS digest context, allocated and started with the object.
// Algorithm is sha512_algorithm, sha256_algorithm or md5_algorithm.
template <typename Algorithm>
class mbed_hash final : public crypto_hash_common {
public:
    mbed_hash();
    ~mbed_hash() override;
    mbed_hash(const mbed_hash&) = delete;
    mbed_hash& operator=(const mbed_hash&) = delete;
    void reset() override;
    void update(const void* data, size_t length) override;
    std::string finish() override;

private:
    std::unique_ptr<typename Algorithm::context> ctx_;
};

struct sha512_algorithm {
    struct context;
};
struct sha256_algorithm {
    struct context;
};
struct md5_algorithm {
    struct context;
};

using sha512 = mbed_hash<sha512_algorithm>;
using sha256 = mbed_hash<sha256_algorithm>;
using md5 = mbed_hash<md5_algorithm>;

// Feeds every chunk of buf, in order, to hash.update.
void hash_netbuf(crypto_hash_common& hash, const netbuf& buf);

} // namespace xstd

namespace pelk {
// The 16-byte raw MD5 digest of a text.
std::string md5(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::string_view bytes);
} // namespace pelk
