/*
 * Writes whole buffers with scatter-gather calls, resuming after short writes until every byte is
 * out or a call fails.
 */
#include "pelk/gather_write.h"

#include "pelk/netbuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pelk {

// At most IOV_MAX pieces go per call, and the iovec array is changed in place. MSG_NOSIGNAL turns
// a closed peer into an error instead of SIGPIPE, and ENOTSOCK falls back to writev. A zero-byte
// write returns false.
bool write_pieces(int fd, iovec* iov, size_t count, bool maybe_socket, int send_flags) {
    while (count > 0) {
        const size_t round = std::min<size_t>(count, IOV_MAX);
        ssize_t n = -1;
        if (maybe_socket) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = round;
            n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | send_flags);
            if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, iov, static_cast<int>(round));
        } else {
            n = ::writev(fd, iov, static_cast<int>(round));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return false;
        // Past what was written, and into a piece written in part.
        auto done = static_cast<size_t>(n);
        // Example: pieces of 10 and 20 bytes with n 15 skip the first piece, and the second
        // shrinks to 15 bytes starting 5 bytes in.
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

bool write_netbuf_all(int fd, const netbuf& data) {
    std::vector<iovec> pieces;
    for (netbuf::chunk_iterator it(data); it.valid(); it.next()) {
        const char* bytes = nullptr;
        int32_t length = 0;
        it.get(bytes, length);
        // Empty chunks are skipped, and the chunks' bytes must stay alive until the write returns.
        if (length > 0) pieces.push_back({const_cast<char*>(bytes), static_cast<size_t>(length)});
    }
    return write_pieces(fd, pieces.data(), pieces.size(), false);
}

} // namespace pelk
