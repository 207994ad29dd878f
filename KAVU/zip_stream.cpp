#include "KAVU/zip_stream.h"

#include "pelk/exception.h"

#include <zlib.h>

#include <algorithm>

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
        }
        return held;
    }

    void write(const void* data, int32_t len) override {
        if (!s_.initialised) {
            if (deflateInit(&s_.z, Z_DEFAULT_COMPRESSION) != Z_OK)
                throw pelk::exception("zlib_stream: deflateInit failed");
            s_.initialised = true;
        }
        run(data, len, Z_NO_FLUSH);
    }
    void flush() override {
        if (s_.initialised) run(nullptr, 0, Z_SYNC_FLUSH);
    }
    void take(netbuf& out) override {
        if (s_.initialised) out.append_move(s_.out);
    }
    void reset() override {
        if (!s_.initialised) return;
        run(nullptr, 0, Z_FULL_FLUSH);
        if (deflateReset(&s_.z) != Z_OK) throw pelk::exception("zlib_stream: deflateReset failed");
        s_.out.clear();
    }

private:
    void run(const void* data, int32_t len, int mode) {
        const int rc = s_.run(data, len, mode, [](z_stream* z, int m) { return deflate(z, m); },
                              stream_decompress::unlimited);
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw pelk::exception("zlib_stream: deflate failed");
    }

    zstream s_;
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

void zip_writer::push(netbuf& in) {
    netbuf taken;
    taken.swap(in);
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
