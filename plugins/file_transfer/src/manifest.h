#pragma once
// The plug-in's description for the host: one JSON value in the value-stack
// encoding, the same block for the life of the process.

#include <cstdint>
#include <string>

namespace ft {

// The manifest block with the given build identification text.
std::string build_manifest(const std::string& build_text);

// The host's manifest getter: stores the length, returns the block.
const void* get_manifest(int32_t* length);

} // namespace ft
