#pragma once
// SHA-256's compression function over the processor's SHA instructions.

#include <cstddef>
#include <cstdint>

namespace xstd {

// Whether this processor has the SHA extensions (checked once).
bool sha256_blocks_available();

// Runs the compression over `blocks` 64-byte blocks of data into state (the
// eight chaining words, A first). Only where sha256_blocks_available().
void sha256_blocks(uint32_t state[8], const unsigned char* data, size_t blocks);

} // namespace xstd
