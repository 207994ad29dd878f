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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// out is emptied first; chunk_size 0 means 65,536.
void read_file_to_netbuf(const std::string& path, netbuf& out, int32_t chunk_size);
void write_file_from_netbuf(const std::string& path, const netbuf& data);

} // namespace pelk
