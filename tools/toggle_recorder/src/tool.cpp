#include "tools/toggle_recorder/src/tool.h"

#include "flag/item.h"
#include "flag/reg_storage.h"
#include "flag/registry.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/init.h"

#include <cstdlib>
#include <sys/stat.h>

namespace toggle_recorder {

namespace {
flag::init_item_api_impl* local_registry() {
    static flag::init_item_api_impl* registry = [] {
        flag::init_item_api_impl* r = flag::create_registry("Vesk Raruz\\flags");
        // The program's own flags read through the same registry when no
        // flag was read before.
        flag::install_registry(r);
        return r;
    }();
    return registry;
}
} // namespace

flag::init_item_api* get_local_api() { return local_registry(); }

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
    // Root writes the system store for every user to read and none to change,
    // whatever umask the caller left behind.
    ::umask(022);
    try {
        pelk::init start(nullptr);
        proxy_storage storage;
        storage.load(get_local_api(), argv[1]);
        // A write the store refused survives only as an override in this
        // process, which ends now: the entry was not applied.
        return local_registry()->own_storage()->failed_writes() == 0 ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

} // namespace toggle_recorder
