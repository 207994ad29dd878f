/*
 * The plug-in's manifest is built from fixed JSON text plus a build identification text, using
 * plugin::manifest_block. get_manifest builds the block on its first call and returns the same
 * bytes and length on every call after that.
 */
#include "plugins/file_transfer/src/manifest.h"

#include "plugins/common/manifest_block.h"

#ifndef REMOTE_BUILD_TEXT
// This is the build text used when the build does not define REMOTE_BUILD_TEXT.
#define REMOTE_BUILD_TEXT "remote_support unknown unknown unknown linux-x86_64"
#endif

namespace ft {

using plugin::manifest_block;

namespace {

// Every scalar is a string, truth values included.
constexpr const char* manifest_json = R"json({
"info": {"version": "4.4.2447.77", "interface": "126", "name": "file_transfer", "visible_name": "File Transfer",
         "build": "", "features_root": "amber_v2", "release": "2025-05-07"},
"settings": {
  "destination": {"cmd": {"on": "connect", "key": "location"}, "type": "folder",
    "text": "Default destination folder for transferred files"},
  "show_dialog_on_finish": {"text": "Show dialog after transfer(s) are completed", "type": "boolean",
    "default": "false"}
},
"features": {
  "list": {"type": "permission", "text": "File manager is enabled", "default": "true"},
  "recv": {"default": "true", "type": "permission", "text": "Receiving files is enabled"},
  "send": {"text": "Sending files is enabled", "type": "permission", "default": "true"}
},
"features_root": "amber_v2"
})json";

} // namespace

// Any build text can be passed here, which lets a block be built without the fixed macro.
std::string build_manifest(const std::string& build_text) { return manifest_block(manifest_json, build_text); }

const void* get_manifest(int32_t* length) {
    // Built once; the host may keep the address for the life of the process.
    static const std::string* const block = new std::string(build_manifest(REMOTE_BUILD_TEXT));
    // A null length pointer is allowed. The data pointer is still returned.
    if (length) *length = static_cast<int32_t>(block->size());
    return block->data();
}

} // namespace ft
