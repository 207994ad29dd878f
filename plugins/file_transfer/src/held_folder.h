#pragma once
// Folders of a received transfer's finishing moves, held by descriptor. A
// shared destination may let another user rename, swap or replace any entry
// in it at any moment, so these moves never walk a path again: each folder
// is opened once without following a link, and whenever it is reached again
// (after it was let go) or entered, it is checked to be the same folder,
// by device and inode.
//
// The whole process holds at most max_held such descriptors, whatever the
// depth or width of the trees, or the number of transfers and of their open
// questions, their silence too: the receiving side's folders (folder_cache)
// count against the same bound. Past it, the folder least recently used is
// let go (a folder in use is not) and reached again, when it is needed, from
// its nearest ancestor still held, or from its root's path, in one open
// beneath that ancestor that follows no link, whatever the depth between.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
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

struct held_folder_list;

class held_folder {
public:
    using ref = std::shared_ptr<held_folder>;

    // A folder's descriptor while it is in use: it is not let go meanwhile.
    // Held for a few calls only, never across a wait, and never beyond the
    // life of a ref to its folder.
    class use {
    public:
        use() = default;
        use(use&& o) noexcept;
        use& operator=(use&& o) noexcept;
        use(const use&) = delete;
        use& operator=(const use&) = delete;
        ~use() { reset(); }
        int fd() const { return fd_; }
        explicit operator bool() const { return fd_ >= 0; }
        void reset();

    private:
        friend class held_folder;
        use(held_folder* f, int fd) : f_(f), fd_(fd) {}
        held_folder* f_ = nullptr;
        int fd_ = -1;
    };

    // A folder by its path. follow: the last component may be a link (a
    // destination the user chose); expect: it must be that folder (a
    // working folder the transfer made). Reached again by that path, and
    // then it must be the folder it was. null with the reason.
    static ref open_root(const std::string& path, bool follow, const entry_id* expect, std::string& failure);
    // The folder name in parent, never a link; null with the reason (errno
    // in error: ELOOP or ENOTDIR when the name is something else).
    static ref open_below(const ref& parent, const std::string& name, std::string& failure, int* error = nullptr);

    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();

    // Its descriptor; when it was let go, it is opened again beneath its
    // nearest ancestor still held, following no link, and checked to be the
    // folder it was. Empty with the reason.
    use fd(std::string& failure);
    // The entry of its name in its parent is still this folder (a root:
    // true). Checked before anything goes into it. false with failure set
    // when it could not be looked at.
    bool in_place(std::string& failure);
    // Made by this process just now: its owner, and nothing in it yet.
    // false with failure set when it could not be looked at.
    bool fresh(std::string& failure);

    const entry_id& id() const { return id_; }
    // Its root's path and the names below it. Made when first asked for, as
    // most folders of a deep receive are never named.
    const std::string& path() const;
    const ref& parent() const { return parent_; }
    const std::string& name() const { return name_; }

    static constexpr int max_held = 128;
    // Lets go of every folder not in use now; false when there was none.
    // For a process out of descriptors: honest work goes on, if slower.
    static bool let_go_idle();
    // Descriptors the process holds now for such folders.
    static int held();
    // Tests and fuzzing: a lower bound (at least 1), so that small trees
    // reach the walk; 0 gives back max_held.
    static void set_bound_for_tests(int bound);
    // Tests: a folder let go is reached again one folder at a time, as
    // where the kernel cannot open beneath a folder in one call.
    static void walk_steps_for_tests(bool steps);

private:
    friend struct held_folder_list;
    held_folder() = default;
    // A new descriptor of this folder, opened by open (which returns -1
    // with errno set, named what in the failure), counted and in use.
    use take(const std::function<int()>& open, const std::string& what, std::string& failure);
    // Opened again in parent_fd (a root: by its path, parent_fd -1), and
    // only while it is the folder it was.
    use reopen(int parent_fd, std::string& failure);
    // Opened again beneath at, the folder of way.back()'s parent, through
    // the names of way (this folder first); only while it is the folder it
    // was. Empty with missing set where the kernel has no such open.
    use reopen_beneath(int at, const std::vector<held_folder*>& way, std::string& failure, bool& missing);
    // Its descriptor, no longer its own (the list's mutex held).
    int let_go() {
        listed_ = false;
        return std::exchange(fd_, -1);
    }

    ref parent_;
    std::string name_;
    mutable std::string path_;  // a root's from the start; the others' once asked for
    bool follow_ = false;
    entry_id id_;
    // Guarded by the process's list of held folders (held_folder.cpp).
    int fd_ = -1;
    int users_ = 0;
    bool listed_ = false;
    std::list<held_folder*>::iterator at_;
};

// A free name beside the others in dir for an entry of the user's that a
// take-back could not put back: "r.txt" -> "r (kept after cancel).txt",
// then "r (kept after cancel)(1).txt". A dotfile keeps its leading dot, the
// mark goes before a short last extension only, and a long name is cut (at
// a whole UTF-8 character) so that the result fits a name's 255 bytes.
std::string kept_name_at(int dir, const std::string& name);

// Removes from dir (recursively, never following a link) the entries that
// are in discard, and the folders that end up empty; everything else stays
// and is named in kept (paths below dir's path). Each folder is entered by
// descriptor, within the bound of held folders.
void clear_folder(const held_folder::ref& dir, const std::set<entry_id>& discard, std::vector<std::string>& kept);

} // namespace ft
