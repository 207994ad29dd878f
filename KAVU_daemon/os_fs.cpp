/*
 * Implements os_fs by forwarding to pelk file functions. One static instance is exposed as
 * os_fs_instance, and the free functions each forward to it. Reads go through open_regular with a
 * size limit rather than a plain open, and copies keep the execute bit when the source has one.
 */
#include "KAVU_daemon/os_fs.h"

#include "KAVU_daemon/regular_file.h"
#include "pelk/child_process.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace daemon_impl {

namespace {

class os_fs_impl final : public os_fs {
public:
    bool exists(const std::string& path) override { return pelk::file_exists(path); }
    bool is_file(const std::string& path) override { return pelk::is_file(path); }

    netbuf read_file(const std::string& path, size_t limit) override {
        struct stat st {};
        open_failure why = open_failure::none;
        const fd_holder fd = open_regular(AT_FDCWD, path, true, limit, st, why);
        // Missing and unreadable files raise an errno error naming the path; any other refusal
        // raises a generic "file_get" error.
        if (why == open_failure::missing || why == open_failure::unreadable)
            throw pelk::errno_error("file_get", "open", path);
        if (!fd) throw pelk::error_in("file_get");
        // Reads at most limit bytes, using the size from the open as a hint.
        return read_to_end(fd.get(), limit, static_cast<size_t>(st.st_size));
    }

    void write_file(const std::string& path, const netbuf& data) override {
        pelk::write_file_from_netbuf(path, data);
    }
    void delete_file(const std::string& path) override { pelk::delete_file(path); }

    std::vector<std::string> list_dir(const std::string& pattern) override {
        std::vector<std::string> out;
        pelk::glob_files(pattern, out);
        return out;
    }

    void copy_file(const std::string& source, const std::string& target) override {
        pelk::copy_file(source, target);
        // Any execute bit on the source, looked up through stat, makes the copy executable.
        if (is_executable(source)) set_executable(target);
    }

    void create_directory_tree(const std::string& path) override {
        pelk::create_directory_tree(path, 0, nullptr);
    }
    void create_directory(const std::string& path) override { pelk::create_directory(path); }
    void delete_recursive(const std::string& path) override { pelk::delete_recursive(path); }
    void set_executable(const std::string& path) override { pelk::set_executable(path); }

    bool is_executable(const std::string& path) override {
        struct stat st {};
        // stat follows links. Any of the three execute bits counts, and a failed stat gives false.
        return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    }

    void noop() override {}

    int run_command(const std::string& program, const std::vector<std::string>& args, int64_t timeout_s) override {
        // The result of pelk::system is returned as is.
        return pelk::system(program, args, timeout_s);
    }

    void move_file(const std::string& source, const std::string& target) override {
        pelk::move_file(source, target);
    }
};

// One instance with internal linkage; the pointer exposed below is const, so it cannot be
// reseated.
os_fs_impl fs_impl;

} // namespace

os_fs* const os_fs_instance = &fs_impl;

bool exists(const std::string& path) { return os_fs_instance->exists(path); }
bool is_file(const std::string& path) { return os_fs_instance->is_file(path); }
netbuf read_file(const std::string& path, size_t limit) { return os_fs_instance->read_file(path, limit); }
void write_file(const std::string& path, const netbuf& data) { os_fs_instance->write_file(path, data); }
void delete_file(const std::string& path) { os_fs_instance->delete_file(path); }
std::vector<std::string> list_dir(const std::string& pattern) { return os_fs_instance->list_dir(pattern); }
void copy_file(const std::string& source, const std::string& target) { os_fs_instance->copy_file(source, target); }
void create_directory_tree(const std::string& path) { os_fs_instance->create_directory_tree(path); }
void delete_recursive(const std::string& path) { os_fs_instance->delete_recursive(path); }
void set_executable(const std::string& path) { os_fs_instance->set_executable(path); }
bool is_executable(const std::string& path) { return os_fs_instance->is_executable(path); }
void move_file(const std::string& source, const std::string& target) { os_fs_instance->move_file(source, target); }

bool is_executable_file(const std::string& path) {
    // An empty path gives false without touching the file system; otherwise the path must exist,
    // be a regular file and have an execute bit.
    return !path.empty() && exists(path) && is_file(path) && is_executable(path);
}

} // namespace daemon_impl
