/*
 * Copies a regular file by descriptor from one folder into another under a fresh hidden name. It
 * first checks that the opened source is still the entry the caller's stat described. The copy
 * takes the source's permission bits and access and modification times, and its identity is
 * recorded. With that identity, remove_copy deletes the copy only while its name still refers to
 * that same file. Any failure after the copy is created unlinks it and reports an errno text
 * through failure.
 */
#include "plugins/file_transfer/src/file_copy.h"
#include "plugins/file_transfer/src/fd_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ft {

namespace {

// One buffer a copy, whatever the file's size.
constexpr size_t buffer_size = 128 * 1024;

// Gives a dot, eight characters from the 36-character alphabet, then ".file_part". Uniqueness does
// not rest on these names; it comes from O_EXCL and the retry loop in copy_file_into.
std::string copy_name() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s = ".";
    for (int i = 0; i < 8; ++i) s += alphabet[std::rand() % 36];
    return s + ".file_part";
}

// Loops over short writes and retries on EINTR. A write that returns 0 counts as a failure, so the
// loop cannot spin forever.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::optional<file_copy> copy_file_into(int from, const std::string& name, const struct stat& src, int to,
                                        std::string& failure) {
    // Non-blocking: a FIFO swapped in meanwhile is refused, never waited on.
    const fd_guard in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        failure = std::string("open: ") + std::strerror(errno);
        return std::nullopt;
    }
    // A non-regular entry, or one whose id differs from src, is refused. This catches a name that
    // was replaced between the caller's stat and this open.
    if (!S_ISREG(st.st_mode) || id_of(st) != id_of(src)) {
        failure = name + " is not the file it was";
        return std::nullopt;
    }
    file_copy copy;
    int out_fd = -1;
    // Tries up to 100 names. Only EEXIST (name taken) moves on to another name; any other error
    // stops at once and keeps errno for the message.
    for (int attempt = 0; attempt < 100 && out_fd < 0; ++attempt) {
        copy.name = copy_name();
        out_fd = ::openat(to, copy.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out_fd < 0 && errno != EEXIST) break;
    }
    if (out_fd < 0) {
        failure = std::string("create: ") + std::strerror(errno);
        return std::nullopt;
    }
    fd_guard out(out_fd);
    // From here on, each failure removes the partial copy by name. strerror(errno) is read before
    // unlinkat, so the message names the step that failed.
    const auto fail = [&](const char* what) {
        failure = std::string(what) + ": " + std::strerror(errno);
        (void)::unlinkat(to, copy.name.c_str(), 0);
        return std::nullopt;
    };
    std::vector<char> buffer(buffer_size);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read");
        if (n == 0) break;
        if (!write_all(out.fd, buffer.data(), static_cast<size_t>(n))) return fail("write");
    }
    // Times are set only after every write, because the writes themselves would move the
    // modification time. The mode is masked to 07777, so only permission bits are passed.
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (::fchmod(out.fd, src.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0 || ::fstat(out.fd, &st) != 0)
        return fail("copy");
    // The id comes from the finished copy, so remove_copy can later tell it apart from another
    // file put under the same name.
    copy.id = id_of(st);
    // A late write error (a full disk, say) shows at the close.
    if (::close(std::exchange(out.fd, -1)) != 0) return fail("close");
    return copy;
}

// Unlinks only when the name still stats to copy.id; a missing name or a different file is left
// alone.
void remove_copy(int to, const file_copy& copy) {
    if (const auto st = stat_at(to, copy.name); st && id_of(*st) == copy.id) (void)::unlinkat(to, copy.name.c_str(), 0);
}

} // namespace ft
