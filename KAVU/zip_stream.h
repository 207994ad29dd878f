#pragma once
// The per-connection zlib streams of ZRLE data: one deflate state on the
// sharing side and one inflate state on the viewing side, each carrying its
// history from rectangle to rectangle and sync-flushed after each one.

#include "KAVU/stream.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"

#include <cstdint>
#include <limits>

namespace kavu {

class stream_ifc {
public:
    virtual void write(const void* data, int32_t len) = 0;
    virtual void flush() = 0;
    // Moves every produced byte to the end of out.
    virtual void take(netbuf& out) = 0;
    // The next output (or input) is a new zlib stream with its own header.
    virtual void reset() = 0;

protected:
    ~stream_ifc() = default;
};

class stream_compress : public pelk::refc_obj_class, public stream_ifc {
public:
    // 0 for zlib.
    virtual int32_t kind() const = 0;
    // A new stream with this one's state (none when this one has none).
    virtual pelk::refc_obj<stream_compress> clone() = 0;
};

class stream_decompress : public pelk::refc_obj_class, public stream_ifc {
public:
    static constexpr int64_t unlimited = std::numeric_limits<int64_t>::max();
    // Bytes not yet taken may not exceed the limit: inflating more fails as
    // a broken stream, so a small block cannot make memory grow without bound.
    void set_output_limit(int64_t limit) { output_limit_ = limit; }
    int64_t output_limit() const { return output_limit_; }

protected:
    int64_t output_limit_ = unlimited;
};

using compress_handle = pelk::refc_obj<stream_compress>;
using decompress_handle = pelk::refc_obj<stream_decompress>;

// Nothing is allocated in zlib before the first write.
compress_handle make_stream_compress();
// Initialised at once; "zlib_stream: inflateInit failed".
decompress_handle make_stream_decompress();

// How large rectangles are deflated on several threads: their tile bytes are
// cut into blocks (several per thread, 32 KiB at least, block_bytes at most),
// each deflated with the 32 KiB before it as its dictionary and ended with a
// sync flush, so the blocks in order continue the connection's one zlib
// stream. Smaller rectangles keep the single stream and its exact bytes.
// Rectangles of at least band_min_bytes of client pixels also have their
// tiles written on several threads, which leaves their tile bytes unchanged;
// tile writing is cheaper per byte than deflate, so it pays only later.
struct deflate_split {
    int32_t min_bytes = 64 << 10;        // tile bytes from which a rectangle is split
    int32_t block_bytes = 128 << 10;     // most uncompressed bytes per block
    int32_t threads = 4;                 // threads per rectangle, the caller's included; 1: never split
    int32_t band_min_bytes = 1 << 20;    // client pixel bytes from which tiles are written in bands
};
// Process-wide; set before encoders run (tests and benchmarks change it).
deflate_split deflate_split_settings();
void set_deflate_split(const deflate_split& settings);
// Rectangles deflated in blocks since the process started.
int64_t deflate_split_count();

// Compresses tile bytes through the connection's shared stream, making the
// stream on first use.
class zip_writer {
public:
    explicit zip_writer(compress_handle& shared);
    // Takes all of in's bytes (in is left empty).
    void push(netbuf& in);
    // Sync flush; the output then holds everything up to here.
    void finish();
    netbuf& output() { return out_; }

private:
    compress_handle stream_;
    netbuf out_;
};

// Reads the inflated bytes of one compressed block of the source: the
// constructor reads the block length (u32c); the first check inflates the
// block once all of it is present, and until then throws incomplete without
// consuming or inflating anything. After inflating, running short is a
// protocol error ("no more data"), never incomplete: a re-read would feed the
// same compressed bytes to the stream twice.
class stream_in_zip : public stream_in_nb {
public:
    stream_in_zip(stream_in& source, decompress_handle& shared, uint32_t max_compressed,
                  int64_t max_inflated);
    int64_t check(int64_t n) override;
    uint32_t compressed_length() const { return length_in_; }

private:
    decompress_handle stream_;
    netbuf inflated_;
    stream_in* source_;
    uint32_t pending_ = 0;
    uint32_t length_in_ = 0;
    int64_t max_inflated_;
    bool done_ = false;
};

} // namespace kavu
