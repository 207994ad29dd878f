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
    bool push(netbuf& out, const void* data, size_t length);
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
