/*
 * Serves the file manager's directory listing. list_files checks the session and the grant, then
 * list_children reads one directory level into a dir_entry. entries_to_js sorts pointers to the
 * children and copies one page of them through file_2_js into the result. Paging uses up the
 * list_options it is given, so each listing needs a fresh one.
 */
#include "plugins/file_transfer/src/dir_listing.h"

#include "pelk/fs.h"
#include "plugins/file_transfer/src/file_access.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <vector>

namespace ft_file {

namespace {

// A member of the expected kind, else the default.
std::string string_arg(const veskjson::element& args, const char* key, const char* fallback) {
    const veskjson::element* member = args.find(key);
    std::string text;
    return member && member->get_string(text) ? text : std::string(fallback);
}

int64_t int_arg(const veskjson::element& args, const char* key, int64_t fallback) {
    const veskjson::element* member = args.find(key);
    int64_t value = 0;
    return member && member->get_int(value) ? value : fallback;
}

// An unknown or empty key gives none, which keeps the map's byte-wise name order. Only "a" equal
// to "true", the default, sorts ascending; any other text sorts descending.
list_order order_of(const std::string& key, bool ascending) {
    if (key == "name") return ascending ? list_order::name_up : list_order::name_down;
    if (key == "size") return ascending ? list_order::size_up : list_order::size_down;
    if (key == "modified") return ascending ? list_order::modified_up : list_order::modified_down;
    return list_order::none;
}

int group_of(const dir_entry* e) { return e->kind == dir_entry::directory ? 0 : 1; }

// Case-blind through tolower on each byte, so "b.txt" sorts before "C.txt"; multibyte characters
// compare byte by byte.
bool name_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// Directories first for the ascending orders; the descending name order
// puts them last, and so do the descending size and time orders.
bool entry_less(list_order order, const dir_entry* a, const dir_entry* b) {
    // Example for name_down: a folder (group 0) against a file (group 1) gives ga > gb false, so
    // the file goes first. Times compare as unsigned, so a negative time sorts after every
    // positive one.
    const int ga = group_of(a), gb = group_of(b);
    switch (order) {
    case list_order::name_up:
        return ga != gb ? ga < gb : name_less(a->name, b->name);
    case list_order::name_down:
        return ga != gb ? ga > gb : name_less(b->name, a->name);
    case list_order::size_up:
        return ga != gb ? ga < gb : a->size < b->size;
    case list_order::size_down:
        return ga != gb ? ga > gb : a->size > b->size;
    case list_order::modified_up:
        return ga != gb ? ga < gb : static_cast<uint64_t>(a->modified) < static_cast<uint64_t>(b->modified);
    case list_order::modified_down:
        return ga != gb ? ga > gb : static_cast<uint64_t>(a->modified) > static_cast<uint64_t>(b->modified);
    case list_order::none:
        break;
    }
    return false;
}

} // namespace

veskjson::element list_request(ft_common::v4_ifc& bridge, const veskjson::element& args, bool granted) {
    list_options options;
    return list_files(options, bridge, args, granted);
}

veskjson::element list_files(list_options& options, ft_common::v4_ifc& bridge, const veskjson::element& args,
                             bool granted) {
    veskjson::element result;
    // The session is checked before the grant, so 503 wins over 403; either way only the status is
    // returned.
    if (bridge.user_session_inactive()) {
        result.get_or_create("status").set_int() = 503;
        return result;
    }
    if (!granted) {
        result.get_or_create("status").set_int() = 403;
        return result;
    }
    std::string path = string_arg(args, "n", "");
    options.offset = int_arg(args, "o", 0);
    options.count = int_arg(args, "c", -1);
    options.order = order_of(string_arg(args, "s", ""), string_arg(args, "a", "true") == "true");
    result.get_or_create("status").set_int() = 200;
    if (path.empty()) path = "/";

    dir_entry root;
    // The directory is read with the path as given; it is normalised only afterwards, for the "n"
    // field.
    list_children(root, path);
    auto& page = result.get_or_create("f").set_array();
    result.get_or_create("c").set_int() = entries_to_js(options, page, root);

    if (pelk::file_exists(path)) {
        (void)ft::process_path(path);
        result.get_or_create("n").set_string() = path;
        result.get_or_create("delimiter").set_string() = "/";
    } else {
        // A missing path replaces the 200 set above, while "f" and "c" stay in the result, empty
        // when the directory could not be opened.
        result.get_or_create("status").set_int() = 404;
    }
    return result;
}

void list_children(dir_entry& dir, std::string path) {
    // With the trailing slash, each entry path is the folder joined with its name: "/tmp" and "x"
    // give "/tmp/x".
    if (path.empty() || path.back() != '/') path += '/';
    DIR* handle = pelk::open_dir(path);
    while (handle) {
        const std::string name = pelk::read_dir_next(handle);
        if (name.empty()) break;
        dir_entry entry;
        entry.path = path + name;
        struct stat st{};
        // stat follows links. A link to a folder is listed as a folder with the target's size and
        // time, and a dangling link is left out.
        if (::stat(entry.path.c_str(), &st) != 0) continue;
        entry.kind = S_ISDIR(st.st_mode) ? dir_entry::directory : dir_entry::file;
        entry.name = pelk::get_file_name(entry.path);
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.modified = static_cast<int64_t>(st.st_mtime);
        dir.children[name] = std::move(entry);
    }
    pelk::close_dir(handle);
}

int64_t entries_to_js(list_options& options, veskjson::element::array_t& out, dir_entry& dir) {
    std::vector<dir_entry*> entries;
    entries.reserve(dir.children.size());
    for (auto& [name, entry] : dir.children) entries.push_back(&entry);
    if (options.order != list_order::none) {
        const list_order order = options.order;
        // std::sort is not stable, so entries equal under the order, like two files of one size,
        // may come in either order.
        std::sort(entries.begin(), entries.end(),
                  [order](const dir_entry* a, const dir_entry* b) { return entry_less(order, a, b); });
    }
    out.reserve(out.size() + entries.size());
    for (dir_entry* entry : entries) {
        // Example: five children with offset 2 and count 2 give the third and fourth entries,
        // leaving offset 0 and count 0. A count of zero or less adds nothing.
        if (options.count <= 0) break;
        if (options.offset != 0) {
            --options.offset;
            continue;
        }
        out.push_back(file_2_js(*entry));
        --options.count;
    }
    // The count of all children, whatever the page held.
    return static_cast<int64_t>(dir.children.size());
}

veskjson::element file_2_js(dir_entry& entry) {
    const size_t slash = entry.path.rfind('/');
    // The name is taken again from the path after its last '/', overwriting what list_children
    // stored.
    entry.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    veskjson::element js;
    js.get_or_create("t").set_string() = entry.kind == dir_entry::directory ? "d" : "f";
    js.get_or_create("n").set_string() = entry.name;
    js.get_or_create("s").set_int() = static_cast<int64_t>(entry.size);
    js.get_or_create("m_").set_int() = entry.modified;
    return js;
}

} // namespace ft_file
