#include "tools/toggle_recorder/src/tool.h"

#include "flag/item.h"
#include "flag/registry.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/init.h"

#include <cstdlib>

namespace toggle_recorder {

flag::init_item_api* get_local_api() {
    static flag::init_item_api* registry = [] {
        flag::init_item_api* r = flag::create_registry("Vesk Raruz\\flags");
        // The program's own flags read through the same registry when no
        // flag was read before.
        flag::install_registry(r);
        return r;
    }();
    return registry;
}

std::string proxy_storage::save() {
    std::string settings = memory_->save();
    if (settings.empty()) return settings;
    const std::string program = pelk::shell_quote(pelk::get_dir_name(pelk::get_exe_path()) + "/toggle_recorder");
    // The helper must be the caller's own before it is run as root; a failed
    // chmod shows up as a failed pkexec run.
    (void)std::system(("chmod 0700 " + program).c_str());
    const int rc = std::system(("pkexec " + program + " " + pelk::shell_quote(settings)).c_str());
    if (rc != 0) throw pelk::error_in("save");
    return settings;
}

int run(int argc, char** argv) {
    if (argc <= 1) return 1;
    try {
        pelk::init start(nullptr);
        proxy_storage storage;
        storage.load(get_local_api(), argv[1]);
        return 0;
    } catch (...) {
        return 1;
    }
}

} // namespace toggle_recorder
