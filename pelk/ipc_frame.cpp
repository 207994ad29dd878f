#include "pelk/ipc_frame.h"

#include "pelk/gather_write.h"
#include "pelk/netbuf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace pelk {

namespace {

constexpr size_t first_piece = 16 * 1024;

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

} // namespace

ipc_frame_buffer::~ipc_frame_buffer() {
    if (block_) release(block_);
}

void ipc_frame_buffer::release(void* b) {
    auto* gone = static_cast<block*>(b);
    if (gone->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::free(gone->data);
    delete gone;
}

bool ipc_frame_buffer::reserve(size_t size, size_t keep) {
    if (block_ && block_->holders.load(std::memory_order_acquire) != 1) {
        // Lent bytes stay as they are for whoever still reads them.
        block* fresh = new block;
        fresh->data = static_cast<char*>(std::malloc(size));
        if (!fresh->data) {
            delete fresh;
            return false;
        }
        fresh->capacity = size;
        if (keep) std::memcpy(fresh->data, block_->data, keep);
        release(std::exchange(block_, fresh));
        return true;
    }
    if (!block_) block_ = new block;
    if (block_->capacity >= size) return true;
    // No zero-filling; a large block may move without a copy.
    char* grown = static_cast<char*>(std::realloc(block_->data, size));
    if (!grown) return false;
    block_->data = grown;
    block_->capacity = size;
    return true;
}

void ipc_frame_buffer::trim() {
    size_ = 0;
    if (!block_) return;
    if (block_->holders.load(std::memory_order_acquire) != 1) {
        release(std::exchange(block_, nullptr));
        return;
    }
    if (block_->capacity <= kept) return;
    if (char* smaller = static_cast<char*>(std::realloc(block_->data, kept))) {
        block_->data = smaller;
        block_->capacity = kept;
    }
}

void ipc_frame_buffer::lend(netbuf& out) {
    out.clear();
    if (size_ == 0) return;
    block_->holders.fetch_add(1, std::memory_order_relaxed);
    netbuf_bound_api().body_add_external(out.handle(), block_->data, static_cast<int32_t>(size_), 1, 0, &release,
                                    block_, 0);
}

bool read_ipc_frame(ipc_read_fn read, void* context, ipc_frame_buffer& out) {
    out.size_ = 0;
    char head[4];
    if (!read_exact(read, context, head, sizeof head)) return false;
    uint32_t length;
    std::memcpy(&length, head, sizeof length);
    if (length > ipc_frame_limit) return false;
    // Room comes as the bytes do, so a peer that announces a large frame and
    // sends little costs little; what an earlier frame left is used first.
    size_t done = 0;
    while (done < length) {
        // Lent bytes are not written over: a shared block counts as none.
        const bool sole = out.block_ && out.block_->holders.load(std::memory_order_acquire) == 1;
        if ((!sole || out.block_->capacity <= done) &&
            !out.reserve(std::min<size_t>(length, std::max(first_piece, done + done / 2)), done))
            return false;
        const size_t piece = std::min<size_t>(length, out.block_->capacity) - done;
        if (!read_exact(read, context, out.block_->data + done, piece)) return false;
        done += piece;
    }
    out.size_ = length;
    return true;
}

bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out) {
    // One buffer a thread, so a large frame costs one string of its size as
    // it did before growth: memory that comes back from the system on each
    // frame costs far more than the copy. What a large frame took stays
    // until the thread's next frame, or goes then when that one is small.
    thread_local ipc_frame_buffer buffer;
    const bool whole = read_ipc_frame(read, context, buffer);
    if (whole) out.assign(buffer.view());
    if (buffer.size() <= ipc_frame_buffer::kept) buffer.trim();
    return whole;
}

bool read_ipc_frame(int fd, std::string& out) { return read_ipc_frame(&read_fd, &fd, out); }

bool write_ipc_frame(int fd, std::string_view data, int send_flags) {
    if (data.size() > ipc_frame_limit) return false;
    const auto length = static_cast<uint32_t>(data.size());
    char head[4];
    std::memcpy(head, &length, sizeof head);
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(data.data()), data.size()}};
    // Length and data in one call where possible: a split write wakes the peer twice.
    return write_pieces(fd, iov, data.empty() ? 1 : 2, true, send_flags);
}

} // namespace pelk
