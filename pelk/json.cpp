#include "pelk/json.h"

#include "pelk/exception.h"

#include <utility>

namespace veskjson {

namespace {

bool is_container(const element& e) {
    return e.kind() == element::array_kind || e.kind() == element::object_kind;
}

// Moves the array and object children of e into pending, leaving nulls.
void detach_containers(element& e, std::vector<element>& pending) {
    if (auto* a = e.array_ptr()) {
        for (auto& child : *a)
            if (is_container(child)) pending.push_back(std::move(child));
    } else if (auto* o = e.object_ptr()) {
        for (auto& member : *o)
            if (is_container(member.second)) pending.push_back(std::move(member.second));
    }
}

} // namespace

element::element(const element& other) {
    try {
        copy_from_(other);
    } catch (...) {
        clear();
        throw;
    }
}

void element::move_construct(element& other) noexcept {
    kind_ = std::exchange(other.kind_, null_kind);
    payload_ = std::exchange(other.payload_, nullptr);
}

void element::move_assign(element& other) noexcept {
    if (this == &other) return;
    // other may live inside this element's payload: take it first.
    element taken(std::move(other));
    swap(taken);
}

void element::copy_assign(const element& other) {
    if (this == &other) return;
    // Copy first, so that other may live inside this element's payload.
    element copy(other);
    swap(copy);
}

void element::swap(element& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(payload_, other.payload_);
}

void element::clear() noexcept {
    free_payload();
    kind_ = null_kind;
    payload_ = nullptr;
}

void element::free_payload() noexcept {
    if (!payload_) return;
    // Destructors of children recurse; below a modest depth that is the
    // fastest way. Deeper down, nested containers are moved out into a work
    // list first, so that destroying a deep tree never recurses further.
    static thread_local unsigned depth = 0;
    if (is_container(*this) && depth >= 64) {
        std::vector<element> pending;
        detach_containers(*this, pending);
        while (!pending.empty()) {
            element e(std::move(pending.back()));
            pending.pop_back();
            detach_containers(e, pending);
        }
    }
    ++depth;
    switch (kind_) {
    case string_kind:
    case raw_json_kind: delete static_cast<std::string*>(payload_); break;
    case array_kind: delete static_cast<array_t*>(payload_); break;
    case object_kind: delete static_cast<object_t*>(payload_); break;
    case int_kind: delete static_cast<int64_t*>(payload_); break;
    case netbuf_string_kind:
    case netbuf_raw_json_kind: delete static_cast<netbuf*>(payload_); break;
    default: break;  // unknown kinds are not ours to free
    }
    --depth;
    payload_ = nullptr;
}

void* element::switch_to(int32_t kind) {
    void* fresh = nullptr;
    switch (kind) {
    case string_kind:
    case raw_json_kind: fresh = new std::string; break;
    case array_kind: fresh = new array_t; break;
    case object_kind: fresh = new object_t; break;
    case int_kind: fresh = new int64_t(0); break;
    case netbuf_string_kind:
    case netbuf_raw_json_kind: fresh = new netbuf; break;
    default: break;
    }
    free_payload();
    kind_ = kind;
    payload_ = fresh;
    return fresh;
}

std::string& element::set_string() {
    return *static_cast<std::string*>(kind_ == string_kind ? payload_ : switch_to(string_kind));
}
std::string& element::set_raw_json() {
    return *static_cast<std::string*>(kind_ == raw_json_kind ? payload_ : switch_to(raw_json_kind));
}
netbuf& element::set_netbuf_string() {
    return *static_cast<netbuf*>(kind_ == netbuf_string_kind ? payload_ : switch_to(netbuf_string_kind));
}
netbuf& element::set_netbuf_raw_json() {
    return *static_cast<netbuf*>(kind_ == netbuf_raw_json_kind ? payload_ : switch_to(netbuf_raw_json_kind));
}
element::array_t& element::set_array() {
    return *static_cast<array_t*>(kind_ == array_kind ? payload_ : switch_to(array_kind));
}
element::object_t& element::set_object() {
    return *static_cast<object_t*>(kind_ == object_kind ? payload_ : switch_to(object_kind));
}
int64_t& element::set_int() {
    return *static_cast<int64_t*>(kind_ == int_kind ? payload_ : switch_to(int_kind));
}

std::string* element::string_ptr() {
    if (kind_ == netbuf_string_kind) {
        std::string text = static_cast<netbuf*>(payload_)->to_string();
        set_string() = std::move(text);
    }
    return kind_ == string_kind ? static_cast<std::string*>(payload_) : nullptr;
}

const std::string* element::text_payload() const noexcept {
    return kind_ == string_kind || kind_ == raw_json_kind ? static_cast<const std::string*>(payload_) : nullptr;
}
const netbuf* element::netbuf_payload() const noexcept {
    return kind_ == netbuf_string_kind || kind_ == netbuf_raw_json_kind ? static_cast<const netbuf*>(payload_)
                                                                          : nullptr;
}

const element::array_t* element::array_ptr() const noexcept {
    return kind_ == array_kind ? static_cast<const array_t*>(payload_) : nullptr;
}
element::array_t* element::array_ptr() noexcept {
    return kind_ == array_kind ? static_cast<array_t*>(payload_) : nullptr;
}
const element::object_t* element::object_ptr() const noexcept {
    return kind_ == object_kind ? static_cast<const object_t*>(payload_) : nullptr;
}
element::object_t* element::object_ptr() noexcept {
    return kind_ == object_kind ? static_cast<object_t*>(payload_) : nullptr;
}

const int64_t* element::int_ptr() const noexcept {
    return kind_ == int_kind ? static_cast<const int64_t*>(payload_) : nullptr;
}

bool element::get_int(int64_t& out) const {
    if (kind_ != int_kind) return false;
    out = *static_cast<const int64_t*>(payload_);
    return true;
}

bool element::get_string(std::string& out) const {
    if (kind_ == string_kind) {
        out = *static_cast<const std::string*>(payload_);
        return true;
    }
    if (kind_ == netbuf_string_kind) {
        out = netbuf(*static_cast<const netbuf*>(payload_)).to_string();
        return true;
    }
    return false;
}

std::string element::string_or_empty(bool* found) const {
    std::string out;
    const bool ok = get_string(out);
    if (found) *found = ok;
    return out;
}

// Deep copy without recursion: pairs of (target, source) still to fill.
void element::copy_from_(const element& other) {
    std::vector<std::pair<element*, const element*>> work;
    work.emplace_back(this, &other);
    while (!work.empty()) {
        auto [dst, src] = work.back();
        work.pop_back();
        switch (src->kind_) {
        case null_kind: break;
        case string_kind: dst->set_string() = *static_cast<const std::string*>(src->payload_); break;
        case raw_json_kind: dst->set_raw_json() = *static_cast<const std::string*>(src->payload_); break;
        case netbuf_string_kind: dst->set_netbuf_string() = *static_cast<const netbuf*>(src->payload_); break;
        case netbuf_raw_json_kind:
            dst->set_netbuf_raw_json() = *static_cast<const netbuf*>(src->payload_);
            break;
        case int_kind: dst->set_int() = *static_cast<const int64_t*>(src->payload_); break;
        case array_kind: {
            const auto& from = *static_cast<const array_t*>(src->payload_);
            auto& to = dst->set_array();
            // Sized once, so the addresses queued below stay valid.
            to.resize(from.size());
            for (size_t i = 0; i < from.size(); ++i) work.emplace_back(&to[i], &from[i]);
            break;
        }
        case object_kind: {
            const auto& from = *static_cast<const object_t*>(src->payload_);
            auto& to = dst->set_object();
            for (const auto& [key, value] : from) {
                auto it = to.emplace_hint(to.end(), key, element());
                work.emplace_back(&it->second, &value);
            }
            break;
        }
        default: throw pelk::error_in("copy_from_");
        }
    }
}

} // namespace veskjson
