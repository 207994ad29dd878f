/*
 * Verifies RSA signatures on JSON documents. json_verify reads the base64 "signature" member and
 * refuses invalid UTF-8 through all_text_valid. It then hashes the text of a copy without that
 * member with SHA-512 and passes the digest to rsa_verify_digest. That function reads the
 * length-prefixed modulus and exponent with read_part into an rsa_key and checks a PKCS#1 v1.5
 * signature over the raw digest.
 */
#include "pelk/signed_json.h"

#include "pelk/base64.h"
#include "pelk/crypto_hash.h"
#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/logger.h"
#include "pelk/utf.h"

#include <mbedtls/rsa.h>

namespace pelk {

namespace {

// A 16-bit big-endian count and that many bytes.
bool read_part(const unsigned char*& at, const unsigned char* end, const unsigned char*& part, size_t& length) {
    // Remaining bytes are checked before each read, so a truncated key gives false instead of
    // reading past end; e.g. bytes 01 00 give length 256, and fewer than 256 bytes after them
    // fail.
    if (end - at < 2) return false;
    length = static_cast<size_t>(at[0]) << 8 | at[1];
    at += 2;
    if (static_cast<size_t>(end - at) < length) return false;
    part = at;
    at += length;
    return true;
}

// Owns one mbedtls RSA context set to PKCS#1 v1.5 padding and frees it on every return path of
// rsa_verify_digest; copying is deleted so the context is freed once.
class rsa_key {
public:
    rsa_key() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
    ~rsa_key() { mbedtls_rsa_free(&ctx); }
    rsa_key(const rsa_key&) = delete;
    rsa_key& operator=(const rsa_key&) = delete;
    mbedtls_rsa_context ctx;
};

bool all_text_valid(const veskjson::element& root) {
    // Walks with an explicit stack instead of recursion, so nesting depth does not grow the call
    // stack; only string payloads and object keys are checked, other leaves pass.
    std::vector<const veskjson::element*> work{&root};
    while (!work.empty()) {
        const auto* e = work.back();
        work.pop_back();
        if (const auto* text = e->text_payload()) {
            if (e->kind() == veskjson::element::string_kind && !is_valid_utf8(*text)) return false;
        } else if (const auto* nb = e->netbuf_payload()) {
            if (e->kind() == veskjson::element::netbuf_string_kind && !is_valid_utf8(netbuf(*nb).to_string()))
                return false;
        } else if (const auto* a = e->array_ptr()) {
            for (const auto& child : *a) work.push_back(&child);
        } else if (const auto* o = e->object_ptr()) {
            for (const auto& [key, value] : *o) {
                if (!is_valid_utf8(key)) return false;
                work.push_back(&value);
            }
        }
    }
    return true;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length comes from the lead byte: C3 gives 2, E2 gives 3, F0 gives 4, and a
        // continuation byte 80–BF as lead gives 0 and fails. The n - i check keeps is_legal_utf8
        // inside the string.
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || n - i < static_cast<size_t>(length)) return false;
        if (!is_legal_utf8(reinterpret_cast<const char*>(s + i), length)) return false;
        i += static_cast<size_t>(length);
    }
    return true;
}

bool rsa_verify_digest(const void* key, size_t key_length, const void* signature, size_t signature_length,
                       const void* digest, size_t digest_length) {
    if (!key || !signature || (!digest && digest_length > 0)) return false;
    const auto* at = static_cast<const unsigned char*>(key);
    const auto* end = at + key_length;
    const unsigned char* modulus = nullptr;
    const unsigned char* exponent = nullptr;
    size_t modulus_length = 0;
    size_t exponent_length = 0;
    if (!read_part(at, end, modulus, modulus_length) || !read_part(at, end, exponent, exponent_length))
        return false;
    // Empty modulus or exponent is refused before import; bytes after the exponent are never read.
    if (modulus_length == 0 || exponent_length == 0) return false;
    rsa_key rsa;
    if (mbedtls_rsa_import_raw(&rsa.ctx, modulus, modulus_length, nullptr, 0, nullptr, 0, nullptr, 0, exponent,
                               exponent_length) != 0)
        return false;
    if (mbedtls_rsa_complete(&rsa.ctx) != 0 || mbedtls_rsa_check_pubkey(&rsa.ctx) != 0) return false;
    // The signature must be exactly the modulus size in bytes, e.g. 256 for a 2048-bit key.
    if (signature_length != mbedtls_rsa_get_len(&rsa.ctx)) return false;
    // The length goes to mbedtls as unsigned int, so longer digests are refused rather than cut
    // short by the cast.
    if (digest_length > 0xffffffffu) return false;
    return mbedtls_rsa_pkcs1_verify(&rsa.ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                    static_cast<unsigned int>(digest_length),
                                    static_cast<const unsigned char*>(digest),
                                    static_cast<const unsigned char*>(signature)) == 0;
}

bool json_verify(const veskjson::element& document, std::string_view key) {
    static const logger log("json_verify");
    try {
        std::string signature;
        if (const auto* members = document.object_ptr()) {
            auto it = members->find("signature");
            // A plain string payload is taken as is; any other kind goes through get_string, whose
            // throw lands in the outer catch and gives false.
            if (it != members->end() && it->second.kind() == veskjson::element::string_kind)
                signature = *it->second.text_payload();
            else if (it != members->end())
                it->second.get_string(signature);
        }
        bool decoded = !signature.empty();
        if (decoded) {
            try {
                xstd::base64::decode(signature);
            } catch (const exception&) {
                decoded = false;
            }
        }
        if (!decoded) {
            PELK_LOG(log, "missing signature or not base64");
            return false;
        }
        if (!all_text_valid(document)) return false;
        // The caller's document is left untouched: the signature member is removed from a copy, as
        // it cannot be part of the text it signs.
        veskjson::element copy(document);
        copy.set_object().erase("signature");
        xstd::sha512 hash;
        const std::string text = copy.to_javascript_string();
        hash.update(text.data(), text.size());
        const std::string digest = hash.finish();
        return rsa_verify_digest(key.data(), key.size(), signature.data(), signature.size(), digest.data(),
                                 digest.size());
    } catch (const std::exception&) {
        // Documents that cannot be written (raw JSON of an unknown kind,
        // memory) are not signed documents.
        return false;
    }
}

} // namespace pelk
