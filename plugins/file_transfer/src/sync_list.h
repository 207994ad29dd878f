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
#include <map>
#include <string>

namespace ft {

inline constexpr const char* sync_list_file_name = ".file.sync.dat";
// A list is rewritten whole after every received file; anything near this
// size is not one this side wrote.
inline constexpr int32_t sync_list_max_bytes = 64 * 1024 * 1024;

// std::string orders by unsigned byte value, as the list requires.
using sync_list = std::map<std::string, netbuf>;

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
// Replaces the whole file; false with the reason in error on failure.
bool store_sync_list(const std::string& list_path, const sync_list& list, std::string& error);
// The record stored for target's name, or an empty netbuf.
netbuf sync_record_for(const std::string& target);

// What a sync receiver does with the local file at target, given the
// header's sync fields.
enum sync_status : int { sync_identical = 0, sync_overwrite = 1, sync_backup = 2 };
// same_kind: whether the local entry has the header's size and kind (its
// content may then be compared instead of sent). An identical file's size is
// added to done. A local file that cannot be judged is backed up, never
// overwritten blind.
int check_sync_status(const std::string& target, const netbuf& header, bool& same_kind, int64_t& done);
// Sets target's entry in its folder's list to header and rewrites the list.
bool write_sync_record(const std::string& target, const netbuf& header, std::string& error);

} // namespace ft
