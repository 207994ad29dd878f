/*
 * Maps a scope and a slash-separated key to a file under a per-scope root, then reads, lists and
 * writes those files. A process-wide override table is checked before the file system; it is keyed
 * by the "ex_"-prefixed full path. get_config_dir_ex picks the root, config_key_parts turns the
 * key into encoded path pieces, and config_path joins the two, so files and overrides agree on the
 * name. Each write first clears any override, then either stores the value in memory or creates
 * the parent directories and rewrites the file. The override table is only touched under
 * config_mutex.
 */
#include "pelk/config.h"

#include "flag/item.h"
#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"
#include "pelk/strings.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk {

namespace {

// When on, the user root comes from the checked account home below; when off, or when that lookup
// gives nothing, HOME decides.
flag::item fix_config_dir("2023-04-11 LIB-1344 fix get_config_dir_ex on unix", false);

// Recursive mutex created on first use and never deleted, so it is still valid for calls made
// during static destruction.
rec_mutex& config_mutex() {
    static auto* m = new rec_mutex;  // lives for the whole process
    return *m;
}

// Guarded by config_mutex.
std::map<std::string, std::string>& overrides() {
    // Maps override_name(path) to a value; stored values are never empty, because
    // set_config_string_ex only stores values with a length above zero.
    static auto* table = new std::map<std::string, std::string>;
    return *table;
}

// Keeps a lone "/" intact and drops only one slash: "/home/a/" becomes "/home/a", "/" stays "/",
// and "/a//" becomes "/a/".
void strip_one_trailing_slash(std::string& s) {
    if (s.size() > 1 && s.back() == '/') s.pop_back();
}

// The account's home directory when it is a directory owned by the effective
// user; nothing otherwise.
std::optional<std::string> account_home() {
    const logger config_log("get_config_dir_ex");
    const uid_t uid = ::geteuid();
    passwd entry{};
    passwd* found = nullptr;
    char buffer[2048];
    // Reentrant lookup with a fixed 2048-byte buffer; an entry whose strings need more space fails
    // with a nonzero rc and is treated like a missing entry.
    const int rc = ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found);
    if (rc != 0 || !found) {
        runtime_format f("getpwuid failed: %1% uid: %2%");
        // A missing entry gives rc 0 with found null, so errno is reported in that case.
        f.add(to_string_i32(rc != 0 ? rc : errno)).add(to_string_u32(uid));
        logger("get_home_dir").write(0, f.str());
        PELK_LOG(config_log, "none");
        return std::nullopt;
    }
    std::string home = found->pw_dir ? found->pw_dir : "";
    strip_one_trailing_slash(home);
    const logger owner_log("get_owner");
    struct stat st;
    // The home must exist, be a directory and be owned by the effective user; any failed check
    // returns nothing so the caller falls back to HOME.
    if (::stat(home.c_str(), &st) != 0) {
        runtime_format f("stat failed: %1% path: %2%");
        f.add(to_string_i32(errno)).add(home);
        owner_log.write(0, f.str());
        PELK_LOG(config_log, "none");
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        PELK_LOG_ARG(owner_log, str, "not dir path: %1%", home);
        PELK_LOG(config_log, "none");
        return std::nullopt;
    }
    if (st.st_uid != uid) {
        PELK_LOG(config_log, "none");
        return std::nullopt;
    }
    PELK_LOG_ARG(config_log, str, "have: %1%", home);
    // A HOME that disagrees is only logged; the account database value is returned.
    if (const char* env = std::getenv("HOME")) {
        std::string env_home = env;
        strip_one_trailing_slash(env_home);
        if (env_home != home) {
            runtime_format f("home env change: %1% vs %2%");
            f.add(env_home).add(home);
            config_log.write(0, f.str());
        }
    }
    return home;
}

const std::optional<std::string>& cached_account_home() {
    // Computed once per process (local static initialisation is thread-safe), so later account or
    // directory changes are not seen and the lookup logs only once.
    static const std::optional<std::string> home = account_home();
    return home;
}

// Because the path includes the scope's root, the same key in each scope gets its own override
// entry.
std::string override_name(const std::string& path) { return "ex_" + path; }

} // namespace

std::string get_config_dir_ex(int32_t scope) {
    if (scope == config_system) return "/etc/dodoruzezu/";
    // Scopes other than the two known ones give an empty root.
    if (scope != config_user) return {};
    std::string root;
    if (fix_config_dir.get()) {
        if (const auto& home = cached_account_home()) root = *home;
    }
    // An unset HOME falls back to /tmp; a HOME set to an empty string leaves root empty, and the
    // next step turns it into "/".
    if (root.empty()) {
        const char* env = std::getenv("HOME");
        root = env ? env : "/tmp";
    }
    // Ensures exactly one separator: HOME "/home/a" and "/home/a/" both give "/home/a/" before the
    // dot-directory is appended.
    if (root.empty() || root.back() != '/') root += '/';
    root += ".dodoruzezu/";
    return root;
}

// Backslashes count as separators too, so "a\b/c" and "a/b/c" name the same file. Each piece goes
// through url_encode, which list_key undoes with url_decode. A key with no pieces maps to the
// single piece "_".
std::vector<std::string> config_key_parts(const std::string& key) {
    std::string k = key;
    for (char& c : k)
        if (c == '\\') c = '/';
    std::vector<std::string> pieces;
    split_tokens(pieces, k, '/');
    std::vector<std::string> parts;
    parts.reserve(pieces.size());
    for (const auto& p : pieces) parts.push_back(url_encode(p, 0, true));
    if (parts.empty()) parts.emplace_back("_");
    return parts;
}

std::string config_path(int32_t scope, const std::string& key) {
    return get_config_dir_ex(scope) + join("/", config_key_parts(key));
}

// An override always wins over the file; a missing or unreadable file reads as an empty string,
// the same as an empty stored value.
std::string get_config_string_ex(int32_t scope, const std::string& key, int32_t* from_memory) {
    const std::string path = config_path(scope, key);
    // Set before the lookup and cleared only after a miss, so the flag matches the source of the
    // returned value.
    if (from_memory) *from_memory = 1;
    {
        scoped_lock lock(config_mutex());
        const auto& table = overrides();
        auto it = table.find(override_name(path));
        if (it != table.end()) return it->second;
    }
    if (from_memory) *from_memory = 0;
    try {
        return read_file(path);
    } catch (...) {
        return {};
    }
}

namespace {
template <typename Visit>
void list_key(int32_t scope, const std::string& key, Visit visit) {
    const std::string path = config_path(scope, key);
    DIR* handle = open_dir(path);
    try {
        for (std::string name; !(name = read_dir_next(handle)).empty();) {
            const std::string entry = path + "/" + name;
            visit(url_decode(name, true), entry, is_directory(entry));
        }
    } catch (...) {
        // A listing that fails keeps what was collected.
    }
    close_dir(handle);
}
} // namespace

// Adds each non-directory entry's content under its decoded name. Directories are subkeys and are
// skipped, unreadable files are left out, and entries already in out stay unless a name repeats.
void get_config_values(int32_t scope, const std::string& key, std::map<std::string, std::string>& out) {
    list_key(scope, key, [&out](const std::string& name, const std::string& entry, bool directory) {
        if (directory) return;
        try {
            out[name] = read_file(entry);
        } catch (...) {
        }
    });
}

// Appends to out without clearing it.
void get_config_subkeys(int32_t scope, const std::string& key, std::vector<std::string>& out) {
    list_key(scope, key, [&out](const std::string& name, const std::string&, bool directory) {
        if (directory) out.push_back(name);
    });
}

// Any existing override is dropped first, so an in-memory write of an empty value removes the
// override and lets the file show through again.
bool set_config_string_ex(int32_t scope, const std::string& key, const char* value, size_t length,
                          bool in_memory) {
    const std::string path = config_path(scope, key);
    const std::string name = override_name(path);
    {
        scoped_lock lock(config_mutex());
        overrides().erase(name);
        if (in_memory) {
            if (length > 0) overrides()[name] = std::string(value, length);
            return true;
        }
    }
    const std::vector<std::string> parts = config_key_parts(key);
    std::string folder = get_config_dir_ex(scope);
    // Creates the root and every parent of the final piece, and deletes a plain file sitting where
    // a directory is needed. For key "a/b/c": level 0 makes the root, level 1 makes root+"a",
    // level 2 makes root+"a/b", and the value goes to root+"a/b/c". Level 1 adds no slash because
    // the root already ends in one.
    for (size_t level = 0; level < parts.size(); ++level) {
        if (level > 0) folder += (level > 1 ? "/" : "") + parts[level - 1];
        try {
            if (file_exists(folder) && is_file(folder)) delete_file(folder);
            create_directory(folder);
        } catch (...) {
            // The next level may still work.
        }
    }
    // The old file is removed first, so an empty value leaves no file behind.
    bool removed = true;
    try {
        delete_file(path);
    } catch (...) {
        // Usually there was no file; one that stays is a failed delete.
        removed = !file_exists(path);
    }
    // For an empty value, the result only tells whether the file is gone.
    if (length == 0) return removed;
    try {
        write_file(path, std::string(value, length));
        // User-scope files are restricted to the owner; a failed chmod is only logged, and the
        // write still returns true.
        if (scope == config_user && ::chmod(path.c_str(), 0600) != 0) {
            PELK_LOG_ARG(logger("set_config_string_ex"), str, "failed to chmod on sessions lock: %1%",
                         last_error_text());
        }
        return true;
    } catch (...) {
        // A failed system-scope write is kept as an override so this process still reads the
        // value; a failed user-scope write keeps nothing. Both return false.
        if (scope == config_system) {
            scoped_lock lock(config_mutex());
            overrides()[name] = std::string(value, length);
        }
        return false;
    }
}

} // namespace pelk
