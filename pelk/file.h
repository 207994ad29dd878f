#pragma once
// A C stdio stream with whole-file helpers.

#include <cstdint>
#include <cstdio>
#include <string>

class netbuf;

namespace pelk {

class file {
public:
    enum open_mode : int {
        read = 0,          // "rb"
        write_new = 1,     // "wb"
        append = 2,        // "ab"
        update = 3,        // "r+b"
        update_create = 4, // "r+b", creating the file first when missing
        // "r+b" on a regular file of the caller's own with a single link,
        // created exclusively when missing, never through a symbolic link:
        // for files at fixed paths in shared folders.
        update_own = 5,
    };
    static constexpr unsigned option_announce_open = 4;
    // update_own: the file is made, or kept, readable by its owner only.
    static constexpr unsigned option_owner_only = 8;

    file(const std::string& path, int mode, bool throw_on_error, unsigned options = 0);
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    bool is_open() const { return stream_ != nullptr; }
    FILE* stream() const { return stream_; }

    void write(const void* data, size_t length);
    void write_string(const std::string& text) { write(text.data(), text.size()); }
    // The text and "\n" in one fwrite, so a line is never split by another writer.
    void write_line(const std::string& text);
    // Every chunk of the netbuf, in order.
    void write_netbuf(const netbuf& data);
    bool read_chunk(std::string& out);
    // Reads up to maximum bytes (0: 65,536) into room at the end of out.
    bool read_into(netbuf& out, int32_t maximum);
    bool read_line(std::string& out);
    int truncate(long length);
    void close();

private:
    void report_error(const char* function);

    FILE* stream_ = nullptr;
    bool throw_on_error_;
    std::string line_buffer_;
    std::string path_;
};

// New content for path that takes its place whole: the bytes go to a new
// file in path's folder, which replaces path in one rename on commit, so a
// reader sees the old content or the new, never a part of it. A link at path
// is replaced, never followed; the new file keeps the permission bits of the
// regular file it replaces (a new one gets 0666 less the umask). Dropped
// uncommitted, or failing, it leaves path as it was; a process killed while
// writing leaves nothing behind where the file system supports unnamed
// files. Failures throw, with file's error text.
class replacement_file {
public:
    explicit replacement_file(const std::string& path);
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;
    ~replacement_file();

    void write(const void* data, size_t length);
    void write_netbuf(const netbuf& data);
    void commit();

private:
    void open_new_file(const std::string& folder);
    void release();
    [[noreturn]] void fail(const char* function, int error);
    // A free name beside path for the new file, made by make (an errno, 0 on success).
    template <typename Make>
    void name_new_file(Make make);

    std::string path_, name_;
    std::string new_name_;  // while the new file has a name in the folder
    int folder_ = -1;
    FILE* stream_ = nullptr;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// out is emptied first; chunk_size 0 means 65,536.
void read_file_to_netbuf(const std::string& path, netbuf& out, int32_t chunk_size);
void write_file_from_netbuf(const std::string& path, const netbuf& data);

} // namespace pelk
