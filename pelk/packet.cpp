#include "pelk/packet.h"

#include "pelk/exception.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelk {

namespace {

// Strings up to this size are popped into a zero-filled string in one call.
constexpr int32_t small_string_max = 4096;

[[noreturn]] void parse_error() { throw exception(packet_parse_error); }
[[noreturn]] void number_error() { throw exception(packet_number_error); }

// One integer field: value bytes least significant first, then the count
// byte (0x80 added for a negative value).
struct int_field {
    uint64_t magnitude;
    char count;
    int len;  // value bytes and the count byte
    // Byte by byte from the value: no wide reload of narrow stores.
    void write(char* dst) const {
        for (int i = 0; i < len - 1; ++i) dst[i] = static_cast<char>(magnitude >> (8 * i));
        dst[len - 1] = count;
    }
};

int_field encode(uint64_t magnitude, bool negative) {
    int n = 0;
    for (uint64_t m = magnitude; m != 0; m >>= 8) ++n;
    return {magnitude, static_cast<char>(n | (negative ? 0x80 : 0)), n + 1};
}

int_field encode_signed(int64_t v) {
    // The least value's magnitude 2^63 is written as is.
    const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return encode(magnitude, v < 0);
}

uint64_t decode(const unsigned char* value, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | value[i];
    return v;
}

// The signed value of a magnitude of a field of `width` bytes, or a throw
// when the magnitude does not fit the field's sign.
int64_t signed_value(uint64_t magnitude, bool negative, int width) {
    const uint64_t limit = uint64_t{1} << (8 * width - 1);
    if (negative ? (magnitude == 0 || magnitude > limit) : magnitude >= limit) number_error();
    return negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
}

// ---- netbuf form ----

void push_field(netbuf& p, const int_field& f) {
    f.write(p.reserve_back(f.len));
}

// An integer field at the end of a netbuf: value bytes, then the count byte.
struct end_field {
    uint64_t magnitude;
    bool negative;
    int len;  // value bytes and the count byte
    // The last piece when the field was read in place, otherwise null.
    const char* piece;
    int32_t piece_len;
};

// Checks the field at the end without removing it, presence before width; a
// failure removes the count byte only. A last piece that can hold any field
// is read in place, otherwise a copy of the last bytes.
end_field peek_field(netbuf& p, int width, bool is_signed) {
    end_field f{};
    unsigned char tail[9];
    const unsigned char* end = nullptr;
    int32_t avail = 0;  // bytes readable before end
    int32_t size = -1;  // read when needed
    if (p.back_piece(f.piece, f.piece_len) && f.piece_len >= int32_t{sizeof tail}) {
        end = reinterpret_cast<const unsigned char*>(f.piece) + f.piece_len;
        avail = f.piece_len;
    } else {
        f.piece = nullptr;
        size = p.size();
        if (size < 1) parse_error();
        avail = std::min<int32_t>(size, sizeof tail);
        p.peek_back_bytes(tail, avail);
        end = tail + avail;
    }
    const unsigned char count = end[-1];
    const int n = is_signed ? (count & 0x7f) : count;
    f.negative = is_signed && (count & 0x80) != 0;
    // avail is at least 9 or the whole size, width at most 8: a field that
    // is present and fits has n < avail.
    if (n > width || n >= avail) {
        if (size < 0) size = p.size();
        p.consume_back(1);
        if (size - 1 < n) parse_error();
        number_error();
    }
    f.len = n + 1;
    f.magnitude = decode(end - f.len, n);
    return f;
}

end_field pop_field(netbuf& p, int width, bool is_signed) {
    const end_field f = peek_field(p, width, is_signed);
    p.consume_back(f.len);
    return f;
}

void push_bytes_and_length(netbuf& p, const char* data, size_t len) {
    const int_field f = encode(len, false);
    if (len > static_cast<size_t>(netbuf::whole - f.len)) throw std::length_error("netbuf: size above 2 GiB");
    // Field and bytes in one reserve.
    char* dst = p.reserve_back(static_cast<int32_t>(len) + f.len);
    if (len > 0) std::memcpy(dst, data, len);
    f.write(dst + len);
}

// ---- string form ----

// Checks the field at the end of p without changing p; returns the magnitude
// and the field's length.
uint64_t peek_magnitude(const std::string& p, int width, bool is_signed, bool& negative, size_t& field_len) {
    if (p.empty()) parse_error();
    const auto count = static_cast<unsigned char>(p.back());
    const size_t n = is_signed ? (count & 0x7fu) : count;
    negative = is_signed && (count & 0x80) != 0;
    if (p.size() - 1 < n) parse_error();
    if (n > static_cast<size_t>(width)) number_error();
    field_len = n + 1;
    return decode(reinterpret_cast<const unsigned char*>(p.data()) + (p.size() - field_len), static_cast<int>(n));
}

void append_field(std::string& p, const int_field& f) {
    char bytes[9];
    f.write(bytes);
    p.append(bytes, static_cast<size_t>(f.len));
}

uint64_t packet_pop_unsigned(std::string& p) {
    bool negative = false;
    size_t field_len = 0;
    const uint64_t v = peek_magnitude(p, 8, false, negative, field_len);
    p.erase(p.size() - field_len);  // truncates; resize() may grow, and GCC warns on that path
    return v;
}

int64_t packet_pop_signed(std::string& p, int width) {
    bool negative = false;
    size_t field_len = 0;
    const uint64_t magnitude = peek_magnitude(p, width, true, negative, field_len);
    const int64_t v = signed_value(magnitude, negative, width);
    p.erase(p.size() - field_len);  // truncates; resize() may grow, and GCC warns on that path
    return v;
}

int64_t netbuf_pop_signed(netbuf& p, int width) {
    const end_field f = pop_field(p, width, true);
    return signed_value(f.magnitude, f.negative, width);
}

uint64_t netbuf_pop_unsigned(netbuf& p, int width) { return pop_field(p, width, false).magnitude; }

} // namespace

void netbuf_push_bool(netbuf& p, bool v) { p.append_byte(v ? 'T' : 'F'); }

void netbuf_push_string(netbuf& p, const std::string& v) { push_bytes_and_length(p, v.data(), v.size()); }

void netbuf_push_cstring(netbuf& p, const char* v) {
    push_bytes_and_length(p, v ? v : "", v ? std::strlen(v) : 0);
}

void netbuf_push_netbuf(netbuf& p, const netbuf& v) {
    const int32_t len = v.size();
    p.append(v);
    push_field(p, encode_signed(len));
}

void netbuf_push_int64(netbuf& p, int64_t v) { push_field(p, encode_signed(v)); }
void netbuf_push_uint64(netbuf& p, uint64_t v) { push_field(p, encode(v, false)); }
void netbuf_push_int32(netbuf& p, int32_t v) { push_field(p, encode_signed(v)); }
void netbuf_push_uint32(netbuf& p, uint32_t v) { push_field(p, encode(v, false)); }

void netbuf_pop_bool(netbuf& p, bool& v) {
    if (p.empty()) parse_error();
    char c = 0;
    p.pop_back_bytes(&c, 1);
    if (c != 'T' && c != 'F') parse_error();
    v = c == 'T';
}

void netbuf_pop_string(netbuf& p, std::string& v) {
    const end_field f = peek_field(p, 8, false);
    if (f.piece && f.magnitude <= static_cast<uint64_t>(f.piece_len - f.len)) {
        // Bytes and field in the last piece: copied out in place.
        const auto n = static_cast<int32_t>(f.magnitude);
        v.assign(f.piece + (f.piece_len - f.len - n), static_cast<size_t>(n));
        p.consume_back(n + f.len);
        return;
    }
    const int32_t left = p.size() - f.len;
    p.consume_back(f.len);
    // Compared before any narrowing: the length must fit what is left.
    if (f.magnitude > static_cast<uint64_t>(left)) parse_error();
    const auto n = static_cast<int32_t>(f.magnitude);
    if (n <= small_string_max) {
        // One table call; zero-filling this much is cheaper than walking pieces.
        v.resize(static_cast<size_t>(n));
        p.pop_back_bytes(v.data(), n);
        return;
    }
    v.clear();
    p.append_tail_to(v, n);
    p.consume_back(n);
}

void netbuf_pop_netbuf(netbuf& p, netbuf& v) {
    const end_field f = pop_field(p, 4, true);
    const int64_t len = signed_value(f.magnitude, f.negative, 4);
    const int32_t size = p.size();
    if (len < 0 || len > size) parse_error();
    const auto n = static_cast<int32_t>(len);
    if (n > 0 && p.move_back_to(v, n)) return;
    netbuf taken(p, size - n, n);
    p.consume_back(n);
    v = std::move(taken);
}

void netbuf_pop_int64(netbuf& p, long& v) { v = netbuf_pop_signed(p, 8); }
void netbuf_pop_int64(netbuf& p, long long& v) { v = netbuf_pop_signed(p, 8); }
void netbuf_pop_uint64(netbuf& p, unsigned long& v) { v = netbuf_pop_unsigned(p, 8); }
void netbuf_pop_uint64(netbuf& p, unsigned long long& v) { v = netbuf_pop_unsigned(p, 8); }
void netbuf_pop_int32(netbuf& p, int32_t& v) { v = static_cast<int32_t>(netbuf_pop_signed(p, 4)); }
void netbuf_pop_uint32(netbuf& p, uint32_t& v) { v = static_cast<uint32_t>(netbuf_pop_unsigned(p, 4)); }

void packet_push_bool(std::string& p, bool v) { p.push_back(v ? 'T' : 'F'); }

void packet_push_string(std::string& p, const std::string& v) {
    p.append(v);
    append_field(p, encode(v.size(), false));
}

void packet_push_cstring(std::string& p, const char* v) {
    const size_t len = v ? std::strlen(v) : 0;
    p.append(v ? v : "", len);
    append_field(p, encode(len, false));
}

void packet_push_int64(std::string& p, int64_t v) { append_field(p, encode_signed(v)); }
void packet_push_uint64(std::string& p, uint64_t v) { append_field(p, encode(v, false)); }
void packet_push_int32(std::string& p, int32_t v) { append_field(p, encode_signed(v)); }
void packet_push_uint32(std::string& p, uint32_t v) { append_field(p, encode(v, false)); }

void packet_pop_bool(std::string& p, bool& v) {
    if (p.empty() || (p.back() != 'T' && p.back() != 'F')) parse_error();
    v = p.back() == 'T';
    p.pop_back();
}

void packet_pop_string(std::string& p, std::string& v) {
    const uint64_t len = packet_pop_unsigned(p);
    if (len > p.size()) parse_error();
    const size_t from = p.size() - static_cast<size_t>(len);
    v.assign(p, from, static_cast<size_t>(len));
    p.resize(from);
}

void packet_pop_int64(std::string& p, long& v) { v = packet_pop_signed(p, 8); }
void packet_pop_int64(std::string& p, long long& v) { v = packet_pop_signed(p, 8); }
void packet_pop_uint64(std::string& p, unsigned long& v) { v = packet_pop_unsigned(p); }
void packet_pop_uint64(std::string& p, unsigned long long& v) { v = packet_pop_unsigned(p); }
void packet_pop_int32(std::string& p, int32_t& v) { v = static_cast<int32_t>(packet_pop_signed(p, 4)); }

} // namespace pelk

void netbuf::pop_string_vector(netbuf& packet, std::vector<std::string>& out) {
    out.clear();
    uint64_t count = 0;
    pelk::netbuf_pop_size(packet, count);
    // Each string takes at least its length byte, so the bytes left bound
    // the count worth reserving for.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(packet.size()))));
    for (uint64_t i = 0; i < count; ++i) {
        std::string s;
        pelk::netbuf_pop_string(packet, s);
        out.push_back(std::move(s));
    }
}

void netbuf::pop_string_map(netbuf& packet, std::map<std::string, std::string>& out) {
    out.clear();
    uint64_t count = 0;
    pelk::netbuf_pop_size(packet, count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string value;
        std::string key;
        pelk::netbuf_pop_string(packet, value);
        pelk::netbuf_pop_string(packet, key);
        out.emplace(std::move(key), std::move(value));  // the first read of a key stays
    }
}
