#include "pelk/ipc_frame.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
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

// Length and data in one call where possible: a split write wakes the peer twice.
bool write_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, iov, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return false;
        auto done = static_cast<size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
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
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(data.data()), data.size()}};
    return write_all(fd, iov, data.empty() ? 1 : 2);
}

} // namespace pelk
