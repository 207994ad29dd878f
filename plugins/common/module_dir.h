#pragma once
// Where this plug-in library lies.

#include <string>

namespace pelk {

// The folder that holds the library this code is linked into; a failure to
// find the library propagates.
std::string get_module_dir();

} // namespace pelk
