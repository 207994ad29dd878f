#pragma once
// A test key made from fixed bytes (the same on every run) and a signer of
// JSON documents in the package format: PKCS#1 v1.5 over the SHA-512 of the
// canonical text without "signature", base64 in the top-level "signature".

#include "pelk/json.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>

#include <string>

namespace test_support {

class json_signer {
public:
    // Aborts when the key cannot be made; seed picks one of several fixed keys.
    explicit json_signer(unsigned bits = 1024, unsigned char seed = 0);
    ~json_signer();
    json_signer(const json_signer&) = delete;
    json_signer& operator=(const json_signer&) = delete;

    // [u16 big-endian length][bytes] of the modulus, then of the exponent.
    static std::string blob(const std::string& modulus, const std::string& exponent);
    static std::string base64(const std::string& bytes);

    // The public key as a blob.
    const std::string& key() const { return key_; }

    // The raw signature over the SHA-512 of text.
    std::string sign_text(const std::string& text);
    // Signs the canonical text of doc without "signature" and stores it.
    void sign(veskjson::element& doc);

private:
    unsigned char counter_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_rsa_context rsa_;
    std::string key_;
};

} // namespace test_support
