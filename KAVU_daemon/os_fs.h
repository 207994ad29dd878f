#pragma once
// The daemon's file layer and its client transport to the command endpoint.
// One stateless instance of each, reached through process-wide pointers.

#include "pelk/netbuf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace daemon_impl {

class os_fs {
public:
    virtual bool exists(const std::string& path) = 0;
    // A regular file; throws when the path cannot be examined.
    virtual bool is_file(const std::string& path) = 0;
    // Reads in 64 KiB chunks; more than limit bytes throws (SIZE_MAX: no limit).
    virtual netbuf read_file(const std::string& path, size_t limit) = 0;
    virtual void write_file(const std::string& path, const netbuf& data) = 0;
    virtual void delete_file(const std::string& path) = 0;
    virtual std::vector<std::string> list_dir(const std::string& pattern) = 0;
    // An executable source gives an executable copy.
    virtual void copy_file(const std::string& source, const std::string& target) = 0;
    virtual void create_directory_tree(const std::string& path) = 0;
    virtual void create_directory(const std::string& path) = 0;
    virtual void delete_recursive(const std::string& path) = 0;
    virtual void set_executable(const std::string& path) = 0;
    // Any execute bit; false when stat fails.
    virtual bool is_executable(const std::string& path) = 0;
    virtual void noop() = 0;
    // timeout_s -1 starts it detached and returns 0; otherwise a run beyond
    // timeout_s seconds is killed and throws.
    virtual int run_command(const std::string& program, const std::vector<std::string>& args,
                            int64_t timeout_s) = 0;
    // Fails when the target exists.
    virtual void move_file(const std::string& source, const std::string& target) = 0;

protected:
    os_fs() = default;
    os_fs(const os_fs&) = default;
    os_fs& operator=(const os_fs&) = default;
    ~os_fs() = default;
};

class os_ipc {
public:
    // One request to the service's command endpoint, one reply; a failure
    // throws "cannot connect to ipc".
    virtual std::string connect(const std::string& request) = 0;

protected:
    os_ipc() = default;
    os_ipc(const os_ipc&) = default;
    os_ipc& operator=(const os_ipc&) = default;
    ~os_ipc() = default;
};

extern os_fs* const os_fs_instance;
extern os_ipc* const os_ipc_instance;

// On the instance of os_fs_instance.
bool exists(const std::string& path);
bool is_file(const std::string& path);
netbuf read_file(const std::string& path, size_t limit);
void write_file(const std::string& path, const netbuf& data);
void delete_file(const std::string& path);
std::vector<std::string> list_dir(const std::string& pattern);
void copy_file(const std::string& source, const std::string& target);
void create_directory_tree(const std::string& path);
void delete_recursive(const std::string& path);
void set_executable(const std::string& path);
bool is_executable(const std::string& path);
void move_file(const std::string& source, const std::string& target);

// Exists, is a regular file and has an execute bit; false for "".
bool is_executable_file(const std::string& path);

namespace detail {
// The connection's whole time: longer than the service's own command wait
// plus its socket time-outs, so no reply the service produces is cut.
void set_ipc_call_timeout_ms(int64_t ms);
} // namespace detail

} // namespace daemon_impl
