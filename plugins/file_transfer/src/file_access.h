#pragma once
// Files of the transfer engine and the file manager: one handle type that
// refuses a second writer (or a writer beside readers) of a path inside the
// process and also takes an advisory lock, the path helpers, and the checked
// creation of peer-named paths below a destination folder.

#include "pelk/fs.h"
#include "plugins/file_transfer/src/held_folder.h"

#include <cstdint>
#include <sys/types.h>
#include <string>
#include <vector>

class netbuf;

namespace ft {

// The folders on the way to the last folder used below one destination, each
// opened once without following a link and known by device and inode, so
// that the files of a folder are created, renamed and removed without
// walking its path again. Their descriptors come from the process's bound
// of held folders (held_folder.h): a receive that waits, however deep its
// folder, holds none of its own. Used by one executor at a time.
class folder_cache {
public:
    folder_cache() = default;
    folder_cache(const folder_cache&) = delete;
    folder_cache& operator=(const folder_cache&) = delete;

    // Lets go of the way; the next use starts from the destination again.
    void clear();
    // dest_dir is a folder the transfer made, in a place others may write
    // to: from now on it is opened without following a link, and only while
    // it is that folder.
    void expect(const std::string& dest_dir, const entry_id& id);

    // The folder below dest_dir that folders names, one component each, in
    // use until the result goes (before the next open); empty with failure
    // set when it cannot be reached. With create, missing folders are made
    // and each one made is appended to created (its path below dest_dir).
    held_folder::use open(const std::string& dest_dir, const std::vector<std::string>& folders, bool create,
                          std::vector<std::string>* created, std::string& failure);

private:
    std::string dest_;
    std::string expect_dir_;
    entry_id expect_id_;
    // The destination, then a folder a name.
    std::vector<held_folder::ref> way_;
};

// Modes as the base library numbers them: 0 reads, every other mode writes.
// mode_update reads and writes an existing file from its start, neither
// creating nor truncating it.
enum file_mode : int { mode_read = 0, mode_write_new = 1, mode_append = 2, mode_update = 3 };

class file {
public:
    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() { close(); }

    // owner: a transfer that holds the path as a writer may still open it for
    // reading through another handle that names the same owner (the resume
    // comparison). Null owners never match.
    // Every open takes nothing but a regular file ("not a regular file"
    // otherwise) and never waits on what it meets: a FIFO or a device
    // planted in its place fails at once.
    bool open(const std::string& path, int mode, std::string* error = nullptr, const void* owner = nullptr);
    // A file to send, read only: a link is followed only with follow_link
    // (where the list of files to send followed it).
    bool open_source(const std::string& path, bool follow_link, std::string* error = nullptr);
    // The same, for a name that arrives from the peer: every component is
    // checked and the file is opened below dest_dir without following links;
    // missing folders are created when create_dirs, and each one created is
    // appended to created (as a path below dest_dir). folders, when given,
    // keeps the way to the file's folder for the next name.
    bool open_beneath(const std::string& dest_dir, const std::string& name, int mode, std::string* error = nullptr,
                      const void* owner = nullptr, bool create_dirs = false,
                      std::vector<std::string>* created = nullptr, folder_cache* folders = nullptr);
    void close();
    // A file whose size reads as 0 may hold bytes all the same (the
    // kernel's files under /proc): such a file is read to its end, up to
    // limit bytes, into memory of its own, which the handle reads from then
    // on, so that what is announced is what is sent. Its size (0: empty, the
    // handle as it was, at its start); -1 with the reason when it holds more
    // than limit or would have to wait for its bytes.
    int64_t settle_unsized(uint64_t limit, std::string* error = nullptr);

    bool is_open() const { return fd_ >= 0; }
    // Read and written without a buffer of its own: every transfer reads
    // and writes pieces of a chunk or more.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int mode() const { return mode_; }

private:
    bool open_path(const std::string& path, int mode, int extra_flags, std::string* error, const void* owner);
    bool finish_open(int fd, const std::string& key, int mode, std::string* error, const void* owner,
                     const std::string& failure);

    int fd_ = -1;
    std::string path_;  // the lock-table key; empty when no entry is held
    int mode_ = 0;
    const void* owner_ = nullptr;
};

// Takes the path's writer entry and unlinks it: a file another handle holds is
// not deleted, and nothing is opened, truncated or followed. Throws
// pelk::exception "file locked" when the entry is held, or the unlink error.
void delete_file_locked(const std::string& path);

uint64_t file_size(file& f);
// The read and write position; -1 without a file.
int64_t position(file& f);
// Moves the position (whence as lseek's); false when it cannot.
bool seek(file& f, int64_t offset, int whence);
// Reads up to n bytes into data, stopping early only at the file's end or on
// an error; the number read.
size_t read_into(file& f, void* data, size_t n);
// Appends up to n bytes; the number read, 0 without a file.
int32_t read_some(file& f, int32_t n, netbuf& out);
// Appends up to n bytes read in one piece, as few reads as it takes; the
// number read (fewer than n only at the file's end), 0 without a file.
int64_t read_block(file& f, int64_t n, netbuf& out);
// Writes every byte of data at the file's position, the pieces together;
// false on a failed write.
bool write_netbuf(file& f, const netbuf& data);

std::string name_part(const std::string& path);
std::string dir_part(const std::string& path);
using pelk::glob_escape;
// Cosmetic normalisation (drive letter, doubled and trailing separators).
// Not a containment check: ".." and links pass through unchanged.
bool process_path(std::string& path);
bool is_plain_absolute_path(std::string& path);

// Peer-named paths below dest_dir, with every component checked and no link
// followed. make_dir_beneath creates the missing folders of name (each one
// appended to created); rename_beneath moves a file to another name in the
// same folder, replacing what is there; unlink_beneath removes a file. Each
// returns false with the reason in error. folders, when given, is used and
// kept as open_beneath does.
bool make_dir_beneath(const std::string& dest_dir, const std::string& name, std::vector<std::string>* created,
                      std::string* error = nullptr, folder_cache* folders = nullptr);
bool rename_beneath(const std::string& dest_dir, const std::string& from, const std::string& to,
                    std::string* error = nullptr, folder_cache* folders = nullptr);
bool unlink_beneath(const std::string& dest_dir, const std::string& name, std::string* error = nullptr,
                    folder_cache* folders = nullptr);
// Whether an entry of that name (a link counts, unfollowed) is below dest_dir.
bool exists_beneath(const std::string& dest_dir, const std::string& name, folder_cache* folders = nullptr);

// The sending side's file list. Each entry is one packet-encoded string:
// size (u64; 100 for a directory), kind (i32), absolute path. A marker entry
// (kind -1, size 0) names the base directory of the entries after it.
enum send_entry_kind : int32_t { entry_file = 0, entry_directory = 1, entry_base_marker = -1 };
struct send_list {
    std::string base_dir;
    std::vector<std::string> entries;
    uint64_t total = 0;
    bool sync = false;  // "file.sync.dat" is not sent
};
struct send_entry {
    uint64_t size = 0;
    int32_t kind = entry_file;
    std::string path;
    bool linked = false;  // the path is a link the list followed
};
std::string encode_send_entry(const send_entry& e);
send_entry decode_send_entry(std::string entry);
// Adds the first match of path (names taken literally) and, for a folder,
// everything below it depth first; names beginning with "." are not sent and
// a linked folder is sent as a folder without its contents. log_prefix goes
// in front of the failure line.
void add_send_path(send_list& list, const std::string& path, const std::string& log_prefix = {});

// A relative name from the peer is usable below a destination only when every
// "/"-separated component is non-empty, not "." or "..", and it holds no NUL
// and does not begin with "/". Returns the empty string when it is fine,
// otherwise the reason.
std::string peer_name_problem(const std::string& name);

} // namespace ft
