#include "flag/reg_storage.h"

#include "pelk/config.h"

#include <utility>

namespace flag {

reg_storage::reg_storage(std::string path, bool system)
    : path_(std::move(path)), scope_(system ? pelk::config_system : pelk::config_user) {
    pelk::get_config_values(scope_, path_, values_);
}

int32_t reg_storage::get(const char* name) {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return 0;
    return it->second == "true" ? 1 : -1;
}

void reg_storage::store(const char* name, const item_api& item) {
    // An empty name would address the store's own folder.
    if (!name || !*name) return;
    const char* value = item.is_default() ? "" : item.value() ? "true" : "false";
    if (*value)
        values_[name] = value;
    else
        values_.erase(name);
    // A failed write leaves the setting in force in this process only: the
    // configuration store keeps it as an in-memory override.
    if (!pelk::set_config_string_ex(scope_, path_ + "/" + name, std::string(value), false)) ++failed_writes_;
}

} // namespace flag
