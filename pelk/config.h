#pragma once
// Named text values stored one file per key under the system root
// "/etc/dodoruzezu/" or the user's "~/.dodoruzezu/", with a process-wide
// table of in-memory overrides consulted first.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelk {

enum config_scope : int32_t {
    config_system = 0,
    config_user = 1,
};

std::string get_config_dir_ex(int32_t scope);
std::vector<std::string> config_key_parts(const std::string& key);
std::string config_path(int32_t scope, const std::string& key);

// from_memory (when given) receives 1 for an override, 0 for the file system.
std::string get_config_string_ex(int32_t scope, const std::string& key, int32_t* from_memory = nullptr);
void get_config_values(int32_t scope, const std::string& key, std::map<std::string, std::string>& out);
void get_config_subkeys(int32_t scope, const std::string& key, std::vector<std::string>& out);
// Never fails towards the caller: a system-scope value the file system did
// not take lives on as this process's override. The result tells whether the
// file system now holds the value (or, for an empty one, no file); an
// in-memory write gives true.
bool set_config_string_ex(int32_t scope, const std::string& key, const char* value, size_t length,
                          bool in_memory);
inline bool set_config_string_ex(int32_t scope, const std::string& key, const std::string& value,
                                 bool in_memory) {
    return set_config_string_ex(scope, key, value.data(), value.size(), in_memory);
}

} // namespace pelk
