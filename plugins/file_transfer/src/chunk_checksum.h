#pragma once
// CRC-32 (the IEEE 802.3 / zlib checksum) that the sender puts on every data
// packet and the receiver recomputes.

#include <cstdint>

class netbuf;

namespace ft {

// Feeds len bytes into a running value that starts at 0; feeding in pieces
// gives the same value as one call. len of 0 or less changes nothing.
void crc32_update(uint32_t& crc, const uint8_t* data, int len);
// Feeds every chunk of data, in order.
void crc32_netbuf(uint32_t& crc, const netbuf& data);

} // namespace ft
