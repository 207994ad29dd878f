/*
 * Wraps POSIX file-system calls: before touching a path, each function reports it to
 * notify_path_access with an access kind, then throws error_in or errno_error on failure, while
 * the noexcept functions report failure by returning false, null or an empty result instead.
 * fd_guard closes descriptors on every exit path of copy_file. Directories are read by open_dir,
 * then read_dir_next until it returns an empty name, which also closes the handle; glob_iterator
 * walks glob matches lazily. The path-string helpers accept both '/' and '\\' as separators.
 */
#include "pelk/fs.h"

#include "flag/item.h"
#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/path_access.h"
#include "pelk/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk {

namespace {

// When on, get_this_dll_path normalizes the path that dladdr reports.
flag::item dll_full_path("2023-09-19 LIB-1388 dll full path", false);

// A descriptor closed when it goes out of scope.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports whether the close worked.
    bool close() {
        // fd_ is cleared before closing, so the destructor never closes the descriptor a second
        // time, even when close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool stat_path(const std::string& path, struct stat& st) {
    notify_path_access(path, access_query);
    // stat follows symbolic links, so the helpers below describe the link's target.
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

bool is_directory(const std::string& path) {
    struct stat st;
    // A missing path throws here, where file_exists returns false.
    if (!stat_path(path, st)) throw error_in("is_directory");
    return S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    if (!stat_path(path, st)) throw error_in("is_file");
    return S_ISREG(st.st_mode);
}

bool file_exists(const std::string& path) noexcept {
    struct stat st;
    return stat_path(path, st);
}

void change_current_dir(const std::string& path) {
    notify_path_access(path, access_query);
    if (::chdir(path.c_str()) != 0) throw error_in("change_current_dir");
}

std::string get_current_dir() {
    char buffer[16383];
    if (!::getcwd(buffer, sizeof buffer)) throw error_in("get_current_dir");
    return buffer;
}

void copy_file(const std::string& source, const std::string& target) {
    notify_path_access(source, access_read);
    notify_path_access(target, access_modify);
    fd_guard in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source_stat, target_stat;
    if (in.get() < 0 || ::fstat(in.get(), &source_stat) != 0) throw error_in("copy_file");
    // No O_TRUNC: an existing target is opened without losing data, so the same-file check below
    // can still reject it. A new target gets the source's permission bits, less the umask; an
    // existing target keeps its own.
    fd_guard out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, source_stat.st_mode & 07777));
    if (out.get() < 0 || ::fstat(out.get(), &target_stat) != 0) throw error_in("copy_file");
    // Copying a file onto itself would truncate it first.
    if (source_stat.st_dev == target_stat.st_dev && source_stat.st_ino == target_stat.st_ino)
        throw error_in("copy_file");
    if (::ftruncate(out.get(), 0) != 0) throw error_in("copy_file");
    std::vector<char> block(524288);
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw error_in("copy_file");
        }
        if (n == 0) break;
        ssize_t done = 0;
        // write may accept fewer bytes than asked; the loop resends the rest, and EINTR on either
        // read or write retries the call.
        while (done < n) {
            const ssize_t w = ::write(out.get(), block.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw error_in("copy_file");
            }
            done += w;
        }
    }
    // Closing reports write-back errors that the writes themselves may not have shown.
    if (!out.close() || !in.close()) throw error_in("copy_file");
}

void set_executable(const std::string& path) {
    notify_path_access(path, access_mode);
    struct stat st;
    if (!stat_path(path, st)) throw error_in("get_file_mode");
    // Each class that may read also gets execute: 0644 becomes 0755, and 0600 becomes 0700.
    mode_t mode = st.st_mode & 07777;
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(path.c_str(), mode) != 0) throw error_in("set_executable");
}

void move_file(const std::string& source, const std::string& target) {
    notify_path_access(source, access_modify);
    notify_path_access(target, access_modify);
    struct stat st;
    // lstat makes any entry at target, even a dangling link, a refusal instead of an overwrite.
    if (::lstat(target.c_str(), &st) == 0) throw error_in("move_file");
    if (::rename(source.c_str(), target.c_str()) != 0) throw errno_error("move_file", "rename");
}

void create_directory(const std::string& path) {
    notify_path_access(path, access_modify);
    // An existing entry at path, of any type, counts as success.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw errno_error("create_directory", "mkdir");
}

void remove_directory(const std::string& path) {
    notify_path_access(path, access_modify);
    if (::rmdir(path.c_str()) != 0) throw errno_error("remove_directory", "rmdir", path);
}

void delete_file(const std::string& path) {
    notify_path_access(path, access_modify);
    if (::unlink(path.c_str()) != 0) throw errno_error("delete_file", "unlink", path);
}

void delete_recursive(const std::string& path) {
    notify_path_access(path, access_query);
    struct stat st;
    // lstat makes a symbolic link to a directory be removed as a link, with nothing deleted
    // through it.
    if (::lstat(path.c_str(), &st) != 0) throw error_in("delete_recursive");
    if (!S_ISDIR(st.st_mode)) {
        delete_file(path);
        return;
    }
    bool failed = false;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // A child that fails does not stop the walk; the remaining entries are still tried,
            // and the failure is reported once at the end.
            try {
                delete_recursive(path + "/" + name);
            } catch (...) {
                failed = true;
            }
        }
        // closedir is retried while a signal interrupts it.
        while (::closedir(dir) != 0 && errno == EINTR) {
        }
    }
    // When opendir fails this is tried directly; rmdir then throws if the directory still has
    // entries.
    remove_directory(path);
    if (failed) throw error_in("delete_recursive");
}

// start indexes a prefix taken as existing, so the search for separators begins after it. For
// "/a/b/c" with start 0 the levels made are "/a", "/a/b" and "/a/b/c". created collects only the
// directories this call made, and a level that already exists is not an error.
void create_directory_tree(const std::string& path, size_t start, std::vector<std::string>* created) {
    auto make_level = [&](const std::string& level) {
        if (level.empty()) return;
        notify_path_access(level, access_modify);
        if (::mkdir(level.c_str(), 0755) == 0) {
            if (created) created->push_back(level);
        } else if (errno != EEXIST) {
            // errno is saved around the log call, which may change it before errno_error reads it.
            const int saved = errno;
            PELK_LOG_ARG(logger("create_directory_tree"), str, "Cannot create dir %1%", level);
            errno = saved;
            throw errno_error("create_directory_tree", "mkdir");
        }
    };
    size_t at = start + 1;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) break;
        make_level(path.substr(0, slash));
        at = slash + 1;
    }
    make_level(path);
}

DIR* open_dir(const std::string& path) noexcept {
    notify_path_access(path, access_query);
    return ::opendir(path.c_str());
}

// Returns an empty string at the end of the listing, after closing the handle and setting it to
// null, so a caller loops until the name is empty. A null handle gives an empty string at once.
std::string read_dir_next(DIR*& handle) noexcept {
    while (handle) {
        const dirent* entry = ::readdir(handle);
        if (!entry) {
            close_dir(handle);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return std::string(name);
    }
    return {};
}

void close_dir(DIR*& handle) noexcept {
    if (handle) {
        ::closedir(handle);
        handle = nullptr;
    }
}

void glob_files(const std::string& pattern, std::vector<std::string>& out) noexcept {
    notify_path_access(pattern, access_query);
    glob_t g{};
    // With flags 0, no match gives a non-zero return and nothing is appended; out is added to,
    // never cleared.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string name = g.gl_pathv[i];
            if (name != "." && name != "..") out.push_back(name);
        }
    }
    ::globfree(&g);
}

std::string glob_escape(const std::string& path) {
    std::string s = path;
    // Backslashes are doubled first, so the backslashes added next are not doubled again: "a[1]*"
    // becomes "a\[1\]\*".
    replace_all(s, "\\", "\\\\");
    for (const char* c : {"[", "]", "?", "*"}) replace_all(s, c, std::string("\\") + c);
    return s;
}

glob_iterator::glob_iterator(const std::string& pattern) noexcept {
    // A throwing notification is swallowed to keep the constructor noexcept.
    try {
        notify_path_access(pattern, access_query);
    } catch (...) {
    }
    // next_ becomes 0 only when glob succeeds; next_existing returns null while it is negative.
    if (::glob(pattern.c_str(), 0, nullptr, &glob_) == 0) next_ = 0;
}

glob_iterator::~glob_iterator() { ::globfree(&glob_); }

// The returned entry is a member, overwritten by the next call. The path copy can throw only on
// allocation, which ends the walk with null.
const glob_iterator::entry* glob_iterator::next_existing() noexcept {
    if (next_ < 0) return nullptr;
    while (static_cast<size_t>(next_) < glob_.gl_pathc) {
        const char* name = glob_.gl_pathv[next_++];
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // A match that vanished since the glob is passed over.
        if (::lstat(name, &current_.st) != 0) continue;
        try {
            current_.path = name;
        } catch (...) {
            return nullptr;
        }
        return &current_;
    }
    return nullptr;
}

std::string expand_filename(const std::string& path) {
    notify_path_access(path, access_query);
    // realpath resolves only paths that exist. Otherwise the parent is expanded recursively and
    // the last name appended: for "/tmp/new/x" with neither "new" nor "x" present, the recursion
    // resolves "/tmp", then appends "new" and "x".
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out = resolved;
        std::free(resolved);
        return out;
    }
    std::string base;
    std::string tail;
    if (!path.empty() && path[0] == '/') {
        const std::string dir = get_dir_name(path);
        // get_dir_name of "/" is "/" itself, which ends the recursion.
        if (dir == path) throw error_in("expand_filename");
        base = expand_filename(dir);
        tail = get_file_name(path);
    } else {
        base = expand_filename(get_current_dir());
        // A relative path is appended whole, as given, to the expanded current folder.
        tail = path;
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base + tail;
}

std::string get_exe_path() {
    char buffer[16384];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator, and a result that fills the buffer may be cut off, so that case
    // fails too.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) throw error_in("get_exe_path");
    return std::string(buffer, static_cast<size_t>(n));
}

void change_dir_to_exe_dir() { change_current_dir(get_dir_name(get_exe_path())); }

std::string get_this_dll_path() {
    Dl_info info{};
    // dladdr on a function of this code names the object it was loaded from.
    if (::dladdr(reinterpret_cast<const void*>(&get_this_dll_path), &info) == 0 || !info.dli_fname)
        throw error_in("get_this_dll_path");
    std::string path = info.dli_fname;
    if (dll_full_path.get()) {
        // Overlapping runs ("/././") need another pass.
        while (replace_all(path, "/./", "/")) {
        }
        // "./name" naming the running executable itself is replaced by the executable's full path.
        const std::string exe = get_exe_path();
        if (path == "./" + get_file_name(exe)) return exe;
    }
    return path;
}

std::string get_home_dir_() {
    // HOME is preferred; TMPDIR is the fallback, and with neither set the call throws.
    if (const char* home = std::getenv("HOME")) return home;
    if (const char* tmp = std::getenv("TMPDIR")) return tmp;
    throw error_in("get_home_dir_");
}

// Cuts after the last '/' and then after the last '\\': "a/b\\c" gives "c".
std::string get_file_name(const std::string& path) {
    std::string name = path;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t backslash = name.rfind('\\');
    if (backslash != std::string::npos) name.erase(0, backslash + 1);
    return name;
}

// A path with no separator gives "."; "/x" gives "/", "a/b" gives "a", and "C:\\x" gives "C:\\".
// Paths starting with '/' or with a drive letter and ':' count as absolute.
std::string get_dir_name(const std::string& path) {
    const bool absolute = (!path.empty() && path[0] == '/') || (path.size() > 1 && path[1] == ':');
    std::string dir = path;
    bool cut = false;
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        dir.erase(slash);
        cut = true;
    }
    const size_t backslash = dir.rfind('\\');
    if (backslash != std::string::npos) {
        dir.erase(backslash);
        cut = true;
    }
    if (!cut) return ".";
    if (absolute && dir.find_first_of("/\\") == std::string::npos) {
        if (dir.empty()) return "/";
        dir += '\\';
    }
    return dir;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // An embedded quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

bool is_valid_file_name(const std::string& name) {
    // Names that are empty, start or end with a space, or end with a dot are rejected, as are
    // control bytes and the listed characters below.
    if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32) return false;
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return false;
        default:
            break;
        }
    }
    static const char* const reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                           "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                           "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
                                           "LPT6", "LPT7", "LPT8", "LPT9"};
    // The device names are matched against the whole name, ignoring case: "con" is rejected,
    // "con.txt" accepted.
    const std::string upper = to_upper(name);
    for (const char* r : reserved)
        if (upper == r) return false;
    return true;
}

bool is_valid_path(const std::string& path) {
    std::vector<std::string> pieces;
    split_tokens_any(pieces, path, "/\\");
    // A path that splits into no names is invalid.
    if (pieces.empty()) return false;
    for (const auto& p : pieces)
        if (!is_valid_file_name(p)) return false;
    return true;
}

void to_forward_slashes(std::string& text) {
    for (char& c : text)
        if (c == '\\') c = '/';
}

namespace {
// Announced to the host as a read of the path's attributes.
constexpr uint32_t stat_access = 2;
} // namespace

int64_t file_mtime(const std::string& path) {
    notify_path_access(path, stat_access);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw error_in("file_mtime");
    // st_mtime counts seconds since the epoch.
    return static_cast<int64_t>(st.st_mtime);
}

bool try_file_size(const std::string& path, uint64_t& size) noexcept {
    try {
        notify_path_access(path, stat_access);
    } catch (...) {
    }
    struct stat st {};
    // On failure size is left unchanged.
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

uint64_t file_size(const std::string& path) {
    uint64_t size = 0;
    if (!try_file_size(path, size)) throw error_in("filesize");
    return size;
}

} // namespace pelk
