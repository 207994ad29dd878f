#include "plugins/file_transfer/src/parallel_deflate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>
#include <zlib.h>

namespace ft {

namespace {

constexpr size_t window = 32 * 1024;

// What zlib writes first for a stream with a 32 KiB window: the method and
// window, then the level's class with the check bits.
std::string zlib_header(int level) {
    const int cmf = 0x78;
    const int level_class = level == Z_DEFAULT_COMPRESSION || level == 6 ? 2 : level < 2 ? 0 : level < 6 ? 1 : 3;
    int flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return {static_cast<char>(cmf), static_cast<char>(flg)};
}

// One raw deflate stream, reset for each segment: its state is a few hundred
// KiB, too much to allocate per packet.
class segment_deflater {
public:
    segment_deflater() = default;
    segment_deflater(const segment_deflater&) = delete;
    segment_deflater& operator=(const segment_deflater&) = delete;
    ~segment_deflater() {
        if (ready_) deflateEnd(&z_);
    }

    // The segment's deflate output ending on a sync-flush point; false on an
    // error.
    bool compress(int level, const std::string& dictionary, const netbuf& raw, std::string& out) {
        if (ready_ && level != level_) {
            deflateEnd(&z_);
            ready_ = false;
        }
        if (!ready_) {
            z_ = z_stream{};
            if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            ready_ = true;
            level_ = level;
        } else if (deflateReset(&z_) != Z_OK) {
            return false;
        }
        if (!dictionary.empty() &&
            deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK)
            return false;
        // Room for the worst case, and for the flush's empty block.
        out.resize(deflateBound(&z_, static_cast<uLong>(raw.size())) + 16);
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        for (netbuf::chunk_iterator it(raw); it.valid(); it.next()) {
            const char* data = nullptr;
            int32_t length = 0;
            it.get(data, length);
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            z_.avail_in = static_cast<uInt>(length);
            if (deflate(&z_, Z_NO_FLUSH) != Z_OK || z_.avail_in != 0) return false;
        }
        if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_out == 0) return false;
        out.resize(out.size() - z_.avail_out);
        return true;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    int level_ = 0;
};

} // namespace

// The streams of one compressor, kept for its next segments; whichever
// thread compresses takes one. Shared with the jobs, which may outlive the
// compressor.
struct parallel_deflate::deflaters {
    std::mutex mutex;
    std::vector<std::unique_ptr<segment_deflater>> idle;

    std::unique_ptr<segment_deflater> get() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return std::make_unique<segment_deflater>();
        auto d = std::move(idle.back());
        idle.pop_back();
        return d;
    }
    void put(std::unique_ptr<segment_deflater> d) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(d));
    }
};

struct parallel_deflate::job {
    std::shared_ptr<deflaters> streams;
    netbuf raw;
    std::string dictionary;
    int level = -1;
    int64_t tag = 0;
    std::atomic<int> state{0};  // 0 queued, 1 running, 2 done
    std::mutex mutex;
    std::condition_variable done;
    std::string output;
    bool ok = false;

    // Whoever moves the job from queued to running compresses it.
    bool claim() {
        int queued = 0;
        return state.compare_exchange_strong(queued, 1);
    }
    void run() {
        if (raw.size() == 0) {
            ok = true;
        } else {
            auto deflater = streams->get();
            ok = deflater->compress(level, dictionary, raw, output);
            streams->put(std::move(deflater));
        }
        std::lock_guard lock(mutex);
        state = 2;
        done.notify_all();
    }

    static void run_posted(void* p) {
        auto& j = **static_cast<std::shared_ptr<job>*>(p);
        if (j.claim()) j.run();
    }
    static void release(void* p) { delete static_cast<std::shared_ptr<job>*>(p); }
};

parallel_deflate::parallel_deflate(pelk::scheduler pool, int level)
    : pool_(pool), level_(level), streams_(std::make_shared<deflaters>()) {}

parallel_deflate::~parallel_deflate() { drop_pending(); }

void parallel_deflate::remember(std::string& tail, const netbuf& raw) {
    const size_t size = static_cast<size_t>(raw.size());
    if (size >= window) tail.clear();
    size_t skip = size > window ? size - window : 0;
    for (netbuf::chunk_iterator it(raw); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t length = 0;
        it.get(data, length);
        const size_t n = static_cast<size_t>(length);
        if (skip >= n) {
            skip -= n;
            continue;
        }
        tail.append(data + skip, n - skip);
        skip = 0;
    }
    if (tail.size() > window) tail.erase(0, tail.size() - window);
}

void parallel_deflate::submit(netbuf raw, int64_t tag) {
    auto j = std::make_shared<job>();
    j->streams = streams_;
    j->dictionary = submitted_tail_;
    j->level = level_;
    j->tag = tag;
    remember(submitted_tail_, raw);
    j->raw = std::move(raw);
    // A segment with none before it is compressed by take(): nothing could
    // run beside it, and a pool thread would only add its wake-up.
    const bool alone = jobs_.empty();
    jobs_.push_back(j);
    if (j->raw.size() == 0 || alone) return;
    try {
        pool_.post({&job::run_posted, &job::release, new std::shared_ptr<job>(j)});
    } catch (...) {
        // Not taken: take() compresses it.
    }
}

parallel_deflate::segment parallel_deflate::take() {
    std::shared_ptr<job> j = std::move(jobs_.front());
    jobs_.pop_front();
    if (j->claim()) {
        j->run();
    } else {
        std::unique_lock lock(j->mutex);
        j->done.wait(lock, [&] { return j->state == 2; });
    }
    segment s;
    s.tag = j->tag;
    s.ok = j->ok;
    if (j->ok && j->raw.size() > 0) {
        if (!header_sent_) {
            s.compressed.append_string(zlib_header(level_));
            header_sent_ = true;
        }
        s.compressed.append_string_move(j->output, false);
    }
    remember(taken_tail_, j->raw);
    s.raw = std::move(j->raw);
    return s;
}

void parallel_deflate::drop_pending() {
    // A job still running finishes on its own; its result is not used.
    jobs_.clear();
    submitted_tail_ = taken_tail_;
}

} // namespace ft
