#pragma once
// Flag registries for tests. The known list and the declaring code disagree
// on several defaults, so a test program picks its profile: the listed
// defaults (as the local registry has them) or the code's own.

#include "flag/flag_api.h"
#include "flag/registry.h"

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

// Flag settings in memory, in the store's "true"/"false" form.
class memory_flag_storage final : public flag::item_storage_api {
public:
    explicit memory_flag_storage(std::map<std::string, std::string> initial = {})
        : values(std::move(initial)) {}
    void store(const char* name, const flag::item_api& item) override;
    int32_t get(const char* name) override;

    std::map<std::string, std::string> values;
    int stores = 0;
};

// A registry over its own memory storage, with the known flags when listed.
struct flag_registry {
    explicit flag_registry(bool listed, std::map<std::string, std::string> stored = {});
    memory_flag_storage storage;
    flag::init_item_api_impl registry;
};

// Makes a memory registry the one the process's first flag read publishes.
// For static initialisers; false when flags were already read.
bool install_flag_profile(bool listed);

// The profile REMOTE_FLAG_PROFILE names: "code" for the code's own defaults,
// the listed ones otherwise. For programs run under both (fuzz targets).
bool install_flag_profile_from_environment();

} // namespace test_support
