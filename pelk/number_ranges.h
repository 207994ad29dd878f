#pragma once
// Numbers in decimal or "0x" hexadecimal, and matching of number-range lists
// such as "1,3-5" (protocol version lists).

#include <cstdint>
#include <string>

namespace pelk {

// "0x"/"0X": each following character is one hex digit (others count as 0,
// only the last 16 digits stay); otherwise unsigned decimal, 0 when it does not read.
void parse_number(const std::string& text, uint64_t& out);
// True when either list is "*" or some range of a overlaps some range of b.
// An empty list counts as "1"; a list without any range never matches.
bool match_number_ranges(const std::string& a, const std::string& b);

} // namespace pelk
