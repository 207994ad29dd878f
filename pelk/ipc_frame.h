#pragma once
// The IPC frame: a 32-bit length in host byte order, then that many bytes
// (at most 1,048,576). Identical in both directions.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

class netbuf;

namespace pelk {

constexpr uint32_t ipc_frame_limit = 1048576;

// Reads up to size bytes; 0 at end of stream, negative on error, or
// ipc_read_quiet (nothing read) when the peer has been quiet for
// ipc_frame_quiet_ms while a kept buffer has room to give back: the reader
// gives it back and reads on.
using ipc_read_fn = ssize_t (*)(void* context, void* buffer, size_t size);
inline constexpr ssize_t ipc_read_quiet = -2;
// How long a peer is quiet before its connection's buffer gives back the
// room its frames took: long enough that a peer pacing its frames, or
// building each before it writes it, keeps it.
inline constexpr int ipc_frame_quiet_ms = 1000;

// One connection's frame bytes, kept from frame to frame: a stream of frames
// costs no allocation each. It grows as a frame's bytes come, without
// zero-filling, to at most one and a half times what came (or 16 KiB). What
// large frames took stays while frames keep coming. It goes back when the
// reader says the peer is quiet (ipc_read_quiet), down to kept_quiet and to
// what the bytes of the frame being read take; when a second's frames all
// used a quarter of it or less, down to kept and to what they need; and on
// trim(). One thread at a time.
class ipc_frame_buffer {
public:
    // Kept by trim() and while frames come: what small frames need.
    static constexpr size_t kept = 64 * 1024;
    // Kept while the peer is quiet: the room of a first piece.
    static constexpr size_t kept_quiet = 16 * 1024;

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
    // Holds room above kept_quiet and above what the bytes of the frame
    // being read take: a reader whose peer is quiet should say so.
    bool spare() const { return capacity() > std::max(kept_quiet, filling_ + filling_ / 2); }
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
    // Gives back the room above room bytes; a lent block, whose bytes are
    // no frame's being read, goes whole.
    void shed(size_t room);
    // A whole frame of length bytes came: the room goes down to what a
    // second's frames need when they all used a quarter of it or less.
    void fit_recent(size_t length);

    block* block_ = nullptr;
    size_t size_ = 0;
    size_t filling_ = 0;  // bytes of the frame being read
    size_t recent_peak_ = 0;  // the largest frame since recent_since_ms_
    int64_t recent_since_ms_ = -1;
};

// False on end of stream or error before the frame is complete, and for a
// length above the limit (checked before anything is allocated).
bool read_ipc_frame(ipc_read_fn read, void* context, ipc_frame_buffer& out);
// As above straight into a string of the frame's exact size, grown as the
// bytes come.
bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out);
// On a descriptor; interrupted reads resume, a receive time-out fails.
bool read_ipc_frame(int fd, std::string& out);
// False for data above the limit (nothing written) or a failed write;
// send_flags as for write_pieces.
bool write_ipc_frame(int fd, std::string_view data, int send_flags = 0);

} // namespace pelk
