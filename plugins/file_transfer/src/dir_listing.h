#pragma once
// The file manager's "list": one page of a directory's entries, sorted as
// asked, with the number of entries and the normalised path.

#include "pelk/json.h"

#include <cstdint>
#include <map>
#include <string>

namespace ft_common {
class v4_ifc;
}

namespace ft_file {

struct dir_entry {
    enum kind_t { unset, file, directory };
    std::map<std::string, dir_entry> children;  // byte-wise name order
    uint64_t size = 0;
    int64_t modified = 0;
    std::string name;  // as get_file_name gives it: cut after a backslash too
    std::string path;
    kind_t kind = unset;
};

enum class list_order { none, name_up, name_down, size_up, size_down, modified_up, modified_down };

struct list_options {
    int64_t offset = 0;
    int64_t count = -1;
    list_order order = list_order::none;
};

// {"status", "f", "c", "n", "delimiter"}: 503 for an inactive session, 403
// when not granted, 404 for a missing path. No path rules apply here.
veskjson::element list_request(ft_common::v4_ifc& bridge, const veskjson::element& args, bool granted);
veskjson::element list_files(list_options& options, ft_common::v4_ifc& bridge, const veskjson::element& args,
                             bool granted);
// One level of the directory; entries whose stat fails are left out.
void list_children(dir_entry& dir, std::string path);
// Appends the page to out; the number of children. Uses up the options'
// offset and count.
int64_t entries_to_js(list_options& options, veskjson::element::array_t& out, dir_entry& dir);
veskjson::element file_2_js(dir_entry& entry);

} // namespace ft_file
