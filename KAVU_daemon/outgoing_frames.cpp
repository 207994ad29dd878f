/*
 * Queues length-prefixed frames for a non-blocking socket. Each frame is a 4-byte length in host
 * byte order followed by the data. When nothing is queued, send tries a direct write first and
 * queues whatever is left; flush drains the queue in order, and first_written_ records how much of
 * the front frame has already gone out. Every queued byte is charged against the queue's own limit
 * and the shared all_ total, with urgent frames passing both limits but still counted.
 */
#include "KAVU_daemon/outgoing_frames.h"

#include "pelk/ipc_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace daemon_impl {

namespace {

// Bytes the socket took now: 0 when it takes nothing more, -1 when it failed.
ssize_t send_now(int fd, iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer give -1 rather than a SIGPIPE; EINTR is retried.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

} // namespace

bool outgoing_frames::charge(size_t bytes, bool urgent) {
    // For example limit_ 1000, held_ 900 and 200 more non-urgent bytes are refused; urgent bytes
    // skip both checks but are still added.
    if (!urgent && held_ + bytes > limit_) return false;
    size_t now = all_.load();
    // A failed compare-exchange reloads now, so the shared limit is checked again against the new
    // total.
    do {
        if (!urgent && now + bytes > all_limit_) return false;
    } while (!all_.compare_exchange_weak(now, now + bytes));
    held_ += bytes;
    return true;
}

void outgoing_frames::give_back(size_t bytes) {
    held_ -= bytes;
    all_.fetch_sub(bytes);
}

outgoing_frames::result outgoing_frames::send(int fd, std::string_view data, bool urgent, std::string_view tag) {
    if (data.size() > pelk::ipc_frame_limit) return result::failed;
    const auto length = static_cast<uint32_t>(data.size());
    char head[4];
    std::memcpy(head, &length, sizeof head);
    const size_t whole = sizeof head + data.size() + tag.size();
    // Charged before a byte goes out, so a refused frame leaves the stream whole.
    if (!charge(cost(whole), urgent)) return result::refused;
    size_t written = 0;
    // A direct write only when nothing is queued, so frames never overtake each other.
    if (frames_.empty()) {
        iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(data.data()), data.size()}};
        // Empty data sends only the header.
        const ssize_t n = send_now(fd, iov, data.empty() ? 1 : 2);
        if (n < 0) {
            give_back(cost(whole));
            return result::failed;
        }
        written = static_cast<size_t>(n);
        // For example a 100-byte frame of 104 bytes with n = 30 is queued whole and first_written_
        // becomes 30, so flush skips those 30 bytes.
        if (written == sizeof head + data.size()) {
            give_back(cost(whole));
            return result::sent;
        }
    }
    frame f;
    f.bytes.reserve(sizeof head + data.size());
    f.bytes.append(head, sizeof head).append(data);
    f.tag = tag;
    // With frames already queued, nothing was written and the front frame's progress is kept.
    if (frames_.empty()) first_written_ = written;
    frames_.push_back(std::move(f));
    return result::sent;
}

bool outgoing_frames::withdraw(std::string_view tag) {
    // An empty tag never matches, so untagged frames cannot be withdrawn.
    if (tag.empty()) return false;
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->tag != tag) continue;
        // Only the first frame with the tag is looked at; a front frame that has partly gone out
        // stays, since removing it would break the stream.
        if (it == frames_.begin() && first_written_ > 0) return false;
        give_back(cost(it->bytes.size() + it->tag.size()));
        frames_.erase(it);
        return true;
    }
    return false;
}

ssize_t outgoing_frames::flush(int fd) {
    ssize_t total = 0;
    while (!frames_.empty()) {
        // Several small frames in one call.
        iovec iov[64];
        size_t count = 0;
        for (auto it = frames_.begin(); it != frames_.end() && count < std::size(iov); ++it, ++count) {
            const size_t skip = count == 0 ? first_written_ : 0;
            iov[count] = {it->bytes.data() + skip, it->bytes.size() - skip};
        }
        const ssize_t n = send_now(fd, iov, count);
        if (n < 0) return -1;
        // 0 means the socket takes nothing more; the rest stays queued. A failure returns -1 and
        // drops the count of bytes written so far.
        if (n == 0) break;
        total += n;
        auto done = static_cast<size_t>(n);
        // Spreads n over the frames: with 74 bytes left in the front frame, 50 in the next and n =
        // 100, the front frame is removed and the next gets first_written_ 26.
        while (done > 0) {
            const size_t rest = frames_.front().bytes.size() - first_written_;
            if (done < rest) {
                first_written_ += done;
                break;
            }
            done -= rest;
            give_back(cost(frames_.front().bytes.size() + frames_.front().tag.size()));
            frames_.pop_front();
            first_written_ = 0;
        }
    }
    return total;
}

// Returns every charge and resets the progress, dropping even a frame that has partly gone out.
void outgoing_frames::clear() {
    while (!frames_.empty()) {
        give_back(cost(frames_.front().bytes.size() + frames_.front().tag.size()));
        frames_.pop_front();
    }
    first_written_ = 0;
}

} // namespace daemon_impl
