#pragma once
// The per-directory list a sync receiver keeps: for each file name, the sync
// fields of the header it had when it was last received. The receiver skips,
// overwrites or backs up a local file by comparing against it.
//
// Bytes: one value-stack packet; for each entry in ascending byte order of
// the name, [name string][record block], then [entry count u32]. The list
// sits beside the files it describes, so it comes from disk that a peer may
// have written: parsing checks every length against what is left.

#include "pelk/netbuf.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct stat;

namespace ft {

inline constexpr const char* sync_list_file_name = ".file.sync.dat";
// A list is written whole; anything near this size is not one this side
// wrote.
inline constexpr int32_t sync_list_max_bytes = 64 * 1024 * 1024;

// std::string orders by unsigned byte value, as the list requires.
using sync_list = std::map<std::string, netbuf>;

// A list as read from its file, held in little more than the file's size:
// the file's bytes as they are, and where each entry ends in them, in
// ascending name order. Millions of short names cost the file and four bytes
// a name, not a node, a string and a buffer each.
class loaded_sync_list {
public:
    struct entry {
        std::string_view name;
        std::string_view record;
    };

    loaded_sync_list() = default;
    // Throws pelk::exception with the packet error when the bytes are short,
    // oversized, malformed, or leave bytes that no entry accounts for. A
    // name seen twice keeps the first entry popped.
    explicit loaded_sync_list(std::string bytes);
    loaded_sync_list(loaded_sync_list&&) = default;
    loaded_sync_list& operator=(loaded_sync_list&&) = default;

    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The i-th entry in ascending name order; views into this list.
    entry at(size_t i) const;
    std::optional<std::string_view> find(std::string_view name) const;
    size_t file_size() const { return bytes_.size(); }
    // The bytes it holds: at most the file's size plus four a name.
    size_t memory() const { return bytes_.capacity() + ends_.capacity() * sizeof(uint32_t); }

private:
    entry at_end(uint32_t end) const;
    std::string_view name_at(uint32_t end) const;

    std::string bytes_;
    std::vector<uint32_t> ends_;  // where each entry's last field ends
};

// The header's sync fields, pushed in this member order; size is unsigned.
struct sync_fields {
    int64_t directory = 0;  // the lowest bit counts
    int64_t change_time = 0;
    int64_t modification_time = 0;
    uint64_t size = 0;
};

netbuf build_sync_record(const sync_fields& fields);
// Pops the four fields from the end of a copy; fields before them are the
// header's business. Throws the packet error on a short or malformed record.
sync_fields parse_sync_record(const netbuf& record);

netbuf build_sync_list(const sync_list& list);
// Throws pelk::exception with the packet error when the bytes are short,
// oversized, malformed, or leave bytes that no entry accounts for. A name
// seen twice keeps the first entry popped.
sync_list parse_sync_list(netbuf packet);

// The list file beside target: its folder + "/.file.sync.dat". The last
// answer is remembered, since one target is asked for several times.
std::string sync_list_path(const std::string& target);
// A list that is missing or unreadable counts as empty: every local file
// then counts as changed and is backed up before it is overwritten.
sync_list load_sync_list(const std::string& list_path);
// Replaces the whole file in one step (a reader sees the old list or the
// new one, never a part); false with the reason in error on failure.
bool store_sync_list(const std::string& list_path, const sync_list& list, std::string& error);

// The lists of the folders one sync transfer receives into, used on the
// transfer's executor only. Each is read once, when the transfer first asks
// about a file of its folder, and kept for the life of the transfer: lookups
// and updates are made here. A changed list goes back to its file at most
// once a second, when the transfer records a file of another folder, and on
// flush (the end of the transfer). A record lost to a crash before that costs
// a backup copy at the next sync, never a file.
class sync_lists {
public:
    // Milliseconds of a monotonic clock.
    using clock = std::function<int64_t()>;
    // A list that could not be written: the last target recorded in it.
    using failure = std::function<void(const std::string& target, const std::string& error)>;

    explicit sync_lists(failure on_failure = {}, clock now = {});
    sync_lists(const sync_lists&) = delete;
    sync_lists& operator=(const sync_lists&) = delete;
    ~sync_lists();

    // The record stored for target's name, or an empty netbuf.
    netbuf sync_record_for(const std::string& target);
    // Sets target's entry in its folder's list to header.
    void write_sync_record(const std::string& target, const netbuf& header);
    // Writes every list that changed since it was last written.
    void flush();
    // Lists written so far.
    int64_t writes() const { return writes_; }

    // Lists kept beyond the folder in use, and the bytes they may hold
    // together; older unchanged ones are let go (and read again when their
    // folder comes back).
    static constexpr size_t kept_folders = 64;
    static constexpr size_t kept_bytes = size_t{256} << 20;

    // A list file as read or written: another writer's file differs.
    struct file_identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;  // none
        int64_t modified_ns = 0;
        bool operator==(const file_identity&) const = default;
    };
    // Reads the list at list_path only when it is a regular file there (not
    // through a link, never waiting on a FIFO or a device); anything else
    // counts as a list that cannot be read, and so empty.
    static loaded_sync_list load(const std::string& list_path, file_identity& seen);

private:
    static file_identity identity_of(const struct stat& st);
    static file_identity identity_of(const std::string& list_path);
    struct folder {
        loaded_sync_list list;  // as last read or written
        // Records this transfer set, over those of list: they win over what
        // another writer put into the file meanwhile, and everything else of
        // theirs is kept.
        sync_list ours;
        file_identity seen;  // the file as last read or written here
        bool dirty = false;
        bool written = false;
        int64_t last_write_ms = 0;  // or when it was read
        uint64_t last_use = 0;
        std::string last_target;
    };

    folder& folder_for(const std::string& list_path);
    static std::optional<netbuf> record_of(const folder& f, const std::string& name);
    void write(const std::string& list_path, folder& f);
    void let_go_of_old_folders();

    failure on_failure_;
    clock now_;
    std::map<std::string, folder> folders_;  // by list path
    std::string current_;                    // the folder last recorded into
    uint64_t uses_ = 0;
    int64_t writes_ = 0;
};

// What a sync receiver does with the local file at target, given the
// header's sync fields.
enum sync_status : int { sync_identical = 0, sync_overwrite = 1, sync_backup = 2 };
// same_kind: whether the local entry has the header's size and kind (its
// content may then be compared instead of sent). An identical file's size is
// added to done. A local file that cannot be judged is backed up, never
// overwritten blind. Records come from lists.
int check_sync_status(const std::string& target, const netbuf& header, bool& same_kind, int64_t& done,
                      sync_lists& lists);

namespace detail {
// Tests: called with the list path once a list's new file holds the first
// half of its bytes, before the rest is written.
using sync_list_write_hook = void (*)(const std::string& list_path);
void set_sync_list_write_hook(sync_list_write_hook hook);
} // namespace detail

} // namespace ft
