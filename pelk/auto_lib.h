#pragma once
// A shared library loaded by path (RTLD_NOW | RTLD_GLOBAL), unloaded with the object.

#include <string>

namespace pelk {

class auto_lib {
public:
    // With in_library_dir the load runs with the library's directory as the
    // current directory. error_in("auto_lib") when the library does not load.
    auto_lib(const char* path, bool in_library_dir);
    auto_lib(const auto_lib&) = delete;
    auto_lib& operator=(const auto_lib&) = delete;
    ~auto_lib();

    void* handle() const { return handle_; }
    // Null when the library has no such symbol.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

} // namespace pelk
