// Demonstration of what the system does so far: loads the two plug-ins the
// way a host does, and shows the base runtime's text handling.

#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/strings.h"
#include "pelk/utf.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

namespace {

int load_plugin(const std::string& path) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("  %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    using entry_fn = int (*)(void*);
    auto entry = reinterpret_cast<entry_fn>(dlsym(lib, "load_plugin_v4"));
    std::printf("  %s: load_plugin_v4 %s", path.c_str(), entry ? "found" : "missing");
    if (entry) std::printf(", without a host it returns %d", entry(nullptr));
    std::printf("\n");
    dlclose(lib);
    return entry ? 0 : 1;
}

} // namespace

int main() {
    pelk::log_set_stderr_timestamps(false);
    int failures = 0;

    std::printf("Plug-ins:\n");
    failures += load_plugin(std::string(REMOTE_LIB_DIR) + "/libremote_screen.so");
    failures += load_plugin(std::string(REMOTE_LIB_DIR) + "/libremote_files.so");

    std::printf("Messages:\n");
    pelk::runtime_format f("invalid api provided (want=16, got=%1%)");
    f.add(pelk::to_string_i32(12));
    std::printf("  runtime:  %s\n", f.str().c_str());
    pelk::constexpr_format p(pelk::fmt<"invalid api provided (want=16, got=%1%)">());
    p.add(pelk::to_string_i32(12));
    std::printf("  prepared: %s\n", p.str().c_str());
    std::printf("  error:    %s\n", pelk::error_in("lock").what());
    pelk::logger("demo").log_str("logged through the sink: %1%", "tab\there");

    std::printf("Text:\n");
    const std::wstring wide = pelk::utf8_to_wide("\xC3\xA9\xF0\x9F\x98\x80");
    std::printf("  UTF-8 C3 A9 F0 9F 98 80 -> U+%04X U+%04X\n", unsigned(wide.at(0)), unsigned(wide.at(1)));
    const std::wstring cp = pelk::decode_to_wide(pelk::text_encoding::cp437, "\xE9");
    std::printf("  CP437 E9 -> U+%04X\n", unsigned(cp.at(0)));
    return failures == 0 ? 0 : 1;
}
