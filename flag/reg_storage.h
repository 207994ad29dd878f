#pragma once
// Flag settings kept in the configuration store: one value per flag that is
// not at its default, "true" or "false" exactly, under one key. The values
// are read once, when the storage is made; writes go through to the store.

#include "flag/flag_api.h"

#include <cstdint>
#include <map>
#include <string>

namespace flag {

class reg_storage final : public item_storage_api {
public:
    // system picks the system configuration root, else the user's.
    reg_storage(std::string path, bool system);

    void store(const char* name, const item_api& item) override;
    int32_t get(const char* name) override;

    const std::string& path() const { return path_; }
    int32_t scope() const { return scope_; }
    const std::map<std::string, std::string>& values() const { return values_; }
    // Writes and deletes the configuration store did not carry out.
    uint32_t failed_writes() const { return failed_writes_; }

private:
    // No lock of its own: the owning registry's mutex serialises its callers.
    std::string path_;
    int32_t scope_;
    std::map<std::string, std::string> values_;
    uint32_t failed_writes_ = 0;
};

} // namespace flag
