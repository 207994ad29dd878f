#pragma once
// The one JSON value type: settings and state values, command parameters,
// package and plug-in manifests. A small parser, a canonical writer (no
// blanks, members in byte order of their keys), dotted paths and the
// value-stack encoding.
//
// The layout {int32 kind, payload pointer} crosses the host boundary; every
// kind, the integer included, keeps its payload out of line. Trees built by
// parse and pop take their payloads from shared blocks (json_arena.h); that
// changes nothing an element's user sees.

#include "pelk/netbuf.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace veskjson {

class element;
class payload_arena;
// Raw {kind, payload} access for code handed elements across the host
// boundary (and for tests that plant unknown kinds).
struct element_access;

// Containers nested deeper than this are refused by the parser and by pop,
// so that peer text or packets cannot exhaust the stack of later readers.
inline constexpr size_t max_depth = 512;

// Takes the first component of a path ("a.b[2].c", "list[]", "[+1]"):
// true for an index component (head empty, index and insert set), false for
// a key (head); see element::get_or_create for what the parts mean.
bool split_path(const std::string& path, std::string& head, std::string& rest, int& index, bool& insert);

class element {
public:
    enum kind_t : int32_t {
        null_kind = 0,
        string_kind = 1,
        array_kind = 2,
        object_kind = 3,
        int_kind = 4,
        raw_json_kind = 5,
        netbuf_string_kind = 6,
        netbuf_raw_json_kind = 7,
    };
    using array_t = std::vector<element>;
    using object_t = std::map<std::string, element>;

    element() noexcept = default;
    element(const element& other);
    element(element&& other) noexcept { move_construct(other); }
    element& operator=(const element& other) {
        copy_assign(other);
        return *this;
    }
    element& operator=(element&& other) noexcept {
        move_assign(other);
        return *this;
    }
    ~element() {
        if (payload_) free_payload();
    }

    void move_construct(element& other) noexcept;
    void move_assign(element& other) noexcept;
    void copy_assign(const element& other);
    void swap(element& other) noexcept;

    int32_t kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == null_kind; }
    // Frees the payload; the element is null afterwards.
    void clear() noexcept;

    // With the kind already in place the payload is returned unchanged;
    // otherwise the element switches to the kind with an empty payload.
    std::string& set_string();
    std::string& set_raw_json();
    netbuf& set_netbuf_string();
    netbuf& set_netbuf_raw_json();
    array_t& set_array();
    object_t& set_object();
    int64_t& set_int();

    // A netbuf_string element becomes a string element first; null for
    // every kind but string.
    std::string* string_ptr();
    // The text of a string or raw_json element, the netbuf of a
    // netbuf_string or netbuf_raw_json element; null for other kinds.
    const std::string* text_payload() const noexcept;
    const netbuf* netbuf_payload() const noexcept;
    // The payloads of arrays and objects; null for other kinds.
    const array_t* array_ptr() const noexcept;
    array_t* array_ptr() noexcept;
    const object_t* object_ptr() const noexcept;
    object_t* object_ptr() noexcept;
    // The integer of an int element; null for other kinds.
    const int64_t* int_ptr() const noexcept;

    bool get_int(int64_t& out) const;
    // The text of a string or netbuf_string element.
    bool get_string(std::string& out) const;
    std::string string_or_empty(bool* found = nullptr) const;

    // Never creates anything; null when a component is missing or meets
    // the wrong kind. Addresses stay valid until the container changes.
    const element* find(const std::string& path) const;
    std::string get_string_at(const std::string& path, bool* found = nullptr,
                              const std::string& default_value = std::string()) const;
    element& get_or_create(const std::string& path);
    // Both throw "invalid_path" for what is not there.
    void erase(const std::string& path);
    void erase_index(int index);

    // Replace the element by the value read from the text; failures throw
    // error_in "parse_json_" (or "operator()" for a bad "\u" digit) and keep
    // what was built so far. Bytes after the value are not read.
    void parse_json_(const char* text, int len);
    void parse(const std::string& text);

    // The canonical written form, appended.
    void to_javascript(netbuf& out) const;
    std::string to_javascript_string() const;

    // The value-stack encoding: the value's fields, then its kind.
    void push(netbuf& out) const;
    // Reads one value into this element (callers pop into a null element);
    // keep_netbuf keeps strings as netbuf_string elements sharing the
    // packet's bytes.
    void pop(netbuf& in, bool keep_netbuf);

private:
    friend struct element_access;
    friend class payload_arena;

    void copy_from_(const element& other);
    void free_payload() noexcept;
    // arena: where the new payload comes from; null for its own allocation.
    void* switch_to(int32_t kind, payload_arena* arena = nullptr);

    int32_t kind_ = null_kind;
    void* payload_ = nullptr;
};

static_assert(sizeof(void*) != 8 || sizeof(element) == 16, "element layout crosses the host boundary");

inline void swap(element& a, element& b) noexcept { a.swap(b); }

} // namespace veskjson
