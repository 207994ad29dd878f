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
    // Before a read: true to read fd (it may be readable), false to end the
    // frame; waits until fd is readable or the deadline (a tick in ms, -1
    // for none) has passed, or, before a first try (idle false), may let the
    // read be tried at once.
    using wait_fn = bool (*)(void* context, int64_t deadline_ms, bool idle);

    // Reads fd, which it does not own; the only reader of it. With wait,
    // each read waits through it.
    explicit frame_reader(int fd, wait_fn wait = nullptr, void* context = nullptr)
        : fd_(fd), wait_(wait), wait_context_(context) {}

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
    // Before the next frame's first read waits: the room a large frame took
    // goes back while the peer is quiet, and stays for a stream of them.
    void trim_if_quiet(bool waits);
    static ssize_t read_ahead(void* self, void* buffer, size_t size);
    ssize_t read_fd(void* buffer, size_t size);

    static constexpr size_t capacity = 16 * 1024;

    const int fd_;
    const wait_fn wait_;
    void* const wait_context_;
    int64_t deadline_ms_ = -1;  // -1: none
    std::vector<char> buffer_;  // bytes read, not yet taken: [begin_, end_)
    size_t begin_ = 0;
    size_t end_ = 0;
    pelk::ipc_frame_buffer frame_;
    bool frame_started_ = false;  // a byte of the frame being read has come
};

} // namespace daemon_impl
