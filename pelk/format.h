#pragma once
// Pattern formatting with numbered placeholders ("%1%", "%2%", ...): parsed at
// run time (runtime_format) or prepared at build time (constexpr_format over a
// format_descriptor). Both render the same text for the same pattern.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelk {

class runtime_format {
public:
    explicit runtime_format(std::string_view pattern);
    // Binds the next argument (numbered from 1) into every slot of that number.
    runtime_format& add(std::string_view text);
    std::string str() const;

private:
    std::vector<std::string> segments_;
    std::map<int32_t, std::vector<uint32_t>> placeholders_;
    int32_t counter_ = 0;
};

struct format_piece {
    uint8_t literal_length;
    // argument number * 8 + placeholder length; argument 0 binds nothing.
    uint8_t code;
};

struct format_descriptor {
    const char* text;
    uint8_t piece_count;
    const format_piece* pieces;
};

class constexpr_format {
public:
    explicit constexpr_format(const format_descriptor& descriptor);
    constexpr_format& add(std::string_view text);
    std::string str() const;

private:
    const format_descriptor* descriptor_;
    size_t counter_ = 0;
    std::vector<std::string> args_;
};

// The flag "2024-02-15 LIB-1435 use constexpr verbose logs", read once.
bool use_constexpr_verbose_logs();

namespace format_detail {

template <size_t N>
struct fixed_string {
    char data[N]{};
    consteval fixed_string(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) data[i] = s[i];
    }
    constexpr size_t size() const { return N - 1; }
};

struct piece_buffer {
    std::array<format_piece, 256> pieces{};
    size_t count = 0;
    bool too_many = false;
    bool bad_placeholder = false;
};

constexpr void push_piece(piece_buffer& b, size_t literal, unsigned arg, unsigned placeholder) {
    // Literal runs longer than 255 bytes take several pieces without argument.
    while (literal > 255) {
        if (b.count == b.pieces.size()) { b.too_many = true; return; }
        b.pieces[b.count++] = {255, 0};
        literal -= 255;
    }
    if (b.count == b.pieces.size()) { b.too_many = true; return; }
    if (arg > 31 || placeholder > 7) { b.bad_placeholder = true; return; }
    b.pieces[b.count++] = {static_cast<uint8_t>(literal),
                           static_cast<uint8_t>(arg * 8 + placeholder)};
}

// Mirrors the runtime scanner: a literal run, then at most one placeholder.
// "%%" becomes a literal "%" plus a one-byte skip.
constexpr piece_buffer scan(const char* text, size_t size) {
    piece_buffer b;
    size_t literal = 0;  // bytes of text copied by the pending piece
    size_t i = 0;
    unsigned max_arg = 0;
    while (i < size) {
        if (text[i] != '%') { ++literal; ++i; continue; }
        if (i + 1 < size && text[i + 1] == '%') {
            push_piece(b, literal + 1, 0, 1);
            literal = 0;
            i += 2;
            continue;
        }
        size_t j = i + 1;
        unsigned number = 0;
        while (j < size && text[j] >= '0' && text[j] <= '9') {
            number = number > 1000 ? 1001 : number * 10 + unsigned(text[j] - '0');
            ++j;
        }
        if (j > i + 1 && j < size && text[j] == '%') {
            push_piece(b, literal, number, unsigned(j + 1 - i));
            if (number > max_arg) max_arg = number;
            literal = 0;
            i = j + 1;
            continue;
        }
        // Not a placeholder: the bytes stay literal text.
        literal += j - i;
        i = j;
    }
    push_piece(b, literal, 0, 0);
    // Every argument number needs a slot: pad with empty pieces.
    while (b.count < max_arg && !b.too_many) push_piece(b, 0, 0, 0);
    return b;
}

template <fixed_string S>
struct prepared {
    static constexpr piece_buffer buffer = scan(S.data, S.size());
    static_assert(!buffer.too_many, "format pattern needs more than 255 pieces");
    static_assert(!buffer.bad_placeholder, "placeholder beyond the descriptor's bounds");
    static constexpr auto pieces = [] {
        std::array<format_piece, buffer.count> out{};
        for (size_t i = 0; i < buffer.count; ++i) out[i] = buffer.pieces[i];
        return out;
    }();
    static constexpr format_descriptor descriptor{S.data, static_cast<uint8_t>(buffer.count),
                                                  pieces.data()};
};

} // namespace format_detail

// The descriptor of a pattern, made at build time: pelk::fmt<"text %1%">().
template <format_detail::fixed_string S>
constexpr const format_descriptor& fmt() {
    return format_detail::prepared<S>::descriptor;
}

// Argument conversions. Fill and width pad on the left when both are non-zero.
std::string to_string_i32(int32_t v, char fill = 0, int width = 0);
std::string to_string_u32(uint32_t v, char fill = 0, int width = 0);
std::string to_string_i64(int64_t v, char fill = 0, int width = 0);
std::string to_string_u64(uint64_t v, char fill = 0, int width = 0);
std::string to_string_u8(uint8_t v, char fill = 0, int width = 0);
std::string to_string_str(std::string_view v, char fill = 0, int width = 0);
std::string to_string_nullable_cstr(const char* v, char fill = 0, int width = 0);
std::string to_string_cstr(const char* v, char fill = 0, int width = 0);
// A pointer in the stream's form ("0x" and hexadecimal digits).
std::string to_string_ptr(const void* const& p, char fill = 0, uint8_t width = 0);
template <typename E>
    requires std::is_enum_v<E>
std::string to_string_enum(E v, char fill = 0, int width = 0) {
    return to_string_u32(static_cast<uint32_t>(v), fill, width);
}

std::string to_string(int32_t v);
// Base 8, 10 or 16 (any other base gives decimal), lower-case, left-padded.
std::string number_to_text(int32_t value, int base, char fill, int width);
std::string number_to_text(uint32_t value, int base, char fill, int width);
std::string number_to_text(uint64_t value, int base, char fill, int width);
// Decimal; 0 when the text does not start with a number; clamped to int32.
int32_t string_to_int(const std::string& text);

} // namespace pelk
