/*
 * Derives the library's folder from the path of the library that holds this code.
 */
#include "plugins/common/module_dir.h"

#include "pelk/fs.h"

namespace pelk {

std::string get_module_dir() { return get_dir_name(get_this_dll_path()); }

} // namespace pelk
