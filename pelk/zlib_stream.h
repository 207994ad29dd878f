#pragma once
// Deflate and inflate (zlib or gzip framing) straight into netbuf room.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

class netbuf;

namespace pelk {

class zlib_compress {
public:
    // Default level, window bits 31 with gzip (gzip framing) or 15, memory
    // level 8; failure throws error_in "zlib_compress".
    explicit zlib_compress(bool gzip);
    ~zlib_compress();
    zlib_compress(const zlib_compress&) = delete;
    zlib_compress& operator=(const zlib_compress&) = delete;

    // Appends what deflate produces without flushing; error_in "push".
    void push(netbuf& out, const void* data, size_t length);
    // Ends what was fed so far on a byte boundary with an empty stored block
    // (00 00 FF FF), so the peer can inflate it all without what follows;
    // the stream and its dictionary go on. A flush with nothing fed since
    // the previous one appends nothing. error_in "sync".
    void sync_flush(netbuf& out);
    // Completes the stream; error_in "finish".
    void finish(netbuf& out);

private:
    struct stream;
    std::unique_ptr<stream> s_;
};

class zlib_decompress {
public:
    static constexpr size_t unlimited = std::numeric_limits<size_t>::max();

    // Callers inflating peer data pass max_output: a stream that would
    // produce more in total fails with error_in "push" instead of growing
    // without bound. Failure to start throws error_in "zlib_decompress".
    explicit zlib_decompress(bool gzip, size_t max_output = unlimited);
    ~zlib_decompress();
    zlib_decompress(const zlib_decompress&) = delete;
    zlib_decompress& operator=(const zlib_decompress&) = delete;

    // Appends the inflated bytes. False, touching nothing, once an earlier
    // push reached the end of the stream (input after the end is not used).
    // A stream that never ends is capped per piece with max_this_push: a
    // push that would produce more fails with error_in "push", as the
    // stream cap does.
    bool push(netbuf& out, const void* data, size_t length, size_t max_this_push = unlimited);
    bool ended() const { return ended_; }
    // Bytes produced so far.
    size_t produced() const { return produced_; }

private:
    struct stream;
    std::unique_ptr<stream> s_;
    size_t max_output_;
    size_t produced_ = 0;
    bool ended_ = false;
};

} // namespace pelk
