#pragma once
// RSA checks of signed JSON documents (package manifests): the signature is
// PKCS#1 v1.5 over the SHA-512 digest of the canonical text, without a
// DigestInfo around the digest.

#include <cstddef>
#include <string_view>

namespace veskjson {
class element;
}

namespace pelk {

// key: [u16 big-endian length][modulus][u16 big-endian length][exponent],
// bytes after the exponent ignored. The signature must be as long as the
// modulus. Never throws: every malformed input gives false.
bool rsa_verify_digest(const void* key, size_t key_length, const void* signature, size_t signature_length,
                       const void* digest, size_t digest_length);

// True when the top-level "signature" (base64) signs the canonical text of
// the document without its "signature" members. Documents holding a string
// or key that is not valid UTF-8 are refused: their text would not say what
// the parsed values hold.
bool json_verify(const veskjson::element& document, std::string_view key);

// Well-formed UTF-8: no overlong forms, surrogates, or code points above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace pelk
