/*
 * Converts text between UTF-8, UTF-16, UTF-32 and wide strings. Each convert_ function advances
 * the source and target pointers it is given and returns a utf_result saying why it stopped,
 * leaving the source on the first unit not consumed. drive and unit_input loop these functions
 * over fixed stack buffers. They hand on each filled part, skip one unit after an illegal stop and
 * end on an incomplete tail. The wrappers that call a converter pass lenient as true.
 */
#include "pelk/utf.h"

#include "pelk/exception.h"

#include <cstring>

namespace pelk {

namespace {

constexpr uint32_t replacement = 0xFFFD;
constexpr uint32_t max_legal = 0x10FFFF;

// Length of the rest of a sequence from its lead byte: 0 below C0, which covers ASCII and stray
// continuation bytes, then 1 to 5. For example, E2 gives 2.
constexpr uint8_t trailing_bytes(uint8_t lead) {
    return lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
}

constexpr uint32_t utf8_offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                      0x03C82080u, 0xFA082080u, 0x82082080u};
constexpr uint8_t first_byte_mark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Every trailing byte must be 80 to BF. The second byte gets tighter bounds after E0, ED, F0 and
// F4, which keep out overlong forms, surrogates and values past 10FFFF. A lead of 80 to C1 or
// above F4 fails, so a stray continuation byte alone is illegal.
bool legal_utf8(const uint8_t* seq, int length) {
    if (length < 1 || length > 4) return false;
    const uint8_t lead = seq[0];
    for (int i = length - 1; i >= 1; --i) {
        const uint8_t a = seq[i];
        if (a > 0xBF || a < 0x80) return false;  // every trailing byte is 80 to BF
        if (i == 1) {
            switch (lead) {
            case 0xE0: if (a < 0xA0) return false; break;
            case 0xED: if (a > 0x9F) return false; break;
            case 0xF0: if (a < 0x90) return false; break;
            case 0xF4: if (a > 0x8F) return false; break;
            default: if (a < 0x80) return false;
            }
        } else if (a < 0x80) {
            return false;
        }
    }
    if (lead >= 0x80 && lead < 0xC2) return false;
    return lead <= 0xF4;
}

// Reads one UTF-8 sequence; the caller checked that it is complete and legal.
uint32_t decode_utf8(const uint8_t*& src, int extra) {
    // Adds each byte and shifts by 6. The marker bits left in the sum come off at once through
    // utf8_offsets[extra], so extra must stay within 0 to 5.
    uint32_t ch = 0;
    for (int i = 0; i < extra; ++i) {
        ch += *src++;
        ch <<= 6;
    }
    ch += *src++;
    return ch - utf8_offsets[extra];
}

// Runs convert into an N-unit stack buffer and emits what each call wrote; a full buffer just
// starts another round. An illegal stop skips one byte. For a bad sequence the lead is dropped,
// and each of its trailing bytes then fails and is dropped in turn.
template <typename Unit, size_t N, typename Convert, typename Emit>
void drive(const uint8_t* begin, const uint8_t* end, Convert convert, Emit emit) {
    (void)sizeof(Unit);
    const uint8_t* p = begin;
    while (p < end) {
        Unit buffer[N];
        Unit* t = buffer;
        const uint8_t* start = p;
        const utf_result r = convert(p, end, t, buffer + N);
        if (t != buffer) emit(buffer, static_cast<size_t>(t - buffer));
        switch (r) {
        case utf_ok:
        case utf_target_exhausted:
            break;
        case utf_source_illegal:
            if (p >= end) throw error_in("move");
            ++p;  // drop the offending byte
            break;
        case utf_source_exhausted:
            // Input ending in E2 82 needs three bytes with two left: it stops with nothing
            // consumed, and both bytes are dropped.
            if (p == start) return;  // the incomplete tail is dropped
            break;
        default:
            throw error_in("convert");
        }
    }
}

// UTF-16 or UTF-32 bytes staged into native units, 256 at a time, swapped
// for big-endian input. Only whole units count.
template <typename Unit>
class unit_input {
public:
    // Counts whole units only: 7 bytes of UTF-16 are 3 units, and the odd byte is never read.
    unit_input(const std::string& bytes, bool little_endian)
        : data_(reinterpret_cast<const uint8_t*>(bytes.data())),
          total_(bytes.size() / sizeof(Unit)), little_endian_(little_endian) {}

    bool empty() const { return position_ >= total_; }
    // Stages the next window and returns its size.
    size_t stage() {
        // Copies up to 256 units with memcpy, so the bytes need no alignment. Staging starts again
        // at the new position after each move, so unconsumed units are seen again.
        count_ = total_ - position_ < 256 ? total_ - position_ : 256;
        std::memcpy(buffer_, data_ + position_ * sizeof(Unit), count_ * sizeof(Unit));
        if (!little_endian_) {
            for (size_t i = 0; i < count_; ++i) buffer_[i] = swap(buffer_[i]);
        }
        return count_;
    }
    const Unit* window() const { return buffer_; }
    void move(size_t units) {
        if (units > total_ - position_) throw error_in("move");
        position_ += units;
    }

private:
    static Unit swap(Unit u) {
        if constexpr (sizeof(Unit) == 2) return static_cast<Unit>(__builtin_bswap16(u));
        else return static_cast<Unit>(__builtin_bswap32(u));
    }
    const uint8_t* data_;
    size_t total_;
    size_t position_ = 0;
    bool little_endian_;
    Unit buffer_[256];
    size_t count_ = 0;
};

} // namespace

bool is_legal_utf8(const char* seq, int length) {
    return legal_utf8(reinterpret_cast<const uint8_t*>(seq), length);
}

utf_result convert_utf8_to_utf16(const uint8_t*& src, const uint8_t* src_end, uint16_t*& dst,
                                 uint16_t* dst_end, bool lenient) {
    while (src < src_end) {
        const int extra = trailing_bytes(*src);
        // extra trailing bytes need extra+1 bytes left; otherwise src stays on the lead byte.
        if (extra >= src_end - src) return utf_source_exhausted;
        if (!legal_utf8(src, extra + 1)) return utf_source_illegal;
        const uint8_t* start = src;
        uint32_t ch = decode_utf8(src, extra);
        // The target is checked after decoding, so src goes back to the lead byte and the sequence
        // is decoded again in the next buffer.
        if (dst >= dst_end) {
            src = start;
            return utf_target_exhausted;
        }
        if (ch <= 0xFFFF) {
            if (is_surrogate(ch)) {
                if (!lenient) {
                    src = start;
                    return utf_source_illegal;
                }
                *dst++ = replacement;
            } else {
                *dst++ = static_cast<uint16_t>(ch);
            }
        } else if (ch > max_legal) {
            if (!lenient) {
                src = start;
                return utf_source_illegal;
            }
            *dst++ = replacement;
        } else {
            // A supplementary character needs two free units; with one left, it waits for the next
            // buffer.
            if (dst + 1 >= dst_end) {
                src = start;
                return utf_target_exhausted;
            }
            // U+1F600 less 10000 is F600. Its top ten bits, 3D, give D83D and its low ten bits,
            // 200, give DE00.
            ch -= 0x10000;
            *dst++ = static_cast<uint16_t>((ch >> 10) + 0xD800);
            *dst++ = static_cast<uint16_t>((ch & 0x3FF) + 0xDC00);
        }
    }
    return utf_ok;
}

utf_result convert_utf8_to_utf32(const uint8_t*& src, const uint8_t* src_end, uint32_t*& dst,
                                 uint32_t* dst_end, bool lenient) {
    while (src < src_end) {
        const int extra = trailing_bytes(*src);
        if (extra >= src_end - src) return utf_source_exhausted;
        if (!legal_utf8(src, extra + 1)) return utf_source_illegal;
        const uint8_t* start = src;
        uint32_t ch = decode_utf8(src, extra);
        if (dst >= dst_end) {
            src = start;
            return utf_target_exhausted;
        }
        if (is_surrogate(ch) || ch > max_legal) {
            if (!lenient) {
                src = start;
                return utf_source_illegal;
            }
            ch = replacement;
        }
        *dst++ = ch;
    }
    return utf_ok;
}

utf_result convert_utf16_to_utf32(const uint16_t*& src, const uint16_t* src_end, uint32_t*& dst,
                                  uint32_t* dst_end, bool lenient) {
    while (src < src_end) {
        const uint16_t* start = src;
        uint32_t ch = *src++;
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            if (src >= src_end) {
                src = start;
                return utf_source_exhausted;
            }
            const uint32_t ch2 = *src;
            if (ch2 >= 0xDC00 && ch2 <= 0xDFFF) {
                // D83D DE00 gives (3D << 10) + 200 + 10000 = 1F600.
                ch = ((ch - 0xD800) << 10) + (ch2 - 0xDC00) + 0x10000;
                ++src;
            } else if (!lenient) {
                src = start;
                return utf_source_illegal;
            }
        } else if (!lenient && ch >= 0xDC00 && ch <= 0xDFFF) {
            src = start;
            return utf_source_illegal;
        }
        if (dst >= dst_end) {
            src = start;
            return utf_target_exhausted;
        }
        *dst++ = ch;
    }
    return utf_ok;
}

utf_result convert_utf32_to_utf8(const uint32_t*& src, const uint32_t* src_end, uint8_t*& dst,
                                 uint8_t* dst_end, bool lenient) {
    while (src < src_end) {
        uint32_t ch = *src;
        if (!lenient && is_surrogate(ch)) return utf_source_illegal;
        int bytes;
        if (ch < 0x80) bytes = 1;
        else if (ch < 0x800) bytes = 2;
        else if (ch < 0x10000) bytes = 3;
        else if (ch <= max_legal) bytes = 4;
        else {
            bytes = 3;
            ch = replacement;
        }
        // Nothing of a character is written unless all its bytes fit; src advances only then.
        if (dst_end - dst < bytes) return utf_target_exhausted;
        ++src;
        uint8_t* p = dst + bytes;
        switch (bytes) {
        // Bytes are filled from the last back to the lead, each trailing byte keeping the low six
        // bits under a 10 prefix. 20AC ends in AC, then 82.
        case 4: *--p = static_cast<uint8_t>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
        case 3: *--p = static_cast<uint8_t>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
        case 2: *--p = static_cast<uint8_t>((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
        default: *--p = static_cast<uint8_t>(ch | first_byte_mark[bytes]);
        }
        dst += bytes;
    }
    return utf_ok;
}

std::wstring utf8_to_wide(const std::string& utf8) {
    std::wstring out;
    const auto* begin = reinterpret_cast<const uint8_t*>(utf8.data());
    drive<uint32_t, 64>(
        begin, begin + utf8.size(),
        [](const uint8_t*& s, const uint8_t* e, uint32_t*& d, uint32_t* de) {
            return convert_utf8_to_utf32(s, e, d, de, true);
        },
        [&out](const uint32_t* units, size_t n) {
            for (size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(units[i]);
        });
    return out;
}

void utf8_to_utf16(const std::string& utf8, std::string& out, bool little_endian) {
    const auto* begin = reinterpret_cast<const uint8_t*>(utf8.data());
    drive<uint16_t, 128>(
        begin, begin + utf8.size(),
        [](const uint8_t*& s, const uint8_t* e, uint16_t*& d, uint16_t* de) {
            return convert_utf8_to_utf16(s, e, d, de, true);
        },
        [&out, little_endian](const uint16_t* units, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const auto lo = static_cast<char>(units[i] & 0xFF);
                const auto hi = static_cast<char>(units[i] >> 8);
                if (little_endian) {
                    out += lo;
                    out += hi;
                } else {
                    out += hi;
                    out += lo;
                }
            }
        });
}

std::string utf8_to_utf16le(const std::string& utf8) {
    std::string out;
    // Twice the input is an upper bound: each UTF-8 byte yields at most two output bytes.
    out.reserve(utf8.size() * 2);
    utf8_to_utf16(utf8, out, true);
    return out;
}

std::wstring utf16_to_wide(const std::string& bytes, bool little_endian) {
    std::wstring out;
    unit_input<uint16_t> in(bytes, little_endian);
    while (!in.empty()) {
        const size_t available = in.stage();
        const uint16_t* window = in.window();
        const uint16_t* s = window;
        uint32_t buffer[64];
        uint32_t* d = buffer;
        // The 64-unit target may fill before the 256-unit window is used; the position moves by
        // what was consumed, and the rest is staged again.
        const utf_result r = convert_utf16_to_utf32(s, window + available, d, buffer + 64, true);
        for (uint32_t* p = buffer; p < d; ++p) out += static_cast<wchar_t>(*p);
        const auto consumed = static_cast<size_t>(s - window);
        switch (r) {
        case utf_ok:
        case utf_target_exhausted:
            in.move(consumed);
            break;
        case utf_source_illegal:
            in.move(consumed + 1);
            break;
        // A high surrogate ending the window is staged again as the next window's first unit, so a
        // pair split across windows is joined. Only as the last unit overall is nothing consumed,
        // and then it is dropped.
        case utf_source_exhausted:
            if (consumed == 0) return out;
            in.move(consumed);
            break;
        default:
            throw error_in("convert");
        }
    }
    return out;
}

std::wstring utf32_to_wide(const std::string& bytes, bool little_endian) {
    std::wstring out;
    unit_input<uint32_t> in(bytes, little_endian);
    while (!in.empty()) {
        const size_t n = in.stage();
        const uint32_t* w = in.window();
        for (size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(w[i]);
        in.move(n);
    }
    return out;
}

void utf32_to_utf8(const uint32_t* code_points, size_t count, utf8_sink sink, void* user) {
    const uint32_t* s = code_points;
    const uint32_t* end = code_points + count;
    while (s < end) {
        uint8_t buffer[256];
        uint8_t* d = buffer;
        // Converts leniently into 256-byte chunks, each passed to sink with user as it fills.
        const utf_result r = convert_utf32_to_utf8(s, end, d, buffer + sizeof buffer, true);
        if (d != buffer) sink(user, reinterpret_cast<const char*>(buffer), static_cast<size_t>(d - buffer));
        if (r != utf_ok && r != utf_target_exhausted) throw error_in("convert");
    }
}

} // namespace pelk
