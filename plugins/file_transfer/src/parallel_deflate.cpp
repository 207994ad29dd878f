#include "plugins/file_transfer/src/parallel_deflate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
#include <zlib.h>

namespace ft {

namespace {

constexpr size_t window = 32 * 1024;
// A trial deflates this much of a segment's start.
constexpr int32_t trial_sample = 4096;
// Plain segments between trials grow to this many while data stays
// incompressible.
constexpr int max_trial_wait = 15;
// Idle streams kept for the next segments; more are freed when they go idle.
constexpr size_t max_idle_streams = 2;

// What zlib writes first for a stream with a 32 KiB window: the method and
// window, then the level's class with the check bits.
std::string zlib_header(int level) {
    const int cmf = 0x78;
    const int level_class = level == Z_DEFAULT_COMPRESSION || level == 6 ? 2 : level < 2 ? 0 : level < 6 ? 1 : 3;
    int flg = level_class << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return {static_cast<char>(cmf), static_cast<char>(flg)};
}

// Appends the last window bytes of raw to tail, keeping at most window.
void remember(std::string& tail, const netbuf& raw) {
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

// Bits per byte of the bytes' distribution: near 8 for data no coder can
// shrink, far below for text.
double byte_entropy(const unsigned char* data, size_t n) {
    if (n == 0) return 0;
    uint32_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[data[i]];
    double sum = 0;
    for (uint32_t c : counts)
        if (c > 1) sum += c * std::log2(static_cast<double>(c));
    return std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
}

// One raw deflate stream, reset for each segment: its state is a few hundred
// KiB, too much to allocate per packet.
class segment_deflater {
public:
    explicit segment_deflater(int window_bits = 15, int mem_level = 8)
        : window_bits_(window_bits), mem_level_(mem_level) {}
    segment_deflater(const segment_deflater&) = delete;
    segment_deflater& operator=(const segment_deflater&) = delete;
    ~segment_deflater() {
        if (ready_) deflateEnd(&z_);
    }

    // The segment's deflate output ending on a sync-flush point; false on an
    // error. An empty dictionary primes nothing.
    bool compress(int level, const std::string& dictionary, const netbuf& raw, std::string& out) {
        if (ready_ && level != level_) {
            deflateEnd(&z_);
            ready_ = false;
        }
        if (!ready_) {
            z_ = z_stream{};
            if (deflateInit2(&z_, level, Z_DEFLATED, -window_bits_, mem_level_, Z_DEFAULT_STRATEGY) != Z_OK)
                return false;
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
    const int window_bits_;
    const int mem_level_;
    bool ready_ = false;
    int level_ = 0;
};

} // namespace

// The streams of one compressor, kept for its next segments; whichever
// thread compresses takes one. Shared with the jobs, which may outlive the
// compressor.
struct parallel_deflate::deflaters {
    std::mutex mutex;
    std::vector<std::unique_ptr<segment_deflater>> idle;    // guarded by mutex
    std::vector<std::unique_ptr<segment_deflater>> trials;  // guarded by mutex; the trials' small ones

    std::unique_ptr<segment_deflater> get(bool trial) {
        std::lock_guard lock(mutex);
        auto& list = trial ? trials : idle;
        if (list.empty()) return trial ? std::make_unique<segment_deflater>(12, 5) : std::make_unique<segment_deflater>();
        auto d = std::move(list.back());
        list.pop_back();
        return d;
    }
    void put(std::unique_ptr<segment_deflater> d, bool trial) {
        std::lock_guard lock(mutex);
        auto& list = trial ? trials : idle;
        if (list.size() < max_idle_streams) list.push_back(std::move(d));
    }
};

struct parallel_deflate::job {
    std::shared_ptr<deflaters> streams;
    netbuf raw;
    std::string dictionary;
    int level = -1;
    int64_t tag = 0;
    bool in_stream = false;  // compressed into the stream
    bool undecided = false;  // looks random: a trial on a sample decides first
    bool probe = false;      // tried while the data was incompressible
    std::atomic<int> state{0};  // 0 queued, 1 running, 2 done
    std::mutex mutex;
    std::condition_variable done;
    std::string output;
    bool ok = false;
    bool shrinks = true;  // undecided: the trial found something to gain

    // Whoever moves the job from queued to running compresses it.
    bool claim() {
        int queued = 0;
        return state.compare_exchange_strong(queued, 1);
    }
    void run() {
        ok = true;
        if (undecided) shrinks = trial();
        if ((in_stream || undecided) && shrinks) {
            auto deflater = streams->get(false);
            ok = deflater->compress(level, dictionary, raw, output);
            streams->put(std::move(deflater), false);
        }
        std::lock_guard lock(mutex);
        state = 2;
        done.notify_all();
    }
    // The fastest level on the segment's start: it finds repeats as the
    // default one does, at a fraction of the cost.
    bool trial() {
        const netbuf sample(raw, 0, trial_sample);
        const size_t n = static_cast<size_t>(sample.size());
        auto deflater = streams->get(true);
        std::string out;
        const bool done_ok = deflater->compress(1, {}, sample, out);
        streams->put(std::move(deflater), true);
        // A failed trial leaves it to the segment's own deflate.
        return !done_ok || out.size() + n / 16 <= n;
    }

    static void run_posted(void* p) {
        auto& j = **static_cast<std::shared_ptr<job>*>(p);
        if (j.claim()) j.run();
    }
    static void release(void* p) { delete static_cast<std::shared_ptr<job>*>(p); }
};

parallel_deflate::parallel_deflate(pelk::scheduler pool, int level) : pool_(pool), level_(level) {}

parallel_deflate::~parallel_deflate() { drop_pending(); }

bool parallel_deflate::looks_random(const netbuf& raw) {
    // The sample in one piece.
    unsigned char sample[trial_sample];
    size_t n = 0;
    for (netbuf::chunk_iterator it(raw); it.valid() && n < sizeof sample; it.next()) {
        const char* data = nullptr;
        int32_t length = 0;
        it.get(data, length);
        const size_t take = std::min(sizeof sample - n, static_cast<size_t>(length));
        std::memcpy(sample + n, data, take);
        n += take;
    }
    // Bytes far from evenly spread always shrink; only what looks random
    // needs deflate's own word on repeats.
    return byte_entropy(sample, n) >= 7.0;
}

void parallel_deflate::submit(netbuf raw, int64_t tag, bool fresh, bool compress) {
    auto j = std::make_shared<job>();
    j->tag = tag;
    if (!compress) {
        j->raw = std::move(raw);
        jobs_.push_back(std::move(j));
        return;
    }
    if (!streams_) streams_ = std::make_shared<deflaters>();
    j->streams = streams_;
    j->level = level_;
    const int32_t size = raw.size();
    if (size > 0 && plain_mode_) {
        // Incompressible lately: plain without a look, but for one try at a
        // time now and then, and at the start of other data.
        if (fresh) trial_wait_ = 0;
        if (trial_wait_ > 0) {
            --trial_wait_;
        } else if (!probe_pending_) {
            j->undecided = j->probe = probe_pending_ = true;
        }
    } else if (size > 0) {
        if (looks_random(raw)) j->undecided = true;
        else j->in_stream = true;
    }
    // A segment is primed only with data whose place in the receiver's window
    // is known: none while an undecided segment is queued before it.
    if (j->in_stream || j->undecided) {
        if (size >= small_segment && tail_known_) j->dictionary = submitted_tail_;
        if (j->undecided) tail_known_ = false;
        else if (tail_known_) remember(submitted_tail_, raw);
    }
    j->raw = std::move(raw);
    // A segment with none before it is compressed by take(): nothing could
    // run beside it, and a pool thread would only add its wake-up.
    const bool alone = jobs_.empty();
    jobs_.push_back(j);
    if (!(j->in_stream || j->undecided) || alone) return;
    try {
        pool_.post({&job::run_posted, &job::release, new std::shared_ptr<job>(j)});
    } catch (...) {
        // Not taken: take() compresses it.
    }
}

void parallel_deflate::recount_tail() {
    submitted_tail_ = sent_tail_;
    tail_known_ = true;
    for (const auto& q : jobs_) {
        if (q->undecided) {
            tail_known_ = false;
            return;
        }
        if (q->in_stream) remember(submitted_tail_, q->raw);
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
    s.raw = std::move(j->raw);
    const size_t raw_size = static_cast<size_t>(s.raw.size());
    if (!j->in_stream && !j->undecided) {
        s.plain = raw_size > 0;
        return s;
    }
    if (!j->ok) return s;
    const size_t out_size = j->output.size() + (header_sent_ ? 0 : 2);
    // Shrinking by less than this is not worth deflate's time on what follows.
    const bool worth_it = j->shrinks && out_size + raw_size / 64 < raw_size;
    if (j->probe) probe_pending_ = false;
    if (worth_it) {
        plain_mode_ = false;
        failed_trials_ = 0;
    } else if (j->probe || !plain_mode_) {
        // Tried again at the next segment, and more rarely while the data
        // stays so.
        plain_mode_ = true;
        failed_trials_ = j->probe ? std::min(failed_trials_ + 1, 16) : 1;
        trial_wait_ = std::min((1 << (failed_trials_ - 1)) - 1, max_trial_wait);
    }
    // Not shrunk at all: plain, unless a queued segment was primed with it.
    const bool primed_later =
        std::any_of(jobs_.begin(), jobs_.end(), [](const auto& q) { return !q->dictionary.empty(); });
    if ((!j->shrinks || out_size >= raw_size) && !primed_later) {
        s.plain = true;
        if (j->in_stream || !tail_known_) recount_tail();
        return s;
    }
    if (!header_sent_) {
        s.compressed.append_string(zlib_header(level_));
        header_sent_ = true;
    }
    s.compressed.append_string_move(j->output, false);
    remember(sent_tail_, s.raw);
    if (j->undecided) recount_tail();
    return s;
}

void parallel_deflate::drop_pending() {
    // A job still running finishes on its own; its result is not used.
    jobs_.clear();
    probe_pending_ = false;
    submitted_tail_ = sent_tail_;
    tail_known_ = true;
}

void parallel_deflate::release() {
    jobs_.clear();
    probe_pending_ = false;
    // Jobs still running hold the streams until they end.
    streams_.reset();
    std::string().swap(submitted_tail_);
    std::string().swap(sent_tail_);
    tail_known_ = true;
}

} // namespace ft
