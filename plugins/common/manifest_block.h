#pragma once
// A plug-in's manifest as the host takes it: the JSON description with its
// build identification, in the value-stack encoding.

#include <string>

namespace plugin {

// The block of the JSON text with "info.build" set to the build text.
std::string manifest_block(const char* json, const std::string& build_text);

} // namespace plugin
