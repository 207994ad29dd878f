/*
 * Opens a shared library with dlopen, optionally from inside the library's own directory, and then
 * restores the previous directory. A failed load is logged with dlerror's text and then thrown.
 */
#include "pelk/auto_lib.h"

#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"

#include <dlfcn.h>

namespace pelk {

auto_lib::auto_lib(const char* path, bool in_library_dir) {
    std::string previous_dir;
    if (in_library_dir && path) {
        try {
            // Directory errors are swallowed, so the load is still tried from the current
            // directory. An empty previous_dir means nothing is restored.
            previous_dir = get_current_dir();
            change_current_dir(get_dir_name(expand_filename(path)));
        } catch (...) {
        }
    }
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle_) {
        static const logger lg("dlopen");
        const char* why = ::dlerror();
        lg.write(0, runtime_format("error loading %1%: %2%").add(path ? path : "(null)").add(why ? why : "").str());
    }
    if (!previous_dir.empty()) {
        try {
            change_current_dir(previous_dir);
        } catch (...) {
        }
    }
    if (!handle_) throw error_in("auto_lib");
}

auto_lib::~auto_lib() {
    if (handle_) ::dlclose(handle_);
}

void* auto_lib::symbol(const char* name) const { return ::dlsym(handle_, name); }

} // namespace pelk
