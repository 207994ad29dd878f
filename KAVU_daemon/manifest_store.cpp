/*
 * Maps a package id to its installed manifest inside the package folder, and checks, reads, writes
 * and queries that file. Every read and check refuses ids that is_safe_id rejects; writing takes
 * the id as given.
 */
#include "KAVU_daemon/manifest_store.h"

#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/safe_id.h"

#include <limits>

namespace daemon_impl {

std::string package_manifest_path(const std::string& id) {
    return daemon_service::installation::get().package_dir(id) + "/" + package_manifest_name;
}

bool package_manifest_present(const std::string& id) {
    if (!is_safe_id(id)) return false;
    const std::string path = package_manifest_path(id);
    // A check that throws counts as absent.
    try {
        return exists(path) && is_file(path);
    } catch (...) {
        return false;
    }
}

void read_package_manifest(const std::string& id, veskjson::element& out) {
    if (!is_safe_id(id)) return;
    try {
        veskjson::element doc;
        // No size limit is applied here, and a document that is not an object leaves out
        // unchanged.
        doc.parse(read_file(package_manifest_path(id), std::numeric_limits<size_t>::max()).to_string());
        if (doc.object_ptr()) out = std::move(doc);
    } catch (...) {
        // Unreadable: the package has no commands.
    }
}

std::string write_package_manifest(const std::string& id, const veskjson::element& manifest) {
    netbuf text;
    manifest.to_javascript(text);
    write_file(package_manifest_path(id), text);
    return daemon_service::installation::get().package_dir(id);
}

veskjson::element package_command(const std::string& package_id, const std::string& command_id) {
    // A dot is refused because the lookup path is "commands." plus the id, and a dot would reach a
    // nested entry instead.
    if (command_id.find('.') != std::string::npos || !is_safe_id(command_id)) return {};
    veskjson::element manifest;
    read_package_manifest(package_id, manifest);
    const veskjson::element* entry = manifest.find("commands." + command_id);
    return entry ? *entry : veskjson::element();
}

} // namespace daemon_impl
