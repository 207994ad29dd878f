/*
 * Byte-string helpers for hex, case, trimming, splitting, joining and lines, a small $N$ template
 * renderer, and conversion of text_encoding text to wide strings, by iconv for the two code pages
 * and by the UTF decoders for the rest.
 */
#include "pelk/strings.h"

#include "pelk/exception.h"
#include "pelk/utf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iconv.h>
#include <sstream>

namespace pelk {

void append_hex_byte(std::string& out, uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 0x0f];
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any character that is not a hex digit gives 0.
    return 0;
}

std::string to_upper(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void trim_trailing_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

// Removes at most one line end: "\r\n", "\n" or a lone "\r"; "a\n\n" becomes "a\n".
void chomp_line_end(std::string& s) {
    if (s.empty()) return;
    if (s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r') s.pop_back();
    } else if (s.back() == '\r') {
        s.pop_back();
    }
}

std::string_view trim_view(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

void trim(std::string& s) {
    const std::string_view v = trim_view(s);
    if (v.size() == s.size()) return;
    const size_t offset = static_cast<size_t>(v.data() - s.data());
    // The tail is erased first so that offset still points at the start of the kept text.
    s.erase(offset + v.size());
    s.erase(0, offset);
}

std::vector<std::string> split_first(const std::string& s, const std::string& sep) {
    // An empty separator or no match gives a single part, the whole string; otherwise two parts
    // around the first match.
    const size_t at = sep.empty() ? std::string::npos : s.find(sep);
    if (at == std::string::npos) return {s};
    return {s.substr(0, at), s.substr(at + sep.size())};
}

namespace {
template <typename IsSep>
void split_impl(std::vector<std::string>& out, const std::string& s, IsSep is_sep, bool keep_empty) {
    size_t start = 0;
    // i runs up to s.size() so the last field is emitted. With keep_empty, "a,,b" gives "a", "",
    // "b" and "" gives one empty field; without it, "a", "b" and nothing.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || is_sep(s[i])) {
            if (keep_empty || i > start) out.emplace_back(s, start, i - start);
            start = i + 1;
        }
    }
}
} // namespace

void split_tokens(std::vector<std::string>& out, const std::string& s, char sep) {
    split_impl(out, s, [sep](char c) { return c == sep; }, false);
}

void split_tokens_any(std::vector<std::string>& out, const std::string& s, const std::string& seps) {
    split_impl(out, s, [&seps](char c) { return seps.find(c) != std::string::npos; }, false);
}

void split_all(std::vector<std::string>& out, const std::string& s, char sep) {
    split_impl(out, s, [sep](char c) { return c == sep; }, true);
}

void split_all_any(std::vector<std::string>& out, const std::string& s, const std::string& seps) {
    split_impl(out, s, [&seps](char c) { return seps.find(c) != std::string::npos; }, true);
}

std::string join_range(const std::string& sep, const std::vector<std::string>& parts,
                       size_t first, size_t count) {
    if (first >= parts.size()) return {};
    // Clipped to the vector: parts {a,b,c}, first 1, count 5 gives "b" sep "c".
    const size_t last = (count == static_cast<size_t>(-1) || count > parts.size() - first)
                            ? parts.size()
                            : first + count;
    std::string out;
    for (size_t i = first; i < last; ++i) {
        if (i != first) out += sep;
        out += parts[i];
    }
    return out;
}

std::string join(const std::string& sep, const std::vector<std::string>& parts) {
    return join_range(sep, parts, 0, static_cast<size_t>(-1));
}

const char* next_line(const char*& position, const char* end) {
    const char* p = position;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    const char* content_end = p;
    if (p < end) {
        // CR LF counts as one line end; a lone CR or LF also ends the line.
        if (*p == '\r' && p + 1 < end && p[1] == '\n') p += 2;
        else ++p;
    }
    position = p;
    return content_end;
}

void split_lines(const std::string& text, std::vector<std::string>& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    // A leading UTF-8 byte order mark is skipped. A last line without an end is still added, but a
    // trailing line end adds no empty line.
    if (text.size() >= 3 && static_cast<unsigned char>(p[0]) == 0xEF &&
        static_cast<unsigned char>(p[1]) == 0xBB && static_cast<unsigned char>(p[2]) == 0xBF)
        p += 3;
    while (p < end) {
        const char* start = p;
        const char* content_end = next_line(p, end);
        out.emplace_back(start, content_end);
    }
}

bool starts_with(const std::string& s, const std::string& affix) {
    return affix.size() <= s.size() && s.compare(0, affix.size(), affix) == 0;
}

bool ends_with(const std::string& s, const std::string& affix) {
    return affix.size() <= s.size() && s.compare(s.size() - affix.size(), affix.size(), affix) == 0;
}

void dollar_format::set_text(const std::string& text) {
    // Numbering restarts at 1; earlier bound arguments stay until the next add calls replace them.
    text_ = text;
    next_ = 1;
}

dollar_format& dollar_format::add(std::string text) {
    args_[next_++] = std::move(text);
    return *this;
}

std::string dollar_format::str() const {
    std::string out;
    out.reserve(text_.size());
    size_t i = 0;
    while (i < text_.size()) {
        const char c = text_[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        // Text between two dollars is read as a number; with argument 1 bound to "x", "a$1$b$$"
        // renders "axb$". Text not starting with a number reads as 0, which add never binds, so it
        // renders empty.
        const size_t close = text_.find('$', i + 1);
        if (close == std::string::npos) {
            ++i;  // a lone "$" is dropped
            continue;
        }
        if (close == i + 1) {
            out += '$';
        } else {
            std::istringstream in(text_.substr(i + 1, close - i - 1));
            int number = 0;
            if (!(in >> number)) number = 0;
            auto it = args_.find(number);
            if (it != args_.end()) out += it->second;
        }
        i = close + 1;
    }
    return out;
}

void iconv_convert(std::wstring& out, const std::string& in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw errno_error("convert", "iconv_open");
    struct closer {
        iconv_t cd;
        bool closed = false;
        ~closer() {
            if (!closed) iconv_close(cd);
        }
    } guard{cd};

    // Output is drained into out after every call, so E2BIG just loops with an emptied buffer. The
    // byte count is divided by sizeof(wchar_t), matching the WCHAR_T target decode_to_wide passes.
    char buffer[65536];
    char* input = const_cast<char*>(in.data());
    size_t input_left = in.size();
    while (input_left > 0) {
        char* output = buffer;
        size_t output_left = sizeof buffer;
        const size_t r = iconv(cd, &input, &input_left, &output, &output_left);
        out.append(reinterpret_cast<const wchar_t*>(buffer),
                   static_cast<size_t>(output - buffer) / sizeof(wchar_t));
        if (r == static_cast<size_t>(-1)) {
            // An invalid byte is skipped and conversion goes on; an incomplete sequence at the end
            // stops it and is dropped; any other error throws, the guard closing the descriptor.
            if (errno == EILSEQ) {
                ++input;
                --input_left;
            } else if (errno == EINVAL) {
                break;
            } else if (errno != E2BIG) {
                throw errno_error("convert", "iconv");
            }
        }
    }
    // Marked closed first so the guard does not close again when iconv_close fails and throws.
    guard.closed = true;
    if (iconv_close(cd) != 0) throw errno_error("convert", "iconv_close");
}

std::wstring decode_to_wide(text_encoding e, const std::string& bytes) {
    std::wstring out;
    switch (e) {
    case text_encoding::cp437:
    case text_encoding::iso8859_1:
        // Only cp437 and iso8859_1 reach iconv, through iconv_cp's names for 0 and 1.
        iconv_convert(out, bytes, "WCHAR_T", iconv_cp(static_cast<int>(e)));
        return out;
    case text_encoding::utf8:
        return utf8_to_wide(bytes);
    case text_encoding::utf16:
    case text_encoding::utf16_le:
        // Plain utf16 and utf32 are decoded the same way as their _le forms.
        return utf16_to_wide(bytes, true);
    case text_encoding::utf16_be:
        return utf16_to_wide(bytes, false);
    case text_encoding::utf32:
    case text_encoding::utf32_le:
        return utf32_to_wide(bytes, true);
    case text_encoding::utf32_be:
        return utf32_to_wide(bytes, false);
    }
    // Only values outside the enumerators fall through the switch, and iconv_cp throws for them,
    // so the return is not reached.
    iconv_cp(static_cast<int>(e));  // throws for every other value
    return out;
}

} // namespace pelk

const char* iconv_cp(int encoding) {
    switch (encoding) {
    case 0: return "CP437";
    case 1: return "ISO8859-1";
    default: throw pelk::error_in("iconv_cp");
    }
}
