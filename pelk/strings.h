#pragma once
// Small text functions on byte strings, the $N$ template and code-page decoding.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

void append_hex_byte(std::string& out, uint8_t b);
int hex_digit_value(char c);
std::string to_upper(const std::string& s);
void trim_trailing_newlines(std::string& s);
void chomp_line_end(std::string& s);
// Tab, line feed, carriage return and space; nothing else.
constexpr bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
std::string_view trim_view(std::string_view s);
void trim(std::string& s);

std::vector<std::string> split_first(const std::string& s, const std::string& sep);
void split_tokens(std::vector<std::string>& out, const std::string& s, char sep);
void split_tokens_any(std::vector<std::string>& out, const std::string& s, const std::string& seps);
void split_all(std::vector<std::string>& out, const std::string& s, char sep);
void split_all_any(std::vector<std::string>& out, const std::string& s, const std::string& seps);
// count -1 means up to the end; the range is clipped to the vector.
std::string join_range(const std::string& sep, const std::vector<std::string>& parts,
                       size_t first, size_t count);
std::string join(const std::string& sep, const std::vector<std::string>& parts);

// Returns the end of the current line's content and moves position past the
// line end (CR LF counts as one).
const char* next_line(const char*& position, const char* end);
void split_lines(const std::string& text, std::vector<std::string>& out);
bool starts_with(const std::string& s, const std::string& affix);
bool ends_with(const std::string& s, const std::string& affix);

// "$N$" templates: "$$" gives "$", a lone "$" vanishes, unknown numbers render empty.
class dollar_format {
public:
    dollar_format() = default;
    explicit dollar_format(const std::string& text) { set_text(text); }
    void set_text(const std::string& text);
    // Binds the next argument number.
    dollar_format& add(std::string text);
    std::string str() const;

private:
    std::string text_;
    int next_ = 1;
    std::map<int, std::string> args_;
};

enum class text_encoding : int {
    cp437 = 0,
    iso8859_1 = 1,
    utf8 = 2,
    utf16 = 3,
    utf16_be = 4,
    utf16_le = 5,
    utf32 = 6,
    utf32_be = 7,
    utf32_le = 8,
};

} // namespace pelk

// "CP437" for 0, "ISO8859-1" for 1; throws error_in("iconv_cp") otherwise.
const char* iconv_cp(int encoding);

namespace pelk {
void iconv_convert(std::wstring& out, const std::string& in, const char* to, const char* from);
std::wstring decode_to_wide(text_encoding e, const std::string& bytes);
} // namespace pelk
