#pragma once
// Frames to a peer that reads slower than they come: whole frames in order,
// written as the socket takes them and never waited for, and bounded in the
// bytes they hold.

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace daemon_impl {

class outgoing_frames {
public:
    // What one frame costs beside its bytes while it waits (its tag, when
    // short, among it).
    static constexpr size_t frame_overhead = 96;

    // limit: what this queue may hold; all: what every queue sharing it
    // holds (the queues of one user's agents), at most all_limit.
    outgoing_frames(size_t limit, std::atomic<size_t>& all, size_t all_limit)
        : limit_(limit), all_(all), all_limit_(all_limit) {}
    outgoing_frames(const outgoing_frames&) = delete;
    outgoing_frames& operator=(const outgoing_frames&) = delete;
    ~outgoing_frames() { clear(); }

    enum class result {
        sent,     // written whole, or its rest waits its turn
        refused,  // past the bound: nothing of it written
        failed,   // the socket failed; part of it may be written
    };
    // data as one frame (length, then the bytes) on fd, behind what waits.
    // A frame above pelk::ipc_frame_limit fails. urgent frames (small
    // controls) may pass the bound. A frame that waits keeps its tag.
    result send(int fd, std::string_view data, bool urgent = false, std::string_view tag = {});
    // Drops the first waiting frame tagged tag when none of it has gone
    // out yet; false when there is none such.
    bool withdraw(std::string_view tag);
    // Writes what the socket takes now: the bytes written, -1 when it failed.
    ssize_t flush(int fd);
    bool empty() const { return frames_.empty(); }
    // What the waiting frames cost now.
    size_t held() const { return held_; }
    // Drops every waiting frame (the one written in part too).
    void clear();

private:
    static size_t cost(size_t frame_bytes) { return frame_bytes + frame_overhead; }
    bool charge(size_t bytes, bool urgent);
    void give_back(size_t bytes);

    const size_t limit_;
    std::atomic<size_t>& all_;
    const size_t all_limit_;
    struct frame {
        std::string bytes;  // length first
        std::string tag;
    };
    std::deque<frame> frames_;        // whole frames
    size_t first_written_ = 0;        // of frames_.front()
    size_t held_ = 0;
};

} // namespace daemon_impl
