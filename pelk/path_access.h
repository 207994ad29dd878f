#pragma once
// Announcement of file accesses to the host's file-access hook, when one is
// bound; without a host nothing happens.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelk {

enum path_access : uint32_t {
    access_read = 0,
    access_modify = 1,
    access_query = 2,
    access_mode = 3,
    access_open_option = 4,
};

void notify_path_access(const char* path, size_t length, uint32_t access);
inline void notify_path_access(std::string_view path, uint32_t access) {
    notify_path_access(path.data(), path.size(), access);
}

namespace detail {
// The host's hook (runtime table field 0x104); the binding installs it.
using path_access_hook = int (*)(const char* path, size_t length, uint32_t access);
void set_path_access_hook(path_access_hook hook);
} // namespace detail

} // namespace pelk
