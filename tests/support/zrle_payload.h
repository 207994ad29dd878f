#pragma once
// Hand-made ZRLE tile bytes compressed into one rectangle payload
// (u32 length, plain integers), as a server would send it.

#include "KAVU/stream.h"
#include "KAVU/zip_stream.h"
#include "pelk/netbuf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

inline std::string zrle_payload(const std::vector<uint8_t>& tiles) {
    kavu::compress_handle z = kavu::make_stream_compress();
    z->write(tiles.data(), static_cast<int32_t>(tiles.size()));
    z->flush();
    netbuf block;
    z->take(block);
    kavu::stream_out_nb out;
    out.write_u32(static_cast<uint32_t>(block.size()));
    out.write_netbuf(block);
    out.flush();
    return out.buffer().to_string();
}

} // namespace test_support
