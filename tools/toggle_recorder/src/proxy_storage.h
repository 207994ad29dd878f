#pragma once
// The flag settings carried from an ordinary user's program to the root
// tool: an in-memory store that turns stored flags into a settings string
// ("name=CT&other=DF") and checks and applies such a string to a registry.

#include "flag/flag_api.h"

#include <map>
#include <string>

namespace toggle_recorder::memory {

class proxy_storage : public flag::item_storage_ex_api {
public:
    proxy_storage() = default;
    proxy_storage(const proxy_storage&) = delete;
    proxy_storage& operator=(const proxy_storage&) = delete;
    virtual ~proxy_storage() = default;

    // "D" or "C" for default or set, then "T" or "F"; the name as given.
    void store(const char* name, const flag::item_api& item) override;
    int32_t get(const char* name) override;
    // The settings string of the store (names normalised); empties the store.
    std::string save() override;
    // Checks every entry, then applies each through the registry's store.
    // Throws error_in("load") before applying anything when one is invalid.
    void load(flag::init_item_api* registry, const std::string& settings) const override;

private:
    std::map<std::string, std::string> codes_;
};

// A valid entry: name of a-z, 0-9 and "_" with at least one letter or
// digit; code [CD][TF].
bool valid_entry(const std::string& name, const std::string& code);

} // namespace toggle_recorder::memory
