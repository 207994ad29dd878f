#pragma once
// A package manifest as a file, and the package id derived from it.

#include "pelk/json.h"

#include <string>

namespace daemon_client {

inline constexpr size_t package_manifest_limit = 51200;

// Reads and checks the manifest: "files" a non-empty array, "commands" a
// non-empty object, "signature" a non-empty string.
void read_package(veskjson::element& manifest, const std::string& path);
// The same from a manifest the caller opened (path only names it in the log).
void read_package_from(veskjson::element& manifest, const std::string& path, int fd);
// The same checks over the file's text.
void parse_package(veskjson::element& manifest, const std::string& text);
// Lower-case hex MD5 of the Base64-decoded "signature".
std::string package_id_of(const veskjson::element& manifest);

} // namespace daemon_client

namespace daemon_impl {
inline void read_package_file(veskjson::element& doc, const std::string& path) {
    daemon_client::read_package(doc, path);
}
using daemon_client::package_id_of;
} // namespace daemon_impl
