// Dotted paths over elements: keys joined by ".", indexes in brackets.

#include "pelk/exception.h"
#include "pelk/json.h"

#include <sstream>

namespace veskjson {

namespace {

// The one error raised by get_or_create, erase and erase_index when a path cannot be followed or
// built.
[[noreturn]] void invalid_path() { throw pelk::exception("invalid_path"); }

} // namespace

// Splits off the first component: false with the key in head, or true with the bracket index in
// index (-1 for "[]") and insert set by a leading '+'. "a[2].b" gives head "a" and rest "[2].b",
// and the next call gives index 2 and rest "b". rest and index stay untouched where the path
// supplies none.
bool split_path(const std::string& path, std::string& head, std::string& rest, int& index, bool& insert) {
    const size_t dot = path.find('.');
    std::string component;
    if (dot == std::string::npos) {
        component = path;
    } else {
        component = path.substr(0, dot);
        rest = path.substr(dot + 1);
    }
    const size_t open = component.find('[');
    if (open == std::string::npos || component.find(']', open + 1) == std::string::npos) {
        head = std::move(component);
        return false;
    }
    if (open > 0) {
        head = component.substr(0, open);
        // The bracket part is taken from path, not component, so it keeps everything after it,
        // dots included.
        rest = path.substr(open);
        return false;
    }
    head.clear();
    insert = false;
    std::string text = component.substr(1, component.find(']', 1) - 1);
    if (text.empty()) {
        index = -1;
        return true;
    }
    if (text[0] == '+') {
        insert = true;
        text.erase(0, 1);
        // "[+]" keeps the caller's index, which callers set to 0, so get_or_create inserts at the
        // front.
        if (text.empty()) return true;
    }
    std::istringstream in(text);
    int value = 0;
    in >> value;
    index = value;
    return true;
}

// Walks the path read-only, returning null when a key is missing, an index is out of range or a
// step meets the wrong container; an empty path returns this element.
const element* element::find(const std::string& path) const {
    const element* at = this;
    std::string remaining = path;
    while (!remaining.empty()) {
        std::string head, rest;
        int index = 0;
        bool insert = false;
        if (split_path(remaining, head, rest, index, insert)) {
            const auto* a = at->array_ptr();
            if (!a) return nullptr;
            if (index == -1) {
                if (a->empty()) return nullptr;
                at = &a->back();
            } else if (index >= 0 && static_cast<size_t>(index) < a->size()) {
                at = &(*a)[static_cast<size_t>(index)];
            } else {
                return nullptr;
            }
        } else {
            const auto* o = at->object_ptr();
            if (!o) return nullptr;
            auto it = o->find(head);
            if (it == o->end()) return nullptr;
            at = &it->second;
        }
        remaining = std::move(rest);
    }
    return at;
}

// found, when given, is true only if the path resolves to an element that get_string accepts;
// otherwise default_value is returned.
std::string element::get_string_at(const std::string& path, bool* found, const std::string& default_value) const {
    std::string out;
    const element* e = find(path);
    const bool ok = e && e->get_string(out);
    if (found) *found = ok;
    return ok ? out : default_value;
}

// Like find, but builds what is missing. On an empty element, "a.b[3]" makes members a and b, an
// array of four default elements, and returns the last; "[]" appends a new element each time.
element& element::get_or_create(const std::string& path) {
    element* at = this;
    std::string remaining = path;
    while (!remaining.empty()) {
        std::string head, rest;
        int index = 0;
        bool insert = false;
        if (split_path(remaining, head, rest, index, insert)) {
            auto& a = at->set_array();
            if (index == -1) {
                a.emplace_back();
                at = &a.back();
            } else {
                // Other negative indexes name no element and could not be grown to.
                if (index < 0) invalid_path();
                const auto n = static_cast<size_t>(index);
                // "[+1]" on three elements inserts at 1, giving four; at or past the end no insert
                // happens and the array is grown below instead.
                if (insert && !a.empty() && n < a.size()) a.emplace(a.begin() + index);
                if (n >= a.size()) a.resize(n + 1);
                at = &a[n];
            }
        } else {
            at = &at->set_object()[head];
        }
        remaining = std::move(rest);
    }
    return *at;
}

void element::erase(const std::string& path) {
    if (path.empty()) {
        clear();
        return;
    }
    std::vector<std::string> parts;
    // Empty parts are skipped, so "a..b" acts as "a.b" and a path of only dots is rejected below.
    for (size_t from = 0; from <= path.size();) {
        size_t dot = path.find('.', from);
        if (dot == std::string::npos) dot = path.size();
        if (dot > from) parts.push_back(path.substr(from, dot - from));
        from = dot + 1;
    }
    if (parts.empty()) invalid_path();
    element* at = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // find never creates, so the address is one of ours.
        at = const_cast<element*>(at->find(parts[i]));
        if (!at) invalid_path();
    }
    std::string head, rest;
    int index = 0;
    bool insert = false;
    if (split_path(parts.back(), head, rest, index, insert)) {
        at->erase_index(index);
        return;
    }
    auto* o = at->object_ptr();
    if (!o) invalid_path();
    auto it = o->find(head);
    if (it == o->end()) invalid_path();
    // A key with a bracket, such as "b[2]", leaves "[2]" in rest: member b stays and its element 2
    // is removed.
    if (rest.empty()) {
        o->erase(it);
        return;
    }
    std::string inner_head, inner_rest;
    index = 0;
    if (!split_path(rest, inner_head, inner_rest, index, insert)) invalid_path();
    it->second.erase_index(index);
}

// -1 removes the last element; other indexes must lie inside the array, and a non-array throws.
void element::erase_index(int index) {
    auto* a = array_ptr();
    if (!a) invalid_path();
    if (index == -1) {
        if (a->empty()) invalid_path();
        a->pop_back();
        return;
    }
    if (index < 0 || static_cast<size_t>(index) >= a->size()) invalid_path();
    a->erase(a->begin() + index);
}

} // namespace veskjson
