#pragma once
// The IPC frame: a 32-bit length in host byte order, then that many bytes
// (at most 1,048,576). Identical in both directions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

class netbuf;

namespace pelk {

constexpr uint32_t ipc_frame_limit = 1048576;

// Reads up to size bytes; 0 at end of stream, negative on error.
using ipc_read_fn = ssize_t (*)(void* context, void* buffer, size_t size);

// One connection's frame bytes, kept from frame to frame: a stream of frames
// costs no allocation each. It grows as a frame's bytes come, without
// zero-filling, to at most one and a half times what came (or 16 KiB); what
// a large frame took stays until trim(). One thread at a time.
class ipc_frame_buffer {
public:
    // Kept by trim(): what small frames need, never handed back.
    static constexpr size_t kept = 64 * 1024;

    ipc_frame_buffer() = default;
    ipc_frame_buffer(const ipc_frame_buffer&) = delete;
    ipc_frame_buffer& operator=(const ipc_frame_buffer&) = delete;
    ~ipc_frame_buffer();

    const char* data() const { return block_ ? block_->data : nullptr; }
    size_t size() const { return size_; }
    size_t capacity() const { return block_ ? block_->capacity : 0; }
    std::string_view view() const { return {data() ? data() : "", size_}; }

    // Gives back what is held above kept.
    void trim();
    // out's bytes become the frame's, shared rather than copied; the buffer
    // reads its next frame elsewhere when out (or a copy) still holds them.
    void lend(netbuf& out);

private:
    friend bool read_ipc_frame(ipc_read_fn read, void* context, ipc_frame_buffer& out);

    // The memory, shared with the netbufs it was lent to.
    struct block {
        char* data = nullptr;
        size_t capacity = 0;
        std::atomic<int> holders{1};
    };
    static void release(void* b);
    // Room for at least size bytes, keeping the first keep; false when
    // memory ran out.
    bool reserve(size_t size, size_t keep);

    block* block_ = nullptr;
    size_t size_ = 0;
};

// False on end of stream or error before the frame is complete, and for a
// length above the limit (checked before anything is allocated).
bool read_ipc_frame(ipc_read_fn read, void* context, ipc_frame_buffer& out);
// As above into a string of the frame's exact size, through a buffer of the
// calling thread's: the room of a whole frame above ipc_frame_buffer::kept
// stays with the thread until its next frame.
bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out);
// On a descriptor; interrupted reads resume, a receive time-out fails.
bool read_ipc_frame(int fd, std::string& out);
// False for data above the limit (nothing written) or a failed write;
// send_flags as for write_pieces.
bool write_ipc_frame(int fd, std::string_view data, int send_flags = 0);

} // namespace pelk
