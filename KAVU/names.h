#pragma once
// Names of encodings, capture methods and window-filter fields as they
// appear in logs and settings.

#include <cstdint>
#include <string>

namespace kavu {

// Lower-case hexadecimal digits of the 32-bit value.
std::string hex_string(uint32_t value);
// Known encodings by name, any other number in hexadecimal.
std::string encoding_name(int32_t encoding);

// 0 "auto" to 8 "magnification"; "" for any other index.
std::string capture_method_to_string(int32_t index);
// A decimal index (0 when outside 0..8) or a method name; 0 for anything else.
int32_t capture_method_from_string(const std::string& text);

// "invalid" 0 ... "ex_style" 6; 0 for anything else.
int32_t window_match_kind_from_string(const std::string& text);

} // namespace kavu
