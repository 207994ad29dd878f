#pragma once
// Base64 decoding with a caller-given alphabet.

#include <string>

namespace xstd::base64 {

// 64 digits in value order, then the pad character.
inline constexpr const char* standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Decodes text in place. A trailing incomplete group is ignored; a non-digit
// where a digit is needed, or padding before the end, throws
// "/xstd/base64/decode:Decode error".
void decode(std::string& text, const char* alphabet = standard_alphabet);

} // namespace xstd::base64
