// Settings strings from the command line of the root tool: whatever load
// accepts may only name keys inside the flag store.

#include "pelk/exception.h"
#include "tests/support/flag_profile.h"
#include "tools/toggle_recorder/src/proxy_storage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static test_support::flag_registry r(false);
    r.storage.values.clear();
    toggle_recorder::memory::proxy_storage store;
    try {
        store.load(&r.registry, std::string(reinterpret_cast<const char*>(data), size));
    } catch (const pelk::exception&) {
        if (!r.storage.values.empty()) std::abort();  // refused strings apply nothing
        return 0;
    }
    for (const auto& [name, value] : r.storage.values) {
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            std::abort();
        if (value != "true" && value != "false") std::abort();
    }
    return 0;
}
