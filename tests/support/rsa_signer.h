#pragma once
// A test RSA key made from fixed entropy (the same key on every run) and a
// signer in the package format: PKCS#1 v1.5 over the raw SHA-512 digest of
// the canonical text, no DigestInfo. Generating a 4096-bit key takes seconds:
// make one per test program.

#include "pelk/crypto_hash.h"
#include "pelk/json.h"

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>

#include <stdexcept>
#include <string>

namespace test_support {

inline std::string base64(const std::string& bytes) {
    size_t n = 0;
    mbedtls_base64_encode(nullptr, 0, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out(n, '\0');
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), n, &n,
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out.resize(n);
    return out;
}

inline std::string sha512_of(const std::string& bytes) {
    xstd::sha512 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

class rsa_signer {
public:
    // seed picks one of several fixed keys.
    explicit rsa_signer(unsigned bits = 4096, unsigned char seed = 0) : counter_(seed) {
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
        check(mbedtls_ctr_drbg_seed(&drbg_, entropy, &counter_, nullptr, 0));
        check(mbedtls_rsa_gen_key(&rsa_, mbedtls_ctr_drbg_random, &drbg_, bits, 65537));
        std::string n(mbedtls_rsa_get_len(&rsa_), '\0');
        std::string e(3, '\0');
        check(mbedtls_rsa_export_raw(&rsa_, reinterpret_cast<unsigned char*>(n.data()), n.size(), nullptr, 0,
                                         nullptr, 0, nullptr, 0, reinterpret_cast<unsigned char*>(e.data()),
                                         e.size()));
        key_ = blob(n, e);
    }
    rsa_signer(const rsa_signer&) = delete;
    rsa_signer& operator=(const rsa_signer&) = delete;
    ~rsa_signer() {
        mbedtls_rsa_free(&rsa_);
        mbedtls_ctr_drbg_free(&drbg_);
    }

    // [u16 length][modulus][u16 length][exponent], all big-endian.
    static std::string blob(const std::string& modulus, const std::string& exponent) {
        std::string out;
        for (const auto* part : {&modulus, &exponent}) {
            out += static_cast<char>(part->size() >> 8);
            out += static_cast<char>(part->size() & 0xff);
            out += *part;
        }
        return out;
    }

    const std::string& key() const { return key_; }

    // The raw signature over the SHA-512 of text.
    std::string sign_text(const std::string& text) {
        const std::string digest = sha512_of(text);
        std::string sig(mbedtls_rsa_get_len(&rsa_), '\0');
        check(mbedtls_rsa_pkcs1_sign(&rsa_, mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_RSA_PRIVATE,
                                         MBEDTLS_MD_NONE, 64, reinterpret_cast<const unsigned char*>(digest.data()),
                                         reinterpret_cast<unsigned char*>(sig.data())));
        return sig;
    }

    // Signs the canonical text of doc without "signature" and stores it.
    void sign(veskjson::element& doc) {
        veskjson::element unsigned_doc(doc);
        unsigned_doc.set_object().erase("signature");
        doc.get_or_create("signature").set_string() = base64(sign_text(unsigned_doc.to_javascript_string()));
    }

private:
    static void check(int rc) {
        if (rc != 0) throw std::runtime_error("mbedtls error " + std::to_string(rc));
    }

    // Counter bytes: a fixed key for every run.
    static int entropy(void* state, unsigned char* out, size_t n) {
        auto& counter = *static_cast<unsigned char*>(state);
        for (size_t i = 0; i < n; ++i) out[i] = counter++;
        return 0;
    }

    unsigned char counter_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_rsa_context rsa_;
    std::string key_;
};

} // namespace test_support
