#pragma once
// Frames of one connection, read ahead: a read takes whatever has come, up
// to 16 KiB, so a peer's stream of small frames costs one read for many
// rather than two for each.

#include "pelk/ipc_frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

class frame_reader {
public:
    // Before a read: true to read fd (it may be readable), false once the
    // deadline (a tick in ms, -1 for none) has passed or the wait failed;
    // waits until fd is readable or the deadline, or, before a first try
    // (idle false) and before the deadline, may let the read be tried at once.
    using wait_fn = bool (*)(void* context, int64_t deadline_ms, bool idle);

    // Reads fd, which it does not own; the only reader of it. With wait,
    // each read waits through it. The room large frames took goes back once
    // the peer has sent nothing for quiet_ms, the waiting reader on its own.
    explicit frame_reader(int fd, wait_fn wait = nullptr, void* context = nullptr,
                          int quiet_ms = pelk::ipc_frame_quiet_ms)
        : fd_(fd), wait_(wait), wait_context_(context), quiet_ms_(quiet_ms) {}

    // As pelk::read_ipc_frame on the descriptor. Into a netbuf, the frame's
    // bytes are lent from the reader's own buffer rather than copied.
    bool next(netbuf& out);
    bool next(std::string& out);
    // As read_frame_until: the frame must be whole by the deadline (a tick in ms).
    bool next_until(int64_t deadline_ms, netbuf& out);
    bool next_until(int64_t deadline_ms, std::string& out);

    // What the frame buffer holds now.
    size_t held() const { return frame_.capacity(); }

private:
    bool read_frame(int64_t deadline_ms);
    static ssize_t read_ahead(void* self, void* buffer, size_t size);
    // As read(2), or pelk::ipc_read_quiet once the peer has been quiet for
    // quiet_ms_ while the frame buffer holds room to give back.
    ssize_t read_fd(void* buffer, size_t size);
    ssize_t read_fd_waiting(void* buffer, size_t size);

    static constexpr size_t capacity = 16 * 1024;

    const int fd_;
    const wait_fn wait_;
    void* const wait_context_;
    const int quiet_ms_;
    int64_t deadline_ms_ = -1;  // -1: none
    std::vector<char> buffer_;  // bytes read, not yet taken: [begin_, end_)
    size_t begin_ = 0;
    size_t end_ = 0;
    pelk::ipc_frame_buffer frame_;
};

} // namespace daemon_impl
