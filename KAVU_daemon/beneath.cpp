/*
 * Guards every step below a package folder. Folders are opened with O_DIRECTORY and O_NOFOLLOW,
 * each component is made and opened relative to its parent's descriptor, and files are created
 * with O_EXCL, so nothing that already exists is written over. Failures throw errno_error naming
 * the failed step and the name asked for.
 */
#include "KAVU_daemon/beneath.h"

#include "pelk/exception.h"
#include "pelk/gather_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace daemon_impl {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void fail(const char* function, const std::string& name) {
    throw pelk::errno_error("create_directory_tree", function, name);
}

} // namespace

fd_holder open_folder(const std::string& path) {
    fd_holder fd(::open(path.c_str(), folder_flags));
    if (!fd) fail("open", path);
    return fd;
}

fd_holder make_folders_beneath(int dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        errno = EXDEV;
        fail("open", name);
    }
    // A duplicate, so the caller's dir stays open and unchanged while at moves down one component
    // at a time.
    fd_holder at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!at) fail("fcntl", name);
    size_t start = 0;
    // The <= lets the part after the last slash be handled. For example, "a/b/" yields "a", "b"
    // and one empty part that is skipped.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = EXDEV;
            fail("open", name);
        }
        // An existing entry is accepted here; the openat below still refuses it unless it is a
        // real folder.
        if (::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", name);
        // O_NOFOLLOW: a link where a folder is expected is refused, not entered.
        at.reset(::openat(at.get(), part.c_str(), folder_flags));
        if (!at) fail("open", name);
    }
    return at;
}

bool create_file_beneath(int dir, const std::string& name, const netbuf& content, bool executable) {
    fd_holder fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw pelk::errno_error("write_file", "open", name);
    }
    if (!pelk::write_netbuf_all(fd.get(), content)) throw pelk::errno_error("write_file", "write", name);
    if (executable) {
        struct stat st {};
        // Example: mode 0644 gives 0644 | 0111 = 0755, and 0640 gives 0640 | 0110 = 0750.
        if (::fstat(fd.get(), &st) != 0 || ::fchmod(fd.get(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0)
            throw pelk::errno_error("set_executable", "fchmod", name);
    }
    // A failed close may be the first report of a failed write.
    if (::close(fd.release()) != 0) throw pelk::errno_error("write_file", "close", name);
    return true;
}

} // namespace daemon_impl
