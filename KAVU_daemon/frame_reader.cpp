/*
 * Feeds pelk::read_ipc_frame through read_ahead, which serves its requests from a 16 KiB
 * read-ahead buffer and refills it through read_fd. read_fd either waits through the caller's wait
 * function or polls the descriptor itself. It reports pelk::ipc_read_quiet when the peer stays
 * silent for quiet_ms_ while the frame buffer has spare room. Each next call sets the deadline
 * used by every read of that one frame, -1 for none.
 */
#include "KAVU_daemon/frame_reader.h"

#include "KAVU_daemon/deadline_read.h"
#include "pelk/clock.h"
#include "pelk/netbuf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_impl {

bool frame_reader::read_frame(int64_t deadline_ms) {
    deadline_ms_ = deadline_ms;
    return pelk::read_ipc_frame(&read_ahead, this, frame_);
}

bool frame_reader::next(netbuf& out) {
    out.clear();
    if (!read_frame(-1)) return false;
    frame_.lend(out);
    return true;
}

bool frame_reader::next(std::string& out) {
    if (!read_frame(-1)) return false;
    out.assign(frame_.view());
    return true;
}

bool frame_reader::next_until(int64_t deadline_ms, netbuf& out) {
    out.clear();
    if (!read_frame(deadline_ms)) return false;
    frame_.lend(out);
    return true;
}

bool frame_reader::next_until(int64_t deadline_ms, std::string& out) {
    if (!read_frame(deadline_ms)) return false;
    out.assign(frame_.view());
    return true;
}

ssize_t frame_reader::read_fd_waiting(void* buffer, size_t size) {
    // The quiet time counts from the last bytes, which the last read took.
    const int64_t quiet_at = frame_.spare() ? pelk::tick_ms() + quiet_ms_ : -1;
    // The quiet time is waited for only when it comes before the deadline; with quiet_ms_ 5000 and
    // the deadline 2 s away, the wait runs to the deadline and ends in -1.
    const bool quiet_first = quiet_at >= 0 && (deadline_ms_ < 0 || quiet_at < deadline_ms_);
    // idle is false for the first wait and true once a recv found nothing and the loop came round
    // again.
    for (bool idle = false;; idle = true) {
        if (!wait_(wait_context_, quiet_first ? quiet_at : deadline_ms_, idle)) {
            if (quiet_first && pelk::tick_ms() >= quiet_at) return pelk::ipc_read_quiet;
            return -1;
        }
        const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    }
}

ssize_t frame_reader::read_fd(void* buffer, size_t size) {
    if (wait_) return read_fd_waiting(buffer, size);
    if (frame_.spare()) {
        int timeout = quiet_ms_;
        // With a deadline 300 ms away and quiet_ms_ 5000, timeout is 300; that poll running out is
        // not quiet, so read_some_until then finds no time left and returns -1.
        if (deadline_ms_ >= 0) timeout = static_cast<int>(std::clamp<int64_t>(deadline_ms_ - pelk::tick_ms(), 0, timeout));
        pollfd p{fd_, POLLIN, 0};
        // The deadline's end is left to the read below.
        if (::poll(&p, 1, timeout) == 0 && timeout == quiet_ms_) return pelk::ipc_read_quiet;
    }
    if (deadline_ms_ >= 0) return read_some_until(fd_, deadline_ms_, buffer, size);
    ssize_t n;
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t frame_reader::read_ahead(void* self, void* buffer, size_t size) {
    auto& r = *static_cast<frame_reader*>(self);
    if (r.begin_ == r.end_) {
        // A large frame's body goes straight to its place.
        if (size >= capacity) return r.read_fd(buffer, size);
        if (r.buffer_.empty()) r.buffer_.resize(capacity);
        const ssize_t n = r.read_fd(r.buffer_.data(), capacity);
        if (n <= 0) return n;
        r.begin_ = 0;
        r.end_ = static_cast<size_t>(n);
    }
    // A short buffered remainder is returned as a short read; the frame reader asks again for the
    // rest.
    const size_t n = std::min(size, r.end_ - r.begin_);
    std::memcpy(buffer, r.buffer_.data() + r.begin_, n);
    r.begin_ += n;
    return static_cast<ssize_t>(n);
}

} // namespace daemon_impl
