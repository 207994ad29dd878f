#pragma once
// The package tests' signer: the JSON signer with a package-sized key by
// default (a 4096-bit key takes seconds: make one per test program), and the
// digest helpers the package tests build manifests with.

#include "pelk/crypto_hash.h"
#include "tests/support/json_signer.h"

#include <string>

namespace test_support {

class rsa_signer : public json_signer {
public:
    explicit rsa_signer(unsigned bits = 4096, unsigned char seed = 0) : json_signer(bits, seed) {}
};

inline std::string base64(const std::string& bytes) { return json_signer::base64(bytes); }

inline std::string sha512_of(const std::string& bytes) {
    xstd::sha512 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

} // namespace test_support
