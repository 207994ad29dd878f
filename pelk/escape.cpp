/*
 * Converts text into and out of percent-encoding, builds and parses query strings, and escapes
 * text for HTML and for quoted script strings. The URL functions share url_keeps for the bytes
 * left unchanged, and decoding collects into a buffer that stays on the stack for short text. Both
 * append_js_string forms convert to UTF-16 and emit one unit at a time through put_js_unit. One
 * form writes into a string, the other into room reserved in a netbuf.
 */
#include "pelk/escape.h"

#include "pelk/netbuf.h"
#include "pelk/strings.h"
#include "pelk/utf.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelk {

namespace {

// Letters, digits and underscore stay in every mode; mode 1 adds the three marks, and any other
// mode adds nothing.
bool url_keeps(unsigned char c, int mode) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return mode == 1 && (c == '-' || c == '.' || c == '~');
}

// Decoded text stays in place up to 1 KiB and moves to the heap beyond.
class url_decode_buffer {
public:
    void push(char c) {
        // Until the first overflow every byte sits in local_. The 1025th push copies the 1024
        // local bytes into heap_, which is never empty from then on, so every later byte goes
        // there.
        if (heap_.empty() && size_ < sizeof local_) {
            local_[size_++] = c;
            return;
        }
        if (heap_.empty()) heap_.assign(local_, size_);
        heap_ += c;
    }
    std::string str() const { return heap_.empty() ? std::string(local_, size_) : heap_; }

private:
    char local_[1024];
    size_t size_ = 0;
    std::string heap_;
};

void decode_into(url_decode_buffer& out, std::string_view s, bool plus_as_space) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plus_as_space) {
            out.push(' ');
        } else if (c == '%') {
            // Fewer than two characters after '%' end the decoding: "ab%4" decodes to "ab".
            if (s.size() - i < 3) return;  // a truncated escape ends the text
            out.push(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            // Skips the two hex digits; together with the loop's ++i, this consumes the whole
            // three-character escape.
            i += 2;
        } else {
            out.push(c);
        }
    }
}

} // namespace

std::string url_encode(std::string_view s, int mode, bool space_as_plus) {
    std::string out;
    out.reserve(s.size() * 3 / 2);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Example: mode 0 with space_as_plus turns "a b-c" into "a+b%2dc"; without space_as_plus
        // the space becomes "%20".
        if (c == ' ' && space_as_plus) {
            out += '+';
        } else if (url_keeps(c, mode)) {
            out += ch;
        } else {
            out += '%';
            append_hex_byte(out, c);
        }
    }
    return out;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
    url_decode_buffer out;
    decode_into(out, s, plus_as_space);
    return out.str();
}

std::string url_decode(const std::string& s, bool plus_as_space) {
    return url_decode(std::string_view(s), plus_as_space);
}

std::string build_query(const std::map<std::string, std::string>& items, int mode) {
    std::vector<std::string> parts;
    parts.reserve(items.size());
    for (const auto& [key, value] : items) {
        // Pairs with an empty key are dropped. The map's order sorts the output by key, and spaces
        // become '+': {"a b": "1"} gives "a+b=1".
        if (key.empty()) continue;
        parts.push_back(url_encode(key, mode, true) + "=" + url_encode(value, mode, true));
    }
    return join("&", parts);
}

std::map<std::string, std::string> parse_query(std::string_view text, char pair_sep, char kv_sep) {
    std::map<std::string, std::string> out;
    std::string key, value;
    bool in_value = false;
    // Decodes and stores one pair, then resets for the next. Keys are compared after decoding, so
    // a repeated key keeps the last value.
    auto store = [&] {
        if (!key.empty()) out[url_decode(key, true)] = url_decode(value, true);
        key.clear();
        value.clear();
        in_value = false;
    };
    for (char c : text) {
        if (c == pair_sep) {
            store();
        } else if (!in_value && c == kv_sep) {
            in_value = true;
        } else if (in_value) {
            value += c;
        } else {
            key += c;
        }
    }
    // Stores the last pair, which has no pair_sep after it.
    store();
    return out;
}

void html_escape_append(std::string& out, const std::string& s) {
    // run is the start of the stretch not yet copied; each special character flushes that stretch
    // in one append before its entity.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char* replacement = nullptr;
        switch (s[i]) {
        case '\'': replacement = "&#39;"; break;
        case '&': replacement = "&amp;"; break;
        case '>': replacement = "&gt;"; break;
        case '"': replacement = "&quot;"; break;
        case '<': replacement = "&lt;"; break;
        default: continue;
        }
        out.append(s, run, i - run);
        out += replacement;
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
}

std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    html_escape_append(out, s);
    return out;
}

namespace {

// Writes one UTF-16 unit in its quoted form; returns the bytes written (1 or 6).
size_t put_js_unit(char* out, unsigned unit) {
    const bool plain = unit >= 32 && unit <= 126 && unit != '"' && unit != '&' && unit != '\'' &&
                       unit != '<' && unit != '>' && unit != '\\';
    if (plain) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    static constexpr char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = digits[(unit >> 12) & 0xF];
    out[3] = digits[(unit >> 8) & 0xF];
    out[4] = digits[(unit >> 4) & 0xF];
    out[5] = digits[unit & 0xF];
    return 6;
}

unsigned unit_at(const std::string& utf16, size_t i) {
    // UTF-16LE: the first byte is the low half of the unit.
    return static_cast<unsigned char>(utf16[i]) |
           (static_cast<unsigned>(static_cast<unsigned char>(utf16[i + 1])) << 8);
}

// The UTF-16 form of s, or nothing when the conversion failed and errors are caught.
bool to_utf16(const std::string& s, bool catch_errors, std::string& utf16) {
    try {
        utf16 = utf8_to_utf16le(s);
        return true;
    } catch (...) {
        // With catch_errors false, the conversion error reaches the caller.
        if (!catch_errors) throw;
        return false;
    }
}

} // namespace

void append_js_string(std::string& out, const std::string& s, bool catch_errors, bool double_quote) {
    const char quote = double_quote ? '"' : '\'';
    std::string utf16;
    if (!to_utf16(s, catch_errors, utf16)) {
        // Text that cannot be converted is written as a quoted '?'.
        out += quote;
        out += '?';
        out += quote;
        return;
    }
    // utf16.size() / 2 is the unit count, and with the two quotes this is the least the result
    // needs; escapes grow it further.
    out.reserve(out.size() + utf16.size() / 2 + 2);
    out += quote;
    char buffer[6];
    // The test i + 1 < size skips a trailing odd byte, so only whole units are read.
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) out.append(buffer, put_js_unit(buffer, unit_at(utf16, i)));
    out += quote;
}

void append_js_string(netbuf& out, const std::string& s, bool catch_errors, bool double_quote) {
    const char quote = double_quote ? '"' : '\'';
    std::string utf16;
    if (!to_utf16(s, catch_errors, utf16)) {
        const char text[3] = {quote, '?', quote};
        out.append_bytes(text, 3);
        return;
    }
    char* room = nullptr;
    int32_t left = 0;
    size_t remaining = utf16.size();
    // Room is taken in steps (three quarters of what is left of the input,
    // plus 8); a step may give less than asked when it reuses the tail of the
    // last chunk, so bytes are placed one room at a time.
    auto put = [&](const char* data, size_t n) {
        while (n > 0) {
            if (left == 0) {
                // Example: with 400 bytes of UTF-16 still to go, the request is 308 bytes; no
                // request exceeds 1 MiB.
                const size_t want = std::min<size_t>(remaining * 3 / 4 + 8, size_t{1} << 20);
                out.reserve_back_room(static_cast<int32_t>(want), room, left, false);
            }
            const size_t step = std::min(n, static_cast<size_t>(left));
            std::memcpy(room, data, step);
            room += step;
            left -= static_cast<int32_t>(step);
            data += step;
            n -= step;
        }
    };
    put(&quote, 1);
    char unit[6];
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        // remaining shrinks as input is used, so later requests stay near what is still needed.
        remaining = utf16.size() - i;
        put(unit, put_js_unit(unit, unit_at(utf16, i)));
    }
    // Only the closing quote is left, so any new request here asks for just 8 bytes.
    remaining = 0;
    put(&quote, 1);
    // Reserved room that was not filled is handed back, so the netbuf ends at the closing quote.
    if (left > 0) out.consume_back(left);
}

bool replace_all(std::string& s, const std::string& what, std::string_view with) {
    if (what.empty()) return false;  // nothing to find; never loops
    size_t at = s.find(what);
    if (at == std::string::npos) return false;
    std::string out;
    out.reserve(s.size());
    size_t from = 0;
    while (at != std::string::npos) {
        out.append(s, from, at - from);
        out += with;
        // Searching resumes after each match, so matches never overlap and inserted text is not
        // searched again: "aaa" with "aa" replaced by "b" gives "ba".
        from = at + what.size();
        at = s.find(what, from);
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
    return true;
}

bool string_equals(const std::string& a, std::string_view b) { return std::string_view(a) == b; }

} // namespace pelk
