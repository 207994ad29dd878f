/*
 * Parses comma-separated lists of single numbers or low-high pairs into inclusive ranges, then
 * tests two lists for any overlapping pair. parse_number reads each endpoint, in decimal or "0x"
 * hexadecimal.
 */
#include "pelk/number_ranges.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace pelk {

namespace {

using range = std::pair<uint64_t, uint64_t>;

std::vector<std::string> split_nonempty(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the piece after the last separator be read. Empty pieces from doubled or edge
    // separators are skipped, so "1,,3" gives "1" and "3".
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<range> parse_ranges(const std::string& list) {
    std::vector<range> out;
    for (const std::string& piece : split_nonempty(list.empty() ? std::string("1") : list, ',')) {
        // Empty dash parts vanish too, so "-5" reads as the single number 5. A piece with three
        // parts, such as "1-2-3", adds no range.
        const std::vector<std::string> parts = split_nonempty(trim(piece), '-');
        uint64_t a = 0;
        uint64_t b = 0;
        if (parts.size() == 1) {
            parse_number(parts[0], a);
            out.emplace_back(a, a);
        } else if (parts.size() == 2) {
            parse_number(parts[0], a);
            parse_number(parts[1], b);
            // Reversed bounds are put in order, so "5-3" becomes (3, 5).
            out.emplace_back(std::min(a, b), std::max(a, b));
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

} // namespace

void parse_number(const std::string& text, uint64_t& out) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) v = (v << 4) | static_cast<uint64_t>(hex_digit(text[i]));
        out = v;
        return;
    }
    std::istringstream in(text);
    uint64_t v = 0;
    // Trailing text is not checked, so "12abc" reads as 12.
    if (!(in >> v)) v = 0;
    out = v;
}

bool match_number_ranges(const std::string& a, const std::string& b) {
    // "*" on either side matches before any parsing.
    if (a == "*" || b == "*") return true;
    const std::vector<range> ra = parse_ranges(a);
    const std::vector<range> rb = parse_ranges(b);
    for (const range& x : ra)
        for (const range& y : rb)
            if (y.second >= x.first && x.second >= y.first) return true;
    return false;
}

} // namespace pelk
