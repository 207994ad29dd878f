/*
 * Parses the manifest JSON, sets "info.build" to the build text (creating that path when absent),
 * and returns the pushed block as a string.
 */
#include "plugins/common/manifest_block.h"

#include "pelk/json.h"
#include "pelk/netbuf.h"

namespace plugin {

std::string manifest_block(const char* json, const std::string& build_text) {
    veskjson::element manifest;
    manifest.parse(json);
    manifest.get_or_create("info.build").set_string() = build_text;
    netbuf block;
    manifest.push(block);
    return block.to_string();
}

} // namespace plugin
