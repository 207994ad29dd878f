#include "pelk/ipc_frame.h"

#include "pelk/gather_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace pelk {

namespace {

constexpr size_t first_piece = 16 * 1024;

bool read_exact(ipc_read_fn read, void* context, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(context, buffer + done, size - done);
        if (n < 1) return false;
        done += static_cast<size_t>(n) > size - done ? size - done : static_cast<size_t>(n);
    }
    return true;
}

ssize_t read_fd(void* context, void* buffer, size_t size) {
    const int fd = *static_cast<const int*>(context);
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out) {
    char head[4];
    if (!read_exact(read, context, head, sizeof head)) return false;
    uint32_t length;
    std::memcpy(&length, head, sizeof length);
    if (length > ipc_frame_limit) return false;
    // The buffer grows as the bytes come, to at most twice what came: a
    // peer that announces a large frame and sends nothing more costs little.
    out.clear();
    size_t done = 0;
    while (done < length) {
        if (out.size() == done) out.resize(std::min<size_t>(length, std::max(first_piece, 2 * done)));
        if (!read_exact(read, context, out.data() + done, out.size() - done)) return false;
        done = out.size();
    }
    return true;
}

bool read_ipc_frame(int fd, std::string& out) { return read_ipc_frame(&read_fd, &fd, out); }

bool write_ipc_frame(int fd, std::string_view data, int send_flags) {
    if (data.size() > ipc_frame_limit) return false;
    const auto length = static_cast<uint32_t>(data.size());
    char head[4];
    std::memcpy(head, &length, sizeof head);
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(data.data()), data.size()}};
    // Length and data in one call where possible: a split write wakes the peer twice.
    return write_pieces(fd, iov, data.empty() ? 1 : 2, true, send_flags);
}

} // namespace pelk
