#include "pelk/ipc_frame.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace pelk {

namespace {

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

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out) {
    char head[4];
    if (!read_exact(read, context, head, sizeof head)) return false;
    uint32_t length;
    std::memcpy(&length, head, sizeof length);
    if (length > ipc_frame_limit) return false;
    out.resize(length);
    return read_exact(read, context, out.data(), length);
}

bool read_ipc_frame(int fd, std::string& out) { return read_ipc_frame(&read_fd, &fd, out); }

bool write_ipc_frame(int fd, std::string_view data) {
    if (data.size() > ipc_frame_limit) return false;
    const auto length = static_cast<uint32_t>(data.size());
    char head[4];
    std::memcpy(head, &length, sizeof head);
    return write_all(fd, head, sizeof head) && write_all(fd, data.data(), data.size());
}

} // namespace pelk
