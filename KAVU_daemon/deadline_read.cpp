/*
 * Reads from a descriptor against one absolute deadline: read_some_until polls and reads once, and
 * read_frame_until hands it to pelk::read_ipc_frame so every read of one frame shares the same
 * deadline.
 */
#include "KAVU_daemon/deadline_read.h"

#include "pelk/clock.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

struct deadline_reader {
    int fd;
    int64_t deadline;
};

ssize_t read_before_deadline(void* context, void* buffer, size_t size) {
    auto* r = static_cast<deadline_reader*>(context);
    return read_some_until(r->fd, r->deadline, buffer, size);
}

} // namespace

ssize_t read_some_until(int fd, int64_t deadline_ms, void* buffer, size_t size) {
    for (;;) {
        const int64_t left = deadline_ms - pelk::tick_ms();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most 60 s so the value fits an int; a timeout or EINTR loops back to
        // recompute the time left, and -1 comes once none is left.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
        if (n < 0 && errno != EINTR) return -1;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

bool read_frame_until(int fd, int64_t deadline_ms, std::string& out) {
    deadline_reader r{fd, deadline_ms};
    return pelk::read_ipc_frame(&read_before_deadline, &r, out);
}

} // namespace daemon_impl
