#pragma once
// The sender's compression stream, compressed a segment per packet on several
// pool threads at once. Each segment is raw deflate ending at a sync-flush
// point, primed (unless it is small) with the 32 KiB of compressed segments'
// data that came before it; the first compressed segment starts with the
// zlib header. Joined in order, the compressed segments are one zlib stream
// that never finishes, which the receiver inflates packet by packet with its
// one inflater, as it would a stream compressed on one thread.
//
// A segment that deflate does not shrink goes plain, outside the stream: the
// receiver's inflater never sees it, so no later segment refers to it. Once
// data stops shrinking, segments are sent plain without compressing them,
// and a trial on a sample of a segment now and then tells when it shrinks
// again.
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
        netbuf compressed;   // empty for plain or empty raw data
        bool ok = true;      // false: deflate failed, compressed is empty
        bool plain = false;  // sent as it is, outside the stream
        int64_t tag = 0;
    };

    // Segments below this are compressed on their own, without the data
    // before them: priming a stream with 32 KiB costs more than they gain.
    static constexpr int32_t small_segment = 16 * 1024;

    // pool: where segments are compressed; level: zlib's.
    explicit parallel_deflate(pelk::scheduler pool, int level = -1);
    parallel_deflate(const parallel_deflate&) = delete;
    parallel_deflate& operator=(const parallel_deflate&) = delete;
    ~parallel_deflate();

    // Queues the next data of the stream; tag comes back with its segment.
    // fresh: other data begins (a file's start), worth a look even while
    // what came before did not shrink. compress false: the data only waits
    // its turn and comes back plain (a sender without compression reads
    // ahead through the same queue).
    void submit(netbuf raw, int64_t tag = 0, bool fresh = false, bool compress = true);
    size_t pending() const { return jobs_.size(); }
    // The oldest queued segment, compressed or plain; waits for the thread
    // compressing it, or compresses it here when none has started (a busy
    // pool never holds the sender up). Only when pending() > 0.
    segment take();
    // Forgets every queued segment: the stream goes on after the last one
    // taken.
    void drop_pending();
    // Whether the data lately did not shrink, so that the next segments are
    // likely to go plain.
    bool expects_plain() const { return plain_mode_; }
    // Frees the deflate streams and the remembered data; what is queued is
    // dropped. The stream goes on when more is submitted.
    void release();

private:
    struct job;
    struct deflaters;
    // Whether a sample of the segment's bytes is spread as random data is.
    static bool looks_random(const netbuf& raw);
    // submitted_tail_ anew from what was sent and what is queued.
    void recount_tail();

    pelk::scheduler pool_;
    int level_;
    bool header_sent_ = false;
    std::shared_ptr<deflaters> streams_;
    std::deque<std::shared_ptr<job>> jobs_;
    std::string submitted_tail_;  // the last 32 KiB of the compressed segments submitted
    bool tail_known_ = true;      // false while a queued segment's fate is open
    std::string sent_tail_;       // the same of those taken: what the receiver's window holds
    bool plain_mode_ = false;
    int trial_wait_ = 0;    // plain segments before the next trial
    int failed_trials_ = 0;  // in a row
    bool probe_pending_ = false;
};

} // namespace ft
