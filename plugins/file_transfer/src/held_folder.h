#pragma once
// Folders of a received transfer's finishing moves, held by descriptor. A
// shared destination may let another user rename, swap or replace any entry
// in it at any moment, so these moves never walk a path again: each folder
// is opened once without following a link, and whenever it is reached again
// (after it was let go) or entered, it is checked to be the same folder,
// by device and inode.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace ft {

// Which file an entry is: its device and inode.
struct entry_id {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const entry_id&) const = default;
};
inline entry_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
// The entry of that name in dir, unfollowed; none when it is missing.
std::optional<struct stat> stat_at(int dir, const std::string& name);
// The names in dir other than "." and "..", sorted; false with the reason.
bool entry_names(int dir, std::vector<std::string>& names, std::string& failure);
// name when dir has no entry of that name, else the first free "(n)" form.
std::string free_name_at(int dir, const std::string& name);

class held_folder {
public:
    using ref = std::shared_ptr<held_folder>;

    // A folder by its path. follow: the last component may be a link (a
    // destination the user chose); expect: it must be that folder (a
    // working folder the transfer made). null with the reason.
    static ref open_root(const std::string& path, bool follow, const entry_id* expect, std::string& failure);
    // The folder name in parent, never a link; null with the reason (errno
    // in error: ELOOP or ENOTDIR when the name is something else).
    static ref open_below(const ref& parent, const std::string& name, std::string& failure, int* error = nullptr);

    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();

    // Its descriptor; when it was let go, the way from its root is opened
    // again, every folder on it checked. -1 with the reason.
    int fd(std::string& failure);
    // Closes the descriptor when more than max_held are open (a root keeps
    // its own): a large tree costs a walk, not a descriptor a folder.
    void let_go_if_many();
    // The entry of its name in its parent is still this folder (a root:
    // true). Checked before anything goes into it.
    bool in_place();
    // Made by this process just now: its owner, and nothing in it yet.
    bool fresh();

    const entry_id& id() const { return id_; }
    const std::string& path() const { return path_; }
    const ref& parent() const { return parent_; }
    const std::string& name() const { return name_; }

    static constexpr int max_held = 256;

private:
    held_folder() = default;
    ref parent_;
    std::string name_, path_;
    entry_id id_;
    int fd_ = -1;
};

// A free name beside the others in dir for an entry of the user's that a
// take-back could not put back: "r.txt" -> "r (kept after cancel).txt",
// then "r (kept after cancel)(1).txt".
std::string kept_name_at(int dir, const std::string& name);

// Removes from dir (recursively, never following a link) the entries that
// are in discard, and the folders that end up empty; everything else stays
// and is named in kept (paths below dir's path). Each folder is entered by
// descriptor.
void clear_folder(int dir, const std::string& path, const std::set<entry_id>& discard, std::vector<std::string>& kept);

} // namespace ft
