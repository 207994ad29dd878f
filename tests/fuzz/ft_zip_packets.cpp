// The receiving side of the compression stream: peer packets inflated one by
// one into an endless stream, each capped at the length its header
// announces. Byte 0 picks the mode:
//  even: records of {announced u16 LE, length u16 LE, bytes}, inflated as
//        they come (each packet in two chunks) until one fails;
//  odd:  records of {length u8, bytes} compressed with a sync flush each
//        and inflated again, which must give the same bytes.
// No packet may produce more than it announced.

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "plugins/file_transfer/src/zip_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

netbuf in_two_chunks(const uint8_t* data, size_t len) {
    netbuf nb;
    const size_t half = len / 2;
    nb.append_bytes(data, static_cast<int32_t>(half));
    netbuf rest;
    rest.append_bytes(data + half, static_cast<int32_t>(len - half));
    nb.append(rest);
    return nb;
}

void peer_packets(const uint8_t* data, size_t size) {
    pelk::zlib_decompress d(false);
    size_t at = 0;
    while (size - at >= 4) {
        const size_t announced = data[at] | data[at + 1] << 8;
        const size_t len = std::min<size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
        at += 4;
        netbuf out;
        try {
            if (!ft::decompress_netbuf(d, out, in_two_chunks(data + at, len), announced)) return;
        } catch (const pelk::exception&) {
            if (static_cast<size_t>(out.size()) > announced + 1) std::abort();
            return;
        }
        if (static_cast<size_t>(out.size()) > announced) std::abort();
        at += len;
    }
}

void round_trip(const uint8_t* data, size_t size) {
    pelk::zlib_compress c(false);
    pelk::zlib_decompress d(false);
    size_t at = 0;
    while (at < size) {
        const size_t len = std::min<size_t>(data[at], size - at - 1);
        ++at;
        netbuf packet;
        ft::compress_netbuf(c, packet, in_two_chunks(data + at, len));
        ft::sync_flush(c, packet);
        netbuf out;
        if (!ft::decompress_netbuf(d, out, packet, len)) std::abort();
        if (out.to_string() != std::string(reinterpret_cast<const char*>(data + at), len)) std::abort();
        at += len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        round_trip(data + 1, size - 1);
    } else {
        peer_packets(data + 1, size - 1);
    }
    return 0;
}
