#pragma once
// Signature check of package manifests and hash check of package files.

#include "pelk/json.h"
#include "pelk/netbuf.h"

#include <string>

namespace daemon_impl {

// The configuration names of the two trusted public keys: base64 of the
// 519-byte key block. The publisher's values go here or into the root
// configuration; nothing verifies without one.
inline constexpr const char* production_key_setting = "launch\\daemon_production_key";
inline constexpr const char* development_key_setting = "launch\\daemon_development_key";
inline constexpr const char* production_key_default = "";
inline constexpr const char* development_key_default = "";

class verify {
public:
    // Returns when the SHA-512 of content equals the base64-decoded hash;
    // throws "file signature is invalid - not base64" (51) or "file
    // signature is invalid" (58).
    virtual void verify_file(const netbuf& content, const std::string& hash) = 0;
    // Returns when the manifest's signature verifies with the chosen key;
    // throws "Package signature is invalid.".
    virtual void verify_package(const veskjson::element& manifest) = 0;

protected:
    verify() = default;
    verify(const verify&) = default;
    verify& operator=(const verify&) = default;
    ~verify() = default;
};

extern verify& verifier;

} // namespace daemon_impl
