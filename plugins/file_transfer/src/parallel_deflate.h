#pragma once
// The sender's compression stream, compressed a segment per packet on several
// pool threads at once. Each segment is raw deflate primed with the 32 KiB of
// data that came before it and ends at a sync-flush point; the first one
// taken starts with the zlib header. Joined in order, the segments are one
// zlib stream that never finishes, which the receiver inflates packet by
// packet with its one inflater, as it would a stream compressed on one thread.
//
// A deflate stream at the default level runs at a few tens of MB/s, well
// below a local network; several of them side by side keep a transfer of
// compressible files moving.

#include "pelk/executor.h"
#include "pelk/netbuf.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace ft {

class parallel_deflate {
public:
    struct segment {
        netbuf raw;
        netbuf compressed;  // empty for empty raw data
        bool ok = true;     // false: deflate failed, compressed is empty
        int64_t tag = 0;
    };

    // pool: where segments are compressed; level: zlib's.
    explicit parallel_deflate(pelk::scheduler pool, int level = -1);
    parallel_deflate(const parallel_deflate&) = delete;
    parallel_deflate& operator=(const parallel_deflate&) = delete;
    ~parallel_deflate();

    // Queues the next data of the stream; tag comes back with its segment.
    void submit(netbuf raw, int64_t tag = 0);
    size_t pending() const { return jobs_.size(); }
    // The oldest queued segment, compressed; waits for the thread compressing
    // it, or compresses it here when none has started (a busy pool never
    // holds the sender up). Only when pending() > 0.
    segment take();
    // Forgets every queued segment: the stream goes on after the last one
    // taken.
    void drop_pending();

private:
    struct job;
    struct deflaters;
    void remember(std::string& tail, const netbuf& raw);

    pelk::scheduler pool_;
    int level_;
    bool header_sent_ = false;
    std::shared_ptr<deflaters> streams_;
    std::deque<std::shared_ptr<job>> jobs_;
    std::string submitted_tail_;  // the last 32 KiB submitted
    std::string taken_tail_;      // the last 32 KiB of the segments taken
};

} // namespace ft
