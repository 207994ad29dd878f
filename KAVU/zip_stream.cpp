#include "KAVU/zip_stream.h"

#include "KAVU/thread_executor.h"
#include "pelk/exception.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// The stream's window followed by a rectangle's tile bytes, as the pieces
// they lie in; offsets count from the window's first byte.
class byte_pieces {
public:
    void add(const uint8_t* data, int64_t len) {
        if (len <= 0) return;
        data_.push_back(data);
        start_.push_back(total_);
        total_ += len;
    }
    int64_t size() const { return total_; }
    // Bytes [from, to): inside one piece in place, else copied to scratch.
    const uint8_t* range(int64_t from, int64_t to, std::vector<uint8_t>& scratch) const {
        size_t k = static_cast<size_t>(std::upper_bound(start_.begin(), start_.end(), from) - start_.begin()) - 1;
        if (to <= end_of(k)) return data_[k] + (from - start_[k]);
        scratch.resize(static_cast<size_t>(to - from));
        for (int64_t at = from; at < to; ++k) {
            const int64_t n = std::min(to, end_of(k)) - at;
            std::memcpy(scratch.data() + (at - from), data_[k] + (at - start_[k]), static_cast<size_t>(n));
            at += n;
        }
        return scratch.data();
    }

private:
    int64_t end_of(size_t k) const { return k + 1 < start_.size() ? start_[k + 1] : total_; }

    std::vector<const uint8_t*> data_;
    std::vector<int64_t> start_;
    int64_t total_ = 0;
};

// Each thread that deflates blocks keeps one raw deflate state for them,
// reset between blocks rather than allocated anew.
struct block_deflater {
    zstream s;
    ~block_deflater() {
        if (s.initialised) deflateEnd(&s.z);
    }
    zstream& fresh() {
        if (!s.initialised) {
            init_raw_deflate(s.z);
            s.initialised = true;
        } else if (deflateReset(&s.z) != Z_OK) {
            throw pelk::exception("zlib_stream: deflateReset failed");
        }
        s.out.clear();
        return s;
    }
};

// Deflates bytes [at, at + n) of all as one block ending in a sync flush,
// with the 32 KiB before it as the dictionary.
netbuf deflate_block(const byte_pieces& all, int64_t at, int64_t n) {
    thread_local block_deflater deflater;
    thread_local std::vector<uint8_t> scratch;
    zstream& w = deflater.fresh();
    const int64_t from = std::max<int64_t>(0, at - window_bytes);
    const uint8_t* bytes = all.range(from, at + n, scratch);
    const auto dict_len = static_cast<uInt>(at - from);
    if (dict_len > 0 && deflateSetDictionary(&w.z, bytes, dict_len) != Z_OK)
        throw pelk::exception("zlib_stream: deflate failed");
    run_deflate(w, bytes + dict_len, static_cast<int32_t>(n), Z_SYNC_FLUSH);
    netbuf out;
    out.swap(w.out);
    return out;
}

std::atomic<int32_t> split_min{deflate_split{}.min_bytes};
std::atomic<int32_t> split_block{deflate_split{}.block_bytes};
std::atomic<int32_t> split_threads{deflate_split{}.threads};
std::atomic<int32_t> split_band_min{deflate_split{}.band_min_bytes};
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

    // Deflates the pieces of data in blocks of block bytes on the calling
    // thread and up to helpers pool threads, ending with a sync flush; the
    // stream then goes on from data's last 32 KiB.
    void write_split(const netbuf& data, int32_t block, int32_t helpers) {
        start();
        flush();
        uint8_t window[window_bytes];
        uInt window_len = 0;
        if (deflateGetDictionary(&s_.z, window, &window_len) != Z_OK)
            throw pelk::exception("zlib_stream: deflate failed");
        byte_pieces all;
        all.add(window, window_len);
        for (netbuf::chunk_iterator it(data); it.valid(); it.next()) {
            const char* p = nullptr;
            int32_t len = 0;
            it.get(p, len);
            all.add(reinterpret_cast<const uint8_t*>(p), len);
        }
        const int64_t len = all.size() - window_len;
        const auto blocks = static_cast<int32_t>((len + block - 1) / block);
        std::vector<netbuf> out(static_cast<size_t>(blocks));
        run_on_codec_pool(blocks, helpers, [&](int32_t i) {
            const int64_t at = int64_t{i} * block;
            out[static_cast<size_t>(i)] = deflate_block(all, window_len + at, std::min<int64_t>(block, len - at));
        });
        for (netbuf& b : out) s_.out.append_move(b);
        // The next rectangle's matches may reach back into this one's bytes.
        if (deflateReset(&s_.z) != Z_OK) throw pelk::exception("zlib_stream: deflateReset failed");
        std::vector<uint8_t> scratch;
        const int64_t tail_from = std::max<int64_t>(0, all.size() - window_bytes);
        const uint8_t* tail = all.range(tail_from, all.size(), scratch);
        if (deflateSetDictionary(&s_.z, tail, static_cast<uInt>(all.size() - tail_from)) != Z_OK)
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
            split_threads.load(std::memory_order_relaxed), split_band_min.load(std::memory_order_relaxed)};
}

void set_deflate_split(const deflate_split& settings) {
    split_min.store(settings.min_bytes, std::memory_order_relaxed);
    split_block.store(std::max(settings.block_bytes, 1), std::memory_order_relaxed);
    split_threads.store(settings.threads, std::memory_order_relaxed);
    split_band_min.store(settings.band_min_bytes, std::memory_order_relaxed);
}

int64_t deflate_split_count() { return split_count.load(std::memory_order_relaxed); }

namespace {
// Deflate time per byte varies with the content, so each thread gets several
// blocks to even out; blocks stay large enough that the dictionary each one
// starts from is a small share of its work.
int32_t block_size_for(int64_t len, const deflate_split& split) {
    constexpr int64_t blocks_per_thread = 4, smallest = 32 << 10;
    const int64_t even = (len + split.threads * blocks_per_thread - 1) / (split.threads * blocks_per_thread);
    return static_cast<int32_t>(std::min<int64_t>(split.block_bytes, std::max(even, smallest)));
}
} // namespace

void zip_writer::push(netbuf& in) {
    netbuf taken;
    taken.swap(in);
    const deflate_split split = deflate_split_settings();
    auto* zlib = dynamic_cast<stream_compress_zlib_*>(stream_.get());
    if (zlib && split.threads > 1 && taken.size() > 0 && taken.size() >= split.min_bytes) {
        zlib->write_split(taken, block_size_for(taken.size(), split), split.threads - 1);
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
