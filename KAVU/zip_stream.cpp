#include "KAVU/zip_stream.h"

#include "KAVU/thread_executor.h"
#include "pelk/exception.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kavu {

namespace {

// The zlib record, whether it was initialised, and the produced bytes not
// yet taken.
struct zstream {
    z_stream z{};
    bool initialised = false;
    netbuf out;

    // Feeds data and runs until zlib leaves room unused. Returns the last
    // result; callers judge it.
    template <typename Step>
    int run(const void* data, int32_t len, int mode, Step step, int64_t limit) {
        z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z.avail_in = static_cast<uInt>(len);
        int rc = Z_OK;
        for (;;) {
            uint32_t room = static_cast<uint32_t>(z.avail_in) * 105u / 100u + 1024u;
            if (room > 0xFFFF || z.avail_in == 0) room = 65536;
            char* p = out.reserve_back(static_cast<int32_t>(room));
            z.next_out = reinterpret_cast<Bytef*>(p);
            z.avail_out = room;
            rc = step(&z, mode);
            const uInt unused = z.avail_out;
            out.consume_back(static_cast<int32_t>(unused));
            if (rc != Z_OK && rc != Z_BUF_ERROR) break;
            if (out.size() > limit) {
                rc = Z_MEM_ERROR;
                break;
            }
            if (unused > 0) break;
        }
        z.next_in = nullptr;
        z.avail_in = 0;
        return rc;
    }
};

constexpr int32_t window_bytes = 32768;
// The zlib header deflateInit writes for a 32 KiB window at the default level.
constexpr uint8_t zlib_header[2] = {0x78, 0x9C};

int deflate_step(z_stream* z, int mode) { return deflate(z, mode); }

void init_raw_deflate(z_stream& z) {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw pelk::exception("zlib_stream: deflateInit failed");
}

void run_deflate(zstream& s, const void* data, int32_t len, int mode) {
    const int rc = s.run(data, len, mode, deflate_step, stream_decompress::unlimited);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw pelk::exception("zlib_stream: deflate failed");
}

// The bytes that precede offset at in the stream's history: the stream's
// window before data, then data itself; at most the last 32 KiB.
struct dictionary {
    const uint8_t* data = nullptr;
    uInt len = 0;
    std::vector<uint8_t> joined;

    dictionary(const uint8_t* window, uInt window_len, const uint8_t* data_start, int32_t at) {
        if (at >= window_bytes) {
            data = data_start + at - window_bytes;
            len = window_bytes;
            return;
        }
        const uInt from_window = std::min<uInt>(window_len, static_cast<uInt>(window_bytes - at));
        joined.assign(window + window_len - from_window, window + window_len);
        joined.insert(joined.end(), data_start, data_start + at);
        data = joined.data();
        len = static_cast<uInt>(joined.size());
    }
};

// One rectangle's blocks, shared by the calling thread and the pool tasks
// that help it; a task that starts after every block was taken does nothing.
struct split_job {
    const uint8_t* data;
    int32_t len;
    int32_t block;
    int32_t blocks;
    const uint8_t* window;
    uInt window_len;
    std::vector<netbuf> out;
    std::atomic<int32_t> next{0};

    std::mutex mutex;
    std::condition_variable all_done;
    int32_t done = 0;  // guarded by mutex
    bool failed = false;  // guarded by mutex

    // Takes blocks until none is left.
    void work() {
        for (;;) {
            const int32_t i = next.fetch_add(1);
            if (i >= blocks) return;
            bool ok = true;
            try {
                deflate_block(i);
            } catch (...) {
                ok = false;
            }
            std::lock_guard lock(mutex);
            if (!ok) failed = true;
            if (++done == blocks) all_done.notify_all();
        }
    }

    void deflate_block(int32_t i) {
        const int32_t at = i * block;
        const int32_t n = std::min(block, len - at);
        zstream w;
        init_raw_deflate(w.z);
        struct end_guard {
            z_stream& z;
            ~end_guard() { deflateEnd(&z); }
        } guard{w.z};
        const dictionary dict(window, window_len, data, at);
        if (dict.len > 0 && deflateSetDictionary(&w.z, dict.data, dict.len) != Z_OK)
            throw pelk::exception("zlib_stream: deflate failed");
        run_deflate(w, data + at, n, Z_SYNC_FLUSH);
        out[static_cast<size_t>(i)].swap(w.out);
    }

    void wait() {
        std::unique_lock lock(mutex);
        all_done.wait(lock, [this] { return done == blocks; });
    }
};

void run_split_task(void* argument) { (*static_cast<std::shared_ptr<split_job>*>(argument))->work(); }
void release_split_task(void* argument) { delete static_cast<std::shared_ptr<split_job>*>(argument); }

std::atomic<int32_t> split_min{deflate_split{}.min_bytes};
std::atomic<int32_t> split_block{deflate_split{}.block_bytes};
std::atomic<int32_t> split_threads{deflate_split{}.threads};
std::atomic<int64_t> split_count{0};

// Raw deflate with the zlib header written by hand: the stream's window can
// then be set from outside after a rectangle deflated in blocks elsewhere,
// which a zlib-wrapped stream allows only at its start. The compressed bytes
// are those of the wrapped stream; its trailer never comes, as the stream is
// never finished.
class stream_compress_zlib_ final : public stream_compress {
public:
    stream_compress_zlib_() = default;
    ~stream_compress_zlib_() override {
        if (s_.initialised) deflateEnd(&s_.z);
    }

    int32_t kind() const override { return 0; }

    pelk::refc_obj<stream_compress> clone() override {
        auto* copy = new stream_compress_zlib_();
        pelk::refc_obj<stream_compress> held(copy);
        if (s_.initialised) {
            if (deflateCopy(&copy->s_.z, &s_.z) != Z_OK)
                throw pelk::exception("zlib_stream: deflateInit failed");
            copy->s_.initialised = true;
            copy->header_due_ = header_due_;
            copy->unflushed_ = unflushed_;
        }
        return held;
    }

    void write(const void* data, int32_t len) override {
        start();
        unflushed_ = true;
        run_deflate(s_, data, len, Z_NO_FLUSH);
    }
    void flush() override {
        if (s_.initialised && unflushed_) run_deflate(s_, nullptr, 0, Z_SYNC_FLUSH);
        unflushed_ = false;
    }
    void take(netbuf& out) override {
        if (s_.initialised) out.append_move(s_.out);
    }
    void reset() override {
        if (!s_.initialised) return;
        run_deflate(s_, nullptr, 0, Z_FULL_FLUSH);
        if (deflateReset(&s_.z) != Z_OK) throw pelk::exception("zlib_stream: deflateReset failed");
        s_.out.clear();
        header_due_ = true;
        unflushed_ = false;
    }

    // Deflates data in blocks of block bytes on the calling thread and up to
    // helpers pool tasks, ending with a sync flush; the stream then goes on
    // from data's last 32 KiB.
    void write_split(const uint8_t* data, int32_t len, int32_t block, int32_t helpers) {
        start();
        flush();
        uint8_t window[window_bytes];
        uInt window_len = 0;
        if (deflateGetDictionary(&s_.z, window, &window_len) != Z_OK)
            throw pelk::exception("zlib_stream: deflate failed");
        auto job = std::make_shared<split_job>();
        job->data = data;
        job->len = len;
        job->block = block;
        job->blocks = static_cast<int32_t>((int64_t{len} + block - 1) / block);
        job->window = window;
        job->window_len = window_len;
        job->out.resize(static_cast<size_t>(job->blocks));
        const pelk::scheduler pool = codec_pool();
        for (int32_t i = 0; i < std::min(helpers, job->blocks - 1); ++i)
            pool.post({run_split_task, release_split_task, new std::shared_ptr<split_job>(job)});
        job->work();
        job->wait();
        if (job->failed) throw pelk::exception("zlib_stream: deflate failed");
        for (netbuf& b : job->out) s_.out.append_move(b);
        // The next rectangle's matches may reach back into this one's bytes.
        if (deflateReset(&s_.z) != Z_OK) throw pelk::exception("zlib_stream: deflateReset failed");
        const dictionary tail(window, window_len, data, len);
        if (deflateSetDictionary(&s_.z, tail.data, tail.len) != Z_OK)
            throw pelk::exception("zlib_stream: deflate failed");
    }

private:
    void start() {
        if (!s_.initialised) {
            init_raw_deflate(s_.z);
            s_.initialised = true;
            header_due_ = true;
        }
        if (header_due_) {
            s_.out.append_bytes(zlib_header, sizeof zlib_header);
            header_due_ = false;
        }
    }

    zstream s_;
    bool header_due_ = false;  // the next output starts a new zlib stream
    bool unflushed_ = false;   // input went in since the last sync flush
};

class stream_decompress_zlib_ final : public stream_decompress {
public:
    stream_decompress_zlib_() {
        if (inflateInit(&s_.z) != Z_OK) throw pelk::exception("zlib_stream: inflateInit failed");
        s_.initialised = true;
    }
    ~stream_decompress_zlib_() override { inflateEnd(&s_.z); }

    void write(const void* data, int32_t len) override { run(data, len, Z_NO_FLUSH); }
    void flush() override { run(nullptr, 0, Z_SYNC_FLUSH); }
    void take(netbuf& out) override { out.append_move(s_.out); }
    void reset() override {
        // A stream that is already broken must still start over cleanly.
        try {
            run(nullptr, 0, Z_SYNC_FLUSH);
        } catch (const pelk::exception&) {
        }
        s_.out.clear();
        inflateReset(&s_.z);
    }

private:
    void run(const void* data, int32_t len, int mode) {
        const int rc = s_.run(data, len, mode, [](z_stream* z, int m) { return inflate(z, m); },
                              output_limit_);
        // The end of the zlib stream is a failure too: the stream never ends.
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw pelk::error_in("stream_");
    }

    zstream s_;
};

} // namespace

compress_handle make_stream_compress() { return compress_handle(new stream_compress_zlib_()); }

decompress_handle make_stream_decompress() {
    return decompress_handle(new stream_decompress_zlib_());
}

zip_writer::zip_writer(compress_handle& shared) {
    if (!shared) shared = make_stream_compress();
    stream_ = shared;
}

deflate_split deflate_split_settings() {
    return {split_min.load(std::memory_order_relaxed), split_block.load(std::memory_order_relaxed),
            split_threads.load(std::memory_order_relaxed)};
}

void set_deflate_split(const deflate_split& settings) {
    split_min.store(settings.min_bytes, std::memory_order_relaxed);
    split_block.store(std::max(settings.block_bytes, 1), std::memory_order_relaxed);
    split_threads.store(settings.threads, std::memory_order_relaxed);
}

int64_t deflate_split_count() { return split_count.load(std::memory_order_relaxed); }

void zip_writer::push(netbuf& in) {
    netbuf taken;
    taken.swap(in);
    const deflate_split split = deflate_split_settings();
    auto* zlib = dynamic_cast<stream_compress_zlib_*>(stream_.get());
    if (zlib && split.threads > 1 && taken.size() > 0 && taken.size() >= split.min_bytes) {
        const char* data = nullptr;
        int32_t len = 0;
        taken.linearize(data, len);
        zlib->write_split(reinterpret_cast<const uint8_t*>(data), len, split.block_bytes, split.threads - 1);
        split_count.fetch_add(1, std::memory_order_relaxed);
        stream_->take(out_);
        return;
    }
    for (netbuf::chunk_iterator it(taken); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        stream_->write(data, len);
    }
    stream_->take(out_);
}

void zip_writer::finish() {
    stream_->flush();
    stream_->take(out_);
}

stream_in_zip::stream_in_zip(stream_in& source, decompress_handle& shared, uint32_t max_compressed,
                             int64_t max_inflated)
    : source_(&source), max_inflated_(max_inflated) {
    if (!shared) shared = make_stream_decompress();
    stream_ = shared;
    const uint32_t len = source.readCompactU32();
    if (len > max_compressed) throw pelk::exception("zlib block too large");
    pending_ = length_in_ = len;
}

int64_t stream_in_zip::check(int64_t n) {
    if (!done_) {
        source_->check(pending_);
        stream_decompress& z = *stream_;
        const int64_t previous = z.output_limit();
        z.set_output_limit(max_inflated_);
        struct restore {
            stream_decompress& z;
            int64_t limit;
            ~restore() { z.set_output_limit(limit); }
        } guard{z, previous};
        // The block leaves the source before inflating: a failure below must
        // not leave it there to be fed again.
        const uint8_t* data = source_->position();
        const uint32_t len = pending_;
        source_->skip(len);
        pending_ = 0;
        done_ = true;
        if (len > 0) z.write(data, static_cast<int32_t>(len));
        z.flush();
        z.take(inflated_);
        attach(inflated_);
    }
    const int64_t left = end_ - pos_;
    if (left < n) throw pelk::exception("no more data");
    return left;
}

} // namespace kavu
