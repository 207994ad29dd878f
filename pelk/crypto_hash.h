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

class sha512 final : public crypto_hash_common {
public:
    sha512();
    ~sha512() override;
    sha512(const sha512&) = delete;
    sha512& operator=(const sha512&) = delete;
    void reset() override;
    void update(const void* data, size_t length) override;
    std::string finish() override;

private:
    struct context;
    std::unique_ptr<context> ctx_;
};

class sha256 final : public crypto_hash_common {
public:
    sha256();
    ~sha256() override;
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;
    void reset() override;
    void update(const void* data, size_t length) override;
    std::string finish() override;

private:
    struct context;
    std::unique_ptr<context> ctx_;
};

class md5 final : public crypto_hash_common {
public:
    md5();
    ~md5() override;
    md5(const md5&) = delete;
    md5& operator=(const md5&) = delete;
    void reset() override;
    void update(const void* data, size_t length) override;
    std::string finish() override;

private:
    struct context;
    std::unique_ptr<context> ctx_;
};

// Feeds every chunk of buf, in order, to hash.update.
void hash_netbuf(crypto_hash_common& hash, const netbuf& buf);

} // namespace xstd

namespace pelk {
// The 16-byte raw MD5 digest of a text.
std::string md5(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::string_view bytes);
} // namespace pelk
