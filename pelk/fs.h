#pragma once
// File-system operations on byte-string paths and the path helpers.

#include <dirent.h>
#include <cstdint>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelk {

bool is_directory(const std::string& path);
bool is_file(const std::string& path);
bool file_exists(const std::string& path) noexcept;
void change_current_dir(const std::string& path);
std::string get_current_dir();
void copy_file(const std::string& source, const std::string& target);
void set_executable(const std::string& path);
void move_file(const std::string& source, const std::string& target);
void create_directory(const std::string& path);
void remove_directory(const std::string& path);
void delete_file(const std::string& path);
void delete_recursive(const std::string& path);
void create_directory_tree(const std::string& path, size_t start, std::vector<std::string>* created);

// Directory listing; the handle is closed and cleared at the end.
DIR* open_dir(const std::string& path) noexcept;
std::string read_dir_next(DIR*& handle) noexcept;
void close_dir(DIR*& handle) noexcept;
void glob_files(const std::string& pattern, std::vector<std::string>& out) noexcept;
// The path with glob's pattern characters (backslash, "[", "]", "?", "*")
// escaped: as a pattern it matches only itself.
std::string glob_escape(const std::string& path);

// The matches of a glob pattern (no flags: "*" skips names starting with
// "."), announced to the host as a query of the pattern. A failed glob or no
// match yields nothing.
class glob_iterator {
public:
    struct entry {
        std::string path;
        struct stat st;  // lstat of the path
    };

    explicit glob_iterator(const std::string& pattern) noexcept;
    glob_iterator(const glob_iterator&) = delete;
    glob_iterator& operator=(const glob_iterator&) = delete;
    ~glob_iterator();

    // The next match other than "." and ".." whose link status can be read;
    // null when the matches are used up. Valid until the next call.
    const entry* next_existing() noexcept;

private:
    glob_t glob_{};
    long next_ = -1;  // -1 when the glob failed
    entry current_{};
};

std::string expand_filename(const std::string& path);
std::string get_exe_path();
void change_dir_to_exe_dir();
std::string get_this_dll_path();
std::string get_home_dir_();

std::string get_file_name(const std::string& path);
std::string get_dir_name(const std::string& path);
std::string shell_quote(const std::string& text);
bool is_valid_file_name(const std::string& name);
bool is_valid_path(const std::string& path);

// Replaces every backslash with a slash, in place.
void to_forward_slashes(std::string& text);
// Modification time in whole seconds; error_in("file_mtime") when stat fails.
int64_t file_mtime(const std::string& path);
// Size in bytes; false (size untouched) when stat fails. Never throws.
bool try_file_size(const std::string& path, uint64_t& size) noexcept;
// error_in("filesize") when stat fails.
uint64_t file_size(const std::string& path);

} // namespace pelk
