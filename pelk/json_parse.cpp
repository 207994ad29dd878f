// The JSON reader: no recursion, a stack of elements being filled. Strings
// are taken raw (only "\u" escapes are decoded), integers wrap, commas are
// optional, there are no true and false literals.

#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/json_arena.h"

#include <cstring>
#include <iterator>
#include <vector>

namespace veskjson {

namespace {

[[noreturn]] void parse_error() { throw pelk::error_in("parse_json_"); }

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

unsigned hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw pelk::error_in("operator()");
}

// The four digits after "\u" at s[at]; the caller checked they are there.
unsigned read_unit(const char* s, size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = v * 16 + hex_digit(s[at + 2 + i]);
    return v;
}

// Any code point up to 0x10FFFF, surrogates included, in the usual byte form.
void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The string text with "\u" escapes replaced; every other byte kept.
void decode_string(const char* s, size_t n, std::string& out) {
    const void* first = std::memchr(s, '\\', n);
    if (!first) {
        out.assign(s, n);
        return;
    }
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const char* bs = static_cast<const char*>(std::memchr(s + i, '\\', n - i));
        if (!bs) {
            out.append(s + i, n - i);
            break;
        }
        const auto at = static_cast<size_t>(bs - s);
        out.append(s + i, at - i);
        if (at + 1 >= n || s[at + 1] != 'u') {
            out += '\\';
            i = at + 1;
            continue;
        }
        if (n - at < 6) parse_error();
        unsigned cp = read_unit(s, at);
        i = at + 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (n - i < 6 || s[i] != '\\' || s[i + 1] != 'u') parse_error();
            const unsigned low = read_unit(s, i);
            if (low < 0xDC00 || low > 0xDFFF) parse_error();
            cp = 0x10000 + ((cp - 0xD800) << 10 | (low - 0xDC00));
            i += 6;
        }
        put_utf8(out, cp);
    }
}

// The elements of open arrays wait in one scratch list and move into their
// array, sized once, when it closes (or when the parse fails, so that the
// tree keeps what was read). Open containers are known by their payloads,
// which stay put while the scratch list grows.
class reader {
public:
    reader(const char* text, size_t len) : s_(text), n_(len), arena_(len) {}

    void run(element& root) {
        try {
            value(root);
            while (!stack_.empty()) {
                // value() may push a frame: nothing of the top is used after it.
                if (stack_.back().array) {
                    array_step();
                } else {
                    object_step();
                }
            }
        } catch (...) {
            while (!stack_.empty()) {
                if (stack_.back().array) close_array();
                stack_.pop_back();
            }
            throw;
        }
    }

private:
    struct open_container {
        element::array_t* array;    // or null for an object
        element::object_t* object;
        size_t first;               // an array's first element in pending_
    };

    void skip_blanks() {
        while (i_ < n_ && is_blank(s_[i_])) ++i_;
    }
    void skip_separators() {
        while (i_ < n_ && (is_blank(s_[i_]) || s_[i_] == ',')) ++i_;
    }

    void open(element& e, bool array) {
        if (stack_.size() >= max_depth) parse_error();
        if (array) {
            stack_.push_back({&arena_.set_array(e), nullptr, pending_.size()});
        } else {
            stack_.push_back({nullptr, &arena_.set_object(e), 0});
        }
        ++i_;
    }

    // The text between the quote at i_ and the next equal quote.
    void string_into(std::string& out) {
        const char quote = s_[i_++];
        const char* end = static_cast<const char*>(std::memchr(s_ + i_, quote, n_ - i_));
        if (!end) {
            out.assign(s_ + i_, n_ - i_);
            i_ = n_;
            parse_error();
        }
        const auto len = static_cast<size_t>(end - (s_ + i_));
        decode_string(s_ + i_, len, out);
        i_ += len + 1;
    }

    // Reads a value into e, or opens the container it starts.
    void value(element& e) {
        skip_blanks();
        if (i_ >= n_) parse_error();
        const char c = s_[i_];
        switch (c) {
        case '"':
        case '\'': string_into(arena_.set_string(e)); return;
        case '[': open(e, true); return;
        case '{': open(e, false); return;
        case 'n':
            if (n_ - i_ < 4 || std::memcmp(s_ + i_, "null", 4) != 0) parse_error();
            i_ += 4;
            return;
        default: break;
        }
        if (c != '-' && (c < '0' || c > '9')) parse_error();
        const bool negative = c == '-';
        if (negative) ++i_;
        uint64_t v = 0;  // wraps, by design of the format
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + static_cast<uint64_t>(s_[i_++] - '0');
        arena_.set_int(e) = static_cast<int64_t>(negative ? 0 - v : v);
    }

    // The top array takes its waiting elements.
    void close_array() {
        const open_container& f = stack_.back();
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(f.first);
        f.array->reserve(f.array->size() + static_cast<size_t>(pending_.end() - first));
        f.array->insert(f.array->end(), std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
        pending_.erase(first, pending_.end());
    }

    void array_step() {
        skip_separators();
        if (i_ >= n_) parse_error();
        if (s_[i_] == ']') {
            ++i_;
            close_array();
            stack_.pop_back();
            return;
        }
        value(pending_.emplace_back());
    }

    void object_step() {
        skip_separators();
        if (i_ >= n_) parse_error();
        const char c = s_[i_];
        if (c == '}') {
            ++i_;
            stack_.pop_back();
            return;
        }
        if (c != '"' && c != '\'') parse_error();
        string_into(key_);
        if (i_ >= n_ || s_[i_] != ':') parse_error();
        ++i_;
        auto& members = *stack_.back().object;
        const size_t before = members.size();
        // Written text has its keys in order: the end is the right place
        // and costs one comparison.
        element& member = members.emplace_hint(members.end(), std::move(key_), element())->second;
        if (members.size() == before) member.clear();  // the later value of a repeated key wins
        value(member);
    }

    const char* s_;
    size_t n_;
    size_t i_ = 0;
    std::vector<open_container> stack_;
    std::vector<element> pending_;
    std::string key_;
    payload_arena arena_;
};

} // namespace

void element::parse_json_(const char* text, int len) {
    clear();
    if (!text || len < 0) len = 0;
    reader(text ? text : "", static_cast<size_t>(len)).run(*this);
}

void element::parse(const std::string& text) {
    clear();
    reader(text.data(), text.size()).run(*this);
}

} // namespace veskjson
