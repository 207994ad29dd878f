/*
 * Wraps stdio files for reading and writing, throwing on failure when asked, and writes
 * replacement files that appear at their name only when committed. file maps its mode to an fopen
 * mode, or to open_own for a file that must belong to the caller. replacement_file writes into an
 * unnamed file, or a hidden free name, inside the target's folder, and commit renames it over the
 * target. release undoes whatever is still pending, and the free functions read or write a whole
 * file through file.
 */
#include "pelk/file.h"

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/path_access.h"
#include "pelk/random.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pelk {

namespace {

// Another user may have planted something at the path: a symbolic link would
// send our writes wherever it points, a hard link or a file of theirs would
// let them read or shape what we write. Nothing is truncated here.
FILE* open_own(const std::string& path, bool owner_only) {
    // O_NOFOLLOW fails the open on a symbolic link at the final component; there is no O_TRUNC, so
    // existing content stays.
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL creates the file only if nothing is at the path, not even a dangling link.
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, owner_only ? 0600 : 0666);
        // Made by another writer in between (or a link planted meanwhile).
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    int refusal = 0;
    // Refusals are checked in order: not a regular file (EINVAL), owned by another user (EPERM),
    // more than one link (EMLINK).
    if (::fstat(fd, &st) != 0)
        refusal = errno;
    else if (!S_ISREG(st.st_mode))
        refusal = EINVAL;
    else if (st.st_uid != ::geteuid())
        refusal = EPERM;
    else if (st.st_nlink != 1)
        refusal = EMLINK;
    // A file made before, or by a writer without the option, loses what
    // others could read.
    else if (owner_only && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        refusal = errno;
    if (refusal == 0) {
        if (FILE* stream = ::fdopen(fd, "r+b")) return stream;
        refusal = errno;
    }
    ::close(fd);
    // close may change errno, so the refusal is set after it and errno names the reason for the
    // caller.
    errno = refusal;
    return nullptr;
}

// Every chunk of data, in order, through to's write.
template <typename To>
void write_chunks(const netbuf& data, To& to) {
    for (netbuf::chunk_iterator it(data); it.valid(); it.next()) {
        const char* bytes = nullptr;
        int32_t length = 0;
        it.get(bytes, length);
        to.write(bytes, static_cast<size_t>(length));
    }
}

} // namespace

file::file(const std::string& path, int mode, bool throw_on_error, unsigned options)
    : throw_on_error_(throw_on_error), path_(path) {
    uint32_t access = mode == read ? access_read : access_modify;
    if (options & option_announce_open) access = access_open_option;
    notify_path_access(path, access);
    const char* text = nullptr;
    switch (mode) {
    case read: text = "rb"; break;
    case write_new: text = "wb"; break;
    case append: text = "ab"; break;
    case update:
    case update_create: text = "r+b"; break;
    case update_own:
        stream_ = open_own(path, (options & option_owner_only) != 0);
        if (!stream_) report_error("fopen");
        return;
    default:
        report_error("invalid_mode");
        return;
    }
    stream_ = std::fopen(path.c_str(), text);
    // r+b needs an existing file, so a missing one is created exclusively and then opened again.
    // If another writer creates it first, the reopen simply finds that file.
    if (!stream_ && mode == update_create) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
        stream_ = std::fopen(path.c_str(), text);
    }
    // Without throw_on_error, a failed open leaves stream_ null: later reads return false, writes
    // do nothing and truncate returns -1.
    if (!stream_) report_error("fopen");
}

file::~file() {
    try {
        close();
    } catch (...) {
    }
}

void file::report_error(const char* function) {
    if (!throw_on_error_) return;
    // errno is saved before the message is built. Example: ":2 (No such file or directory)
    // function=fopen file=a.txt", where the leading ':' comes from the default exception.
    const int e = errno;
    exception ex;
    ex.stream() << e << " (" << strerror_text(e) << ") function=" << function << " file=" << path_;
    throw ex;
}

void file::write(const void* data, size_t length) {
    if (!stream_ || std::fwrite(data, 1, length, stream_) != length) report_error("fwrite");
}

void file::write_line(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    write(line.data(), line.size());
}

bool file::read_chunk(std::string& out) {
    if (!stream_) return false;
    char buffer[65536];
    const size_t n = std::fread(buffer, 1, sizeof buffer, stream_);
    // End of file and read errors both return false and leave out unchanged.
    if (n == 0) return false;
    out.append(buffer, n);
    return true;
}

void file::write_netbuf(const netbuf& data) { write_chunks(data, *this); }

bool file::read_into(netbuf& out, int32_t maximum) {
    if (!stream_) return false;
    // Zero or a negative value means 64 KiB; the netbuf may give less room than asked, and the
    // read uses only what it gave.
    if (maximum <= 0) maximum = 65536;
    char* room = nullptr;
    int32_t length = 0;
    out.reserve_back_room(maximum, room, length, true);
    const size_t n = std::fread(room, 1, static_cast<size_t>(length), stream_);
    out.consume_back(length - static_cast<int32_t>(n));
    return n > 0;
}

bool file::read_line(std::string& out) {
    // Lines are read through line_buffer_, so bytes already pulled into it are not seen by
    // read_chunk or read_into.
    if (!stream_ && line_buffer_.empty()) return false;
    size_t newline;
    while ((newline = line_buffer_.find('\n')) == std::string::npos) {
        char buffer[256];
        const size_t n = stream_ ? std::fread(buffer, 1, sizeof buffer, stream_) : 0;
        if (n == 0) {
            // At end of file the remainder is returned as the last line: "a\r\nb" gives "a", then
            // "b", then false.
            if (line_buffer_.empty()) return false;
            out = std::move(line_buffer_);
            line_buffer_.clear();
            return true;
        }
        line_buffer_.append(buffer, n);
    }
    size_t end = newline;
    if (end > 0 && line_buffer_[end - 1] == '\r') --end;
    out.assign(line_buffer_, 0, end);
    line_buffer_.erase(0, newline + 1);
    return true;
}

int file::truncate(long length) {
    if (!stream_) return -1;
    // Pending stdio writes reach the file before its length changes.
    std::fflush(stream_);
    return ::ftruncate(fileno(stream_), length);
}

void file::close() {
    if (!stream_) return;
    FILE* s = stream_;
    // stream_ is cleared before fclose, so a throwing report_error never leads to a second close.
    stream_ = nullptr;
    if (std::fclose(s) != 0) report_error("fclose");
}

replacement_file::replacement_file(const std::string& path) : path_(path) {
    notify_path_access(path, access_modify);
    const size_t slash = path.rfind('/');
    // Examples: "a/b" gives folder "a" and name "b", "/x" gives "/", and "x" gives ".". A trailing
    // slash leaves an empty name, which is refused with EINVAL.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    try {
        open_new_file(folder);
    } catch (...) {
        // The destructor does not run after a throwing constructor, so whatever was opened is
        // released here.
        release();
        throw;
    }
}

void replacement_file::open_new_file(const std::string& folder) {
    if (name_.empty() || name_ == "." || name_ == "..") fail("open", EINVAL);
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) fail("open", errno);
    // Unnamed until it is complete, so a process killed meanwhile leaves nothing.
    int fd = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Not every file system has unnamed files: a free name then.
        const int unnamed = errno;
        // Only these errors mean unnamed files are unsupported; any other error fails at once.
        if (unnamed != EOPNOTSUPP && unnamed != EISDIR && unnamed != EINVAL) fail("open", unnamed);
        name_new_file([&](const std::string& candidate) {
            fd = ::openat(folder_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            return fd < 0 ? errno : 0;
        });
    }
    const char* failed = nullptr;
    struct stat old;
    // An existing regular file's permission bits pass to its replacement; otherwise the new file
    // keeps 0666 less the umask.
    if (::fstatat(folder_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd, old.st_mode & 0777) != 0)
        failed = "fchmod";
    else if ((stream_ = ::fdopen(fd, "wb")) == nullptr)
        failed = "fdopen";
    if (failed) {
        const int error = errno;
        ::close(fd);
        fail(failed, error);
    }
}

void replacement_file::release() {
    if (stream_) std::fclose(std::exchange(stream_, nullptr));
    // Only a named, uncommitted file is unlinked; an unnamed one disappears when its stream
    // closes.
    if (!new_name_.empty()) ::unlinkat(folder_, new_name_.c_str(), 0);
    new_name_.clear();
    if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

replacement_file::~replacement_file() { release(); }

void replacement_file::fail(const char* function, int error) {
    exception ex;
    ex.stream() << error << " (" << strerror_text(error) << ") function=" << function << " file=" << path_;
    throw ex;
}

template <typename Make>
void replacement_file::name_new_file(Make make) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Hidden, as the file it replaces may be.
    const std::string stem = (name_.front() == '.' ? name_ : "." + name_) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem;
        for (int i = 0; i < 8; ++i) candidate += alphabet[pelk::random() % 36];
        const int error = make(candidate);
        if (error == 0) {
            new_name_ = candidate;
            return;
        }
        // Only a taken name is retried, up to 100 times; any other error ends the search.
        if (error != EEXIST) fail("open", error);
    }
    fail("open", EEXIST);
}

void replacement_file::write(const void* data, size_t length) {
    if (!stream_ || std::fwrite(data, 1, length, stream_) != length) fail("fwrite", stream_ ? errno : EBADF);
}

void replacement_file::write_netbuf(const netbuf& data) { write_chunks(data, *this); }

void replacement_file::commit() {
    if (!stream_) fail("commit", EBADF);
    if (std::fflush(stream_) != 0) fail("fflush", errno);
    if (new_name_.empty()) {
        // An unnamed file gets its name by linking its /proc descriptor path, after the flush so
        // that buffered bytes are already in the file.
        const std::string self = "/proc/self/fd/" + std::to_string(::fileno(stream_));
        name_new_file([&](const std::string& candidate) {
            return ::linkat(AT_FDCWD, self.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        });
    }
    FILE* s = std::exchange(stream_, nullptr);
    // A failed close stops before the rename, leaving the target as it was.
    if (std::fclose(s) != 0) fail("fclose", errno);
    // rename replaces what is at the name, a link included, in one step.
    if (::renameat(folder_, new_name_.c_str(), folder_, name_.c_str()) != 0) fail("rename", errno);
    // Cleared so release does not unlink the file now at the target name; writes after commit fail
    // with EBADF.
    new_name_.clear();
}

std::string read_file(const std::string& path) {
    file f(path, file::read, true);
    std::string out;
    // A read error ends the loop just as end of file does.
    while (f.read_chunk(out)) {
    }
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    file f(path, file::write_new, true);
    f.write(bytes.data(), bytes.size());
    // Closed explicitly so that an fclose error throws; the destructor would swallow it.
    f.close();
}

void read_file_to_netbuf(const std::string& path, netbuf& out, int32_t chunk_size) {
    out.clear();
    file f(path, file::read, true);
    while (f.read_into(out, chunk_size)) {
    }
}

void write_file_from_netbuf(const std::string& path, const netbuf& data) {
    file f(path, file::write_new, true);
    f.write_netbuf(data);
    f.close();
}

} // namespace pelk
