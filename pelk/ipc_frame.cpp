#include "pelk/ipc_frame.h"

#include "pelk/clock.h"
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
// How long frames are looked at before the room they left unused goes back.
constexpr int64_t recent_ms = 1000;

// One read of up to size bytes: what came (at least one byte), -1 at the
// stream's end or an error, or ipc_read_quiet.
ssize_t read_some(ipc_read_fn read, void* context, char* buffer, size_t size) {
    const ssize_t n = read(context, buffer, size);
    if (n == ipc_read_quiet) return n;
    return n < 1 ? -1 : std::min(n, static_cast<ssize_t>(size));
}

// The length of the next frame; false on a short stream or above the limit.
template <typename Quiet>
bool read_length(ipc_read_fn read, void* context, uint32_t& length, Quiet&& on_quiet) {
    char head[4];
    for (size_t done = 0; done < sizeof head;) {
        const ssize_t n = read_some(read, context, head + done, sizeof head - done);
        if (n == ipc_read_quiet)
            on_quiet();
        else if (n < 0)
            return false;
        else
            done += static_cast<size_t>(n);
    }
    std::memcpy(&length, head, sizeof length);
    return length <= ipc_frame_limit;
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
    filling_ = 0;
    shed(kept);
}

void ipc_frame_buffer::shed(size_t room) {
    if (!block_) return;
    if (block_->holders.load(std::memory_order_acquire) != 1) {
        // Whoever holds it frees it.
        release(std::exchange(block_, nullptr));
        return;
    }
    if (block_->capacity <= room) return;
    if (char* smaller = static_cast<char*>(std::realloc(block_->data, room))) {
        block_->data = smaller;
        block_->capacity = room;
    }
}

void ipc_frame_buffer::fit_recent(size_t length) {
    const int64_t now = tick_ms();
    recent_peak_ = std::max(recent_peak_, length);
    if (recent_since_ms_ < 0) recent_since_ms_ = now;
    if (now - recent_since_ms_ < recent_ms) return;
    if (recent_peak_ <= capacity() / 4) shed(std::max(kept, recent_peak_ + recent_peak_ / 2));
    recent_since_ms_ = now;
    recent_peak_ = 0;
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
    out.filling_ = 0;
    // A quiet peer keeps no more room than the bytes that came take, as
    // they grow it.
    uint32_t length;
    if (!read_length(read, context, length, [&] { out.shed(ipc_frame_buffer::kept_quiet); })) return false;
    // Room comes as the bytes do, so a peer that announces a large frame and
    // sends little costs little; what an earlier frame left is used first.
    while (out.filling_ < length) {
        const size_t done = out.filling_;
        // Lent bytes are not written over: a shared block counts as none.
        const bool sole = out.block_ && out.block_->holders.load(std::memory_order_acquire) == 1;
        if ((!sole || out.block_->capacity <= done) &&
            !out.reserve(std::min<size_t>(length, std::max(first_piece, done + done / 2)), done))
            return false;
        const size_t room = std::min<size_t>(length, out.block_->capacity);
        const ssize_t n = read_some(read, context, out.block_->data + done, room - done);
        if (n == ipc_read_quiet)
            // The room may move: it is looked up again.
            out.shed(std::max(ipc_frame_buffer::kept_quiet, std::min<size_t>(length, done + done / 2)));
        else if (n < 0)
            return false;
        else
            out.filling_ += static_cast<size_t>(n);
    }
    out.size_ = length;
    out.filling_ = 0;
    out.fit_recent(length);
    return true;
}

bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out) {
    uint32_t length;
    if (!read_length(read, context, length, [] {})) return false;
    // The string grows as the bytes come, to at most twice what came.
    out.clear();
    size_t done = 0;
    while (done < length) {
        if (out.size() == done) out.resize(std::min<size_t>(length, std::max(first_piece, 2 * done)));
        const ssize_t n = read_some(read, context, out.data() + done, out.size() - done);
        if (n == ipc_read_quiet) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
