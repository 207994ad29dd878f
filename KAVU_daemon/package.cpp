/*
 * Loads a package manifest from a path or from a descriptor the caller already opened, parses it,
 * checks its required keys and derives the package id from its signature. Both readers go through
 * read_checked, which caps the read at package_manifest_limit and passes the text to
 * parse_package. Every failure leaves as a make_error with its own code.
 */
#include "KAVU_daemon/package.h"

#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/regular_file.h"
#include "pelk/base64.h"
#include "pelk/crypto_hash.h"
#include "pelk/logger.h"

namespace daemon_client {

namespace {
const pelk::logger lg("daemon");

template <typename Read>
void read_checked(veskjson::element& manifest, const std::string& path, Read read) {
    PELK_LOG_ARG(lg, str, "reading package %1% ...", path);
    std::string text;
    try {
        text = read().to_string();
    } catch (...) {
        throw make_error("daemon file missing or too big", 90);
    }
    parse_package(manifest, text);
}

} // namespace

void read_package(veskjson::element& manifest, const std::string& path) {
    read_checked(manifest, path, [&] { return daemon_impl::read_file(path, package_manifest_limit); });
}

void read_package_from(veskjson::element& manifest, const std::string& path, int fd) {
    read_checked(manifest, path, [&] { return daemon_impl::read_to_end(fd, package_manifest_limit); });
}

void parse_package(veskjson::element& manifest, const std::string& text) {
    PELK_LOG(lg, "parsing ...");
    try {
        // The manifest is cleared first so that keys from an earlier document never mix with this
        // one.
        manifest.clear();
        manifest.parse(text);
    } catch (...) {
        throw make_error("invalid daemon package", 97);
    }
    PELK_LOG(lg, "checking ...");
    const veskjson::element* files = manifest.find("files");
    // Each key must be present, of the right kind and non-empty; the first one missing decides
    // which error is thrown.
    if (!files || !files->array_ptr() || files->array_ptr()->empty()) throw make_error("files are missing", 105);
    const veskjson::element* commands = manifest.find("commands");
    if (!commands || !commands->object_ptr() || commands->object_ptr()->empty())
        throw make_error("commands are missing", 109);
    const veskjson::element* signature = manifest.find("signature");
    std::string s;
    if (!signature || !signature->get_string(s) || s.empty()) throw make_error("signature is missing", 114);
}

std::string package_id_of(const veskjson::element& manifest) {
    std::string signature;
    if (const veskjson::element* e = manifest.find("signature")) e->get_string(signature);
    if (signature.empty()) throw make_error("package signature is missing", 71);
    // The decode acts as a validity check: a signature that is not Base64 is rejected before any
    // id is made.
    try {
        xstd::base64::decode(signature);
    } catch (...) {
        throw make_error("package signature is invalid ", 77);
    }
    return pelk::to_hex(pelk::md5(signature));
}

} // namespace daemon_client
