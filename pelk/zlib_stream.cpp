#include "pelk/zlib_stream.h"

#include "pelk/exception.h"
#include "pelk/netbuf.h"

#include <algorithm>
#include <zlib.h>

namespace pelk {

namespace {

constexpr size_t room_cap = 65535;
// zlib counts input in uInt; longer inputs are fed in pieces.
constexpr size_t input_piece = size_t{1} << 30;

// Room for one call: enough for incompressible input, capped.
size_t room_for(size_t input_left) {
    if (input_left == 0) return room_cap;
    return std::min(room_cap, input_left / 100 * 105 + input_left % 100 * 105 / 100 + 12);
}

// Output room taken at the end of out, with the unused part given back.
class room {
public:
    room(netbuf& out, size_t want) : out_(out) {
        out.reserve_back_room(static_cast<int32_t>(want), data_, len_, true);
    }
    ~room() { give_back(); }
    room(const room&) = delete;
    room& operator=(const room&) = delete;

    Bytef* data() { return reinterpret_cast<Bytef*>(data_); }
    uInt size() const { return static_cast<uInt>(len_); }
    // Returns the unused byte count given back.
    uInt give_back(uInt unused) {
        unused_ = static_cast<int32_t>(unused);
        give_back();
        return unused;
    }

private:
    void give_back() {
        if (unused_ > 0) out_.consume_back(unused_);
        unused_ = 0;
    }
    netbuf& out_;
    char* data_ = nullptr;
    int32_t len_ = 0;
    int32_t unused_ = 0;
};

} // namespace

struct zlib_compress::stream {
    z_stream z{};
};

zlib_compress::zlib_compress(bool gzip) : s_(std::make_unique<stream>()) {
    if (deflateInit2(&s_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw error_in("zlib_compress");
}

zlib_compress::~zlib_compress() { deflateEnd(&s_->z); }

void zlib_compress::push(netbuf& out, const void* data, size_t length) {
    z_stream& z = s_->z;
    const auto* in = static_cast<const Bytef*>(data);
    while (length > 0) {
        const size_t piece = std::min(length, input_piece);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(piece);
        uInt unused = 0;
        do {
            room r(out, room_for(z.avail_in));
            z.next_out = r.data();
            z.avail_out = r.size();
            const bool had_input = z.avail_in > 0;
            const int rc = deflate(&z, Z_NO_FLUSH);
            unused = r.give_back(z.avail_out);
            // No input and nothing pending: done, not a failure.
            if (rc == Z_BUF_ERROR && !had_input) break;
            if (rc != Z_OK) throw error_in("push");
        } while (unused == 0);
        in += piece;
        length -= piece;
    }
    z.next_in = nullptr;
    z.avail_in = 0;
}

namespace {

// Runs deflate with flush and no new input until a step leaves room unused.
void drain(z_stream& z, netbuf& out, int flush, const char* operation) {
    uInt unused = 0;
    do {
        room r(out, room_cap);
        z.next_out = r.data();
        z.avail_out = r.size();
        const int rc = deflate(&z, flush);
        unused = r.give_back(z.avail_out);
        if (rc == Z_STREAM_END) break;
        // Nothing fed since the last flush point: there is nothing to mark.
        if (rc == Z_BUF_ERROR && flush == Z_SYNC_FLUSH) break;
        if (rc != Z_OK) throw error_in(operation);
    } while (unused == 0);
}

} // namespace

void zlib_compress::sync_flush(netbuf& out) { drain(s_->z, out, Z_SYNC_FLUSH, "sync"); }

void zlib_compress::finish(netbuf& out) { drain(s_->z, out, Z_FINISH, "finish"); }

struct zlib_decompress::stream {
    z_stream z{};
};

zlib_decompress::zlib_decompress(bool gzip, size_t max_output)
    : s_(std::make_unique<stream>()), max_output_(max_output) {
    if (inflateInit2(&s_->z, gzip ? 31 : 15) != Z_OK) throw error_in("zlib_decompress");
}

zlib_decompress::~zlib_decompress() { inflateEnd(&s_->z); }

bool zlib_decompress::push(netbuf& out, const void* data, size_t length, size_t max_this_push) {
    if (ended_) return false;
    size_t limit = max_output_;
    if (max_this_push != unlimited && max_this_push < max_output_ - produced_) limit = produced_ + max_this_push;
    z_stream& z = s_->z;
    const auto* in = static_cast<const Bytef*>(data);
    do {
        const size_t piece = std::min(length, input_piece);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(piece);
        uInt unused = 0;
        do {
            size_t want = room_for(z.avail_in);
            // An announced size is a better guess than the input's size:
            // small, well compressed pieces would otherwise inflate in
            // many tiny steps.
            if (max_this_push != unlimited) want = room_cap;
            // One byte beyond the cap is enough to see that it is exceeded.
            if (limit != unlimited) want = std::min(want, limit - produced_ + 1);
            room r(out, want);
            z.next_out = r.data();
            z.avail_out = r.size();
            const int rc = inflate(&z, Z_NO_FLUSH);
            unused = r.give_back(z.avail_out);
            produced_ += r.size() - unused;
            if (produced_ > limit) throw error_in("push");
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw error_in("push");
            if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
        } while (unused == 0);
        z.next_in = nullptr;
        z.avail_in = 0;
        in += piece;
        length -= piece;
    } while (length > 0 && !ended_);
    return true;
}

} // namespace pelk
