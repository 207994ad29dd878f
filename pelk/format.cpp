/*
 * Formats text two ways: runtime_format splits a pattern into literal segments and empty slots
 * when constructed, records which slots each placeholder number owns, fills them as add is called
 * and joins everything in str. constexpr_format instead walks a build-time piece table, copying
 * literal bytes from the pattern and inserting the arguments collected by add. The remaining
 * functions turn numbers, strings and pointers into argument text, with optional left padding, and
 * parse decimal text back into an int32.
 */
#include "pelk/format.h"

#include "flag/item.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace pelk {

namespace {
enum class scan_state { normal, percent, digits };

// Pads only when fill is non-zero, width is positive and the text is shorter: "7" with '0' and 3
// becomes "007"; longer text is left as it is.
void pad(std::string& text, char fill, int width) {
    if (fill != 0 && width > 0 && text.size() < static_cast<size_t>(width))
        text.insert(0, static_cast<size_t>(width) - text.size(), fill);
}

// Writes digits backwards from the end of the buffer; the do-while makes 0 give "0", and 32 bytes
// hold the 22 octal digits of a 64-bit value. 255 in base 16 gives "ff".
template <typename U>
std::string unsigned_to_text(U value, int base) {
    if (base != 8 && base != 16) base = 10;
    char buffer[32];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value % static_cast<U>(base)];
        value /= static_cast<U>(base);
    } while (value != 0);
    return std::string(p, end);
}
} // namespace

// "a%1%b%1%" yields segments "a", "", "b", "", "" with placeholders[1] = {1, 3}, so both empty
// slots take the first argument. "%%" is a literal '%', "%x" stays as written, and "%0%" owns a
// slot that add never fills, since counting starts at 1.
runtime_format::runtime_format(std::string_view pattern) {
    std::string literal;
    std::string digits;
    auto state = scan_state::normal;
    for (char c : pattern) {
        switch (state) {
        case scan_state::normal:
            if (c == '%') state = scan_state::percent;
            else literal += c;
            break;
        case scan_state::percent:
            if (c == '%') {
                literal += '%';
                state = scan_state::normal;
            } else if (c >= '0' && c <= '9') {
                digits = c;
                state = scan_state::digits;
            } else {
                literal += '%';
                literal += c;
                state = scan_state::normal;
            }
            break;
        case scan_state::digits:
            if (c >= '0' && c <= '9') {
                digits += c;
            } else if (c == '%') {
                // Saturate long digit runs: such a number never gets an argument.
                int32_t number = 0;
                // The check keeps number * 10 + 9 within int32 before multiplying.
                for (char d : digits) {
                    number = number > (INT32_MAX - 9) / 10 ? INT32_MAX : number * 10 + (d - '0');
                }
                segments_.push_back(std::move(literal));
                literal.clear();
                // The slot index is the position of the empty segment pushed next.
                placeholders_[number].push_back(static_cast<uint32_t>(segments_.size()));
                segments_.emplace_back();
                digits.clear();
                state = scan_state::normal;
            } else {
                literal += '%';
                literal += digits;
                literal += c;
                digits.clear();
                state = scan_state::normal;
            }
            break;
        }
    }
    // A pattern ending in "%" or "%12" keeps those bytes as literal text.
    if (state == scan_state::percent) {
        literal += '%';
    } else if (state == scan_state::digits) {
        literal += '%';
        literal += digits;
    }
    segments_.push_back(std::move(literal));
}

runtime_format& runtime_format::add(std::string_view text) {
    // The counter stops at INT32_MAX so incrementing it can never overflow.
    if (counter_ == INT32_MAX) return *this;
    ++counter_;
    auto it = placeholders_.find(counter_);
    if (it != placeholders_.end()) {
        // An argument whose number has no placeholder is still counted, so later arguments keep
        // their numbers.
        for (uint32_t index : it->second) segments_[index].assign(text);
    }
    return *this;
}

std::string runtime_format::str() const {
    size_t size = 0;
    for (const auto& s : segments_) size += s.size();
    std::string out;
    // Reserving the summed size keeps the joins below to one allocation.
    out.reserve(size);
    for (const auto& s : segments_) out += s;
    return out;
}

// piece_count is always at least the highest argument number, since the scan pads with empty
// pieces, so args_ has a slot for every number used.
constexpr_format::constexpr_format(const format_descriptor& descriptor)
    : descriptor_(&descriptor), args_(descriptor.piece_count) {}

constexpr_format& constexpr_format::add(std::string_view text) {
    // Arguments beyond the slot count are dropped.
    if (counter_ < args_.size()) args_[counter_++].assign(text);
    return *this;
}

// For "x%1%y" the pieces are {1, 11} and {1, 0}: "x" is copied, code 11 selects slot 0 and the
// cursor skips 1 + 3 bytes to "y". A "%%" piece copies the first '%' and skips the second.
std::string constexpr_format::str() const {
    std::string out;
    const char* cursor = descriptor_->text;
    for (uint8_t i = 0; i < descriptor_->piece_count; ++i) {
        const format_piece& piece = descriptor_->pieces[i];
        out.append(cursor, piece.literal_length);
        if (piece.code > 7) {
            const size_t slot = piece.code / 8u - 1u;
            if (slot < args_.size()) out += args_[slot];
        }
        cursor += piece.literal_length + (piece.code % 8u);
    }
    return out;
}

bool use_constexpr_verbose_logs() {
    static flag::item constexpr_logs("2024-02-15 LIB-1435 use constexpr verbose logs", false);
    // The static local reads the flag once, on the first call, and the C++ rules for static
    // initialization make that first read happen once even with concurrent callers.
    static const bool value = constexpr_logs.get();
    return value;
}

std::string to_string_i32(int32_t v, char fill, int width) {
    std::string s = std::to_string(v);
    pad(s, fill, width);
    return s;
}
std::string to_string_u32(uint32_t v, char fill, int width) {
    std::string s = std::to_string(v);
    pad(s, fill, width);
    return s;
}
std::string to_string_i64(int64_t v, char fill, int width) {
    std::string s = std::to_string(v);
    pad(s, fill, width);
    return s;
}
std::string to_string_u64(uint64_t v, char fill, int width) {
    std::string s = std::to_string(v);
    pad(s, fill, width);
    return s;
}
std::string to_string_u8(uint8_t v, char fill, int width) {
    std::string s = std::to_string(static_cast<unsigned>(v));
    pad(s, fill, width);
    return s;
}
// The pointer text comes from the stream, so its form is the standard library's.
std::string to_string_ptr(const void* const& p, char fill, uint8_t width) {
    std::ostringstream out;
    out << p;
    std::string s = out.str();
    pad(s, fill, width);
    return s;
}
std::string to_string_str(std::string_view v, char fill, int width) {
    std::string s(v);
    pad(s, fill, width);
    return s;
}
// A null pointer shows as "(null)" here and as an empty string in to_string_cstr.
std::string to_string_nullable_cstr(const char* v, char fill, int width) {
    std::string s(v ? v : "(null)");
    pad(s, fill, width);
    return s;
}
std::string to_string_cstr(const char* v, char fill, int width) {
    std::string s(v ? v : "");
    pad(s, fill, width);
    return s;
}

std::string to_string(int32_t v) { return std::to_string(v); }

std::string number_to_text(int32_t value, int base, char fill, int width) {
    std::string s;
    if (base == 8 || base == 16) {
        // Octal and hexadecimal show the two's-complement bits, as a stream does.
        s = unsigned_to_text(static_cast<uint32_t>(value), base);
    } else {
        s = std::to_string(value);
    }
    pad(s, fill, width);
    return s;
}
std::string number_to_text(uint32_t value, int base, char fill, int width) {
    std::string s = unsigned_to_text(value, base);
    pad(s, fill, width);
    return s;
}
std::string number_to_text(uint64_t value, int base, char fill, int width) {
    std::string s = unsigned_to_text(value, base);
    pad(s, fill, width);
    return s;
}

int32_t string_to_int(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit, so "12abc"
    // gives 12. On overflow it returns LLONG_MAX or LLONG_MIN, and the clamps below turn those
    // into INT32_MAX or INT32_MIN.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

} // namespace pelk
