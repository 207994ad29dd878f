#pragma once
// A received file whose place is on another file system (a folder mounted
// in the destination): a rename cannot cross there, so the file is copied,
// by descriptor at both ends, and the copy is then renamed into place on
// its own file system.

#include "plugins/file_transfer/src/held_folder.h"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace ft {

struct file_copy {
    std::string name;  // in the folder it was made in
    entry_id id;
};

// A copy of the regular file name in from, made in to under a new hidden
// name of its own (".file_part" at its end); only while name is still the
// file src says, never through a link. It gets src's mode and times. Empty
// with the reason; nothing is left of a copy that failed.
std::optional<file_copy> copy_file_into(int from, const std::string& name, const struct stat& src, int to,
                                        std::string& failure);

// Removes the copy from to while its name still holds it.
void remove_copy(int to, const file_copy& copy);

} // namespace ft
