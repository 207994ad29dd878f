#pragma once
// An exclusive, non-blocking lock on a named file, across processes and
// across objects of one process. The file is deleted on release.

#include <string>

namespace pelk {

class lock_file {
public:
    // Tries once; a lock held elsewhere is a normal outcome (is_locked false).
    explicit lock_file(const std::string& path);
    lock_file(const lock_file&) = delete;
    lock_file& operator=(const lock_file&) = delete;
    virtual ~lock_file();

    bool is_locked() const { return fd_ != -1; }

private:
    std::string path_;
    int fd_ = -1;
};

namespace detail {
// Tests: runs between opening the file and locking it.
using lock_file_open_hook = void (*)(const std::string& path);
void set_lock_file_open_hook(lock_file_open_hook hook);
} // namespace detail

} // namespace pelk
