/*
 * Keeps flag settings in memory as "true"/"false" text behind a registry, and installs one such
 * registry for the whole process, either with the known flags listed or with the code's own
 * defaults.
 */
#include "tests/support/flag_profile.h"

#include "flag/item.h"

#include <cstdlib>
#include <string_view>

namespace test_support {

void memory_flag_storage::store(const char* name, const flag::item_api& item) {
    ++stores;
    // A flag at its default leaves no entry, so get then reports 0.
    if (item.is_default())
        values.erase(name);
    else
        values[name] = item.value() ? "true" : "false";
}

int32_t memory_flag_storage::get(const char* name) {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return 0;
    // Any other text, "false" or not, reads as -1.
    return it->second == "true" ? 1 : -1;
}

flag_registry::flag_registry(bool listed, std::map<std::string, std::string> stored)
    : storage(std::move(stored)), registry(&storage) {
    if (listed) registry.register_known_items();
}

bool install_flag_profile(bool listed) {
    // Built on the first call only; later calls reuse it and ignore listed.
    static auto* profile = new flag_registry(listed);  // lives for the whole process
    return flag::install_registry(&profile->registry);
}

bool install_flag_profile_from_environment() {
    const char* name = std::getenv("REMOTE_FLAG_PROFILE");
    return install_flag_profile(!name || std::string_view(name) != "code");
}

} // namespace test_support
