/*
 * Declares converters between UTF-8, UTF-16 and UTF-32 that work on caller-given pointer ranges
 * and return a utf_result, plus string-level helpers that build wide strings or UTF-16 byte
 * strings, or pass UTF-8 to a callback.
 */
#pragma once
// Conversions between UTF-8, UTF-16 and UTF-32. Bad text never fails: invalid
// bytes are dropped, surrogates in UTF-8 become U+FFFD, incomplete tails vanish.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelk {

// Status codes the range converters return; success is zero.
enum utf_result : int {
    utf_ok = 0,
    utf_source_exhausted = 1,
    utf_target_exhausted = 2,
    utf_source_illegal = 3,
};

// src and dst are references, so a call can move them and the caller sees where reading and
// writing stopped; each range ends at its _end pointer.
utf_result convert_utf8_to_utf16(const uint8_t*& src, const uint8_t* src_end, uint16_t*& dst,
                                 uint16_t* dst_end, bool lenient);
utf_result convert_utf8_to_utf32(const uint8_t*& src, const uint8_t* src_end, uint32_t*& dst,
                                 uint32_t* dst_end, bool lenient);
utf_result convert_utf16_to_utf32(const uint16_t*& src, const uint16_t* src_end, uint32_t*& dst,
                                  uint32_t* dst_end, bool lenient);
utf_result convert_utf32_to_utf8(const uint32_t*& src, const uint32_t* src_end, uint8_t*& dst,
                                 uint8_t* dst_end, bool lenient);

bool is_legal_utf8(const char* seq, int length);

std::wstring utf8_to_wide(const std::string& utf8);
std::wstring utf16_to_wide(const std::string& bytes, bool little_endian);
std::wstring utf32_to_wide(const std::string& bytes, bool little_endian);
void utf8_to_utf16(const std::string& utf8, std::string& out, bool little_endian);
std::string utf8_to_utf16le(const std::string& utf8);
using utf8_sink = void (*)(void* user, const char* data, size_t length);
// The UTF-8 output goes to sink, which gets user back as its first argument.
void utf32_to_utf8(const uint32_t* code_points, size_t count, utf8_sink sink, void* user);

} // namespace pelk
