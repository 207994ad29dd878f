#pragma once
// Unicode characters as X keysyms, for typing a character the operator sent.

#include <cstdint>

namespace kavu_linux {

// The keysym that types code, or 0 when there is none.
uint32_t unicode_to_keysym(uint32_t code);

} // namespace kavu_linux
