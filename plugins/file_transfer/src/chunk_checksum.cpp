#include "plugins/file_transfer/src/chunk_checksum.h"

#include "pelk/netbuf.h"

#include <array>

namespace ft {

namespace {

// Reflected polynomial 0x04C11DB7, least significant bit first.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

// Fixed at compile time; nothing is built on first use.
constexpr std::array<uint32_t, 256> table = make_table();
static_assert(table[1] == 0x77073096u && table[255] == 0x2D02EF8Du);

} // namespace

void crc32_update(uint32_t& crc, const uint8_t* data, int len) {
    if (len <= 0) return;
    uint32_t c = ~crc;
    for (int i = 0; i < len; ++i) c = (c >> 8) ^ table[(c ^ data[i]) & 0xFF];
    crc = ~c;
}

void crc32_netbuf(uint32_t& crc, const netbuf& data) {
    for (netbuf::chunk_iterator it(data); it.valid(); it.next()) {
        const char* bytes;
        int32_t len;
        it.get(bytes, len);
        crc32_update(crc, reinterpret_cast<const uint8_t*>(bytes), len);
    }
}

} // namespace ft
