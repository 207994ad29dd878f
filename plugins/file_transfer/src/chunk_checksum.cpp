#include "plugins/file_transfer/src/chunk_checksum.h"

#include "pelk/netbuf.h"

#include <zlib.h>

namespace ft {

// zlib's CRC-32 (reflected polynomial 0x04C11DB7) takes and returns the
// finished value, so running values chain as they are.
void crc32_update(uint32_t& crc, const uint8_t* data, int len) {
    if (len <= 0) return;
    crc = static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(len)));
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
