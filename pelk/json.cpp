/*
 * Implements element's payload life cycle and the arena that builds payloads into shared blocks.
 * Each payload sits right after an 8-byte header naming its block, or null for a payload with its
 * own allocation. make_payload places a payload; release_storage returns it either to the heap or
 * to a block_release, which batches decrements of a block's live count. payload_arena starts each
 * block's count at a large bias and, on closing it, takes back the bias less the payloads handed
 * out, so the block is freed with its last live payload. free_payload and copy_from_ both walk
 * trees with explicit lists instead of recursion.
 */
#include "pelk/json.h"

#include "pelk/exception.h"
#include "pelk/json_arena.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace veskjson {

namespace {

// take() advances in multiples of 8 past an 8-byte block header, and each payload starts 8 bytes
// past its own header, so 8-byte alignment is all a payload can count on.
static_assert(alignof(std::string) <= 8 && alignof(element::array_t) <= 8 && alignof(element::object_t) <= 8 &&
                  alignof(netbuf) <= 8 && alignof(int64_t) <= 8,
              "payloads sit 8-aligned behind their header");

// Payload blocks: the first is sized from the input, later ones double up
// to the cap, which bounds what one element kept from a tree holds on to.
constexpr size_t first_block_min = 128;
constexpr size_t block_max = 32 * 1024;
// Added to a block's count while it is being filled (see payload_block).
constexpr int64_t filling_bias = int64_t{1} << 40;

// 13 becomes 16, and 16 stays 16.
constexpr size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

payload_header* header_of(void* payload) { return static_cast<payload_header*>(payload) - 1; }

// fetch_sub returns the value before the subtraction, so equality with n means this call took the
// count to zero. For example, with live at 3 and n at 3, the block is destroyed here; acq_rel
// orders the other threads' releases before the delete.
void release_block(payload_block* b, int64_t n) noexcept {
    if (b->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
        b->~payload_block();
        ::operator delete(b);
    }
}

// The storage of a payload whose object is already destroyed.
void release_storage(void* payload, block_release& blocks) {
    payload_header* h = header_of(payload);
    // Without a block, the header is the start of the payload's own allocation.
    if (h->block) {
        blocks.add(h->block);
    } else {
        ::operator delete(h);
    }
}

template <typename T>
void* make_payload(payload_arena* arena) {
    // An int64_t takes 8 + 8 = 16 bytes. A 32-byte std::string takes 40.
    constexpr size_t bytes = sizeof(payload_header) + round8(sizeof(T));
    payload_header* h = nullptr;
    if (arena) {
        h = arena->take(bytes);
    } else {
        h = static_cast<payload_header*>(::operator new(bytes));
        h->block = nullptr;
    }
    void* at = h + 1;
    // When T's constructor throws, the storage goes back. For an arena payload, take() already
    // counted it, and the block_release hands that one count back as it leaves scope.
    try {
        return new (at) T();
    } catch (...) {
        block_release blocks;
        release_storage(at, blocks);
        throw;
    }
}

} // namespace

void block_release::flush() noexcept {
    if (block_) release_block(block_, count_);
    block_ = nullptr;
    count_ = 0;
}

// Twice the input, clamped. An input of 1000 bytes gives 2000; an input of 10 bytes gives 20,
// raised to 128.
payload_arena::payload_arena(size_t expected_bytes)
    : next_size_(std::clamp(round8(expected_bytes * 2), first_block_min, block_max)) {}

payload_arena::~payload_arena() { close_block(); }

void payload_arena::open_block(size_t at_least) {
    // at_least covers a single payload larger than the planned size.
    const size_t size = std::max(next_size_, at_least);
    void* raw = ::operator new(sizeof(payload_block) + size);
    // The new block is allocated before the old one is closed, so a failed allocation leaves the
    // arena as it was.
    close_block();
    block_ = new (raw) payload_block{{filling_bias}};
    next_ = reinterpret_cast<char*>(block_ + 1);
    end_ = next_ + size;
    // Sizes go 128, 256, and so on up to 32768, then stay there.
    next_size_ = std::min(size * 2, block_max);
}

void payload_arena::close_block() noexcept {
    if (!block_) return;
    // The block now counts exactly the payloads still alive in it.
    release_block(block_, filling_bias - taken_);
    block_ = nullptr;
    next_ = end_ = nullptr;
    taken_ = 0;
}

element::element(const element& other) {
    try {
        // copy_from_ may throw partway; clear() frees whatever part of the tree was already built.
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
    // The old value of this element ends up in taken and is freed when taken leaves scope.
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
    if (payload_) free_payload();
    kind_ = null_kind;
}

namespace {

struct owned_payload {
    int32_t kind;
    void* payload;
};

// A tree being freed on this thread. The payloads its containers' destructors
// meet join it: leaves are freed on the spot, containers wait in a list, so
// that freeing never recurses (trees built in code may be far deeper than any
// parse allows) and each node of a map is walked once, by the map itself.
struct tree_release {
    std::vector<owned_payload> containers;
    block_release blocks;
};
// Set only while an outermost free_payload drains a container, so destructors it triggers join
// that tree instead of starting their own.
thread_local tree_release* releasing = nullptr;

// Frees a payload that holds no elements; false for a container.
bool drop_leaf(owned_payload p, block_release& blocks) noexcept {
    switch (p.kind) {
    case element::string_kind:
    case element::raw_json_kind: std::destroy_at(static_cast<std::string*>(p.payload)); break;
    case element::int_kind: break;
    case element::netbuf_string_kind:
    case element::netbuf_raw_json_kind: std::destroy_at(static_cast<netbuf*>(p.payload)); break;
    case element::array_kind:
    case element::object_kind: return false;
    default: return true;  // unknown kinds are not ours to free
    }
    release_storage(p.payload, blocks);
    return true;
}

} // namespace

void element::free_payload() noexcept {
    // payload_ is detached before anything is freed, so nothing reached during the release sees a
    // dangling pointer through this element.
    const owned_payload own{kind_, payload_};
    payload_ = nullptr;
    if (tree_release* outer = releasing) {
        if (!drop_leaf(own, outer->blocks)) outer->containers.push_back(own);
        return;
    }
    tree_release tree;
    // A leaf dropped outside any tree never touches the thread-local.
    if (drop_leaf(own, tree.blocks)) return;
    releasing = &tree;
    // Destroying a container runs its members' destructors. Each member's free_payload sees
    // releasing set, frees leaves at once and pushes containers here, so the loop, not the call
    // stack, carries the depth.
    for (owned_payload next = own;;) {
        if (next.kind == array_kind) {
            std::destroy_at(static_cast<array_t*>(next.payload));
        } else {
            std::destroy_at(static_cast<object_t*>(next.payload));
        }
        release_storage(next.payload, tree.blocks);
        if (tree.containers.empty()) break;
        next = tree.containers.back();
        tree.containers.pop_back();
    }
    // Reset before tree.blocks flushes at scope end; the counts gathered for the whole tree are
    // released then.
    releasing = nullptr;
}

void* element::switch_to(int32_t kind, payload_arena* arena) {
    // The new payload is made before clear(), so a failed allocation leaves the element unchanged.
    // An unknown kind gets a null payload.
    void* fresh = nullptr;
    switch (kind) {
    case string_kind:
    case raw_json_kind: fresh = make_payload<std::string>(arena); break;
    case array_kind: fresh = make_payload<array_t>(arena); break;
    case object_kind: fresh = make_payload<object_t>(arena); break;
    case int_kind: fresh = make_payload<int64_t>(arena); break;
    case netbuf_string_kind:
    case netbuf_raw_json_kind: fresh = make_payload<netbuf>(arena); break;
    default: break;
    }
    clear();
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
        // The text is copied out first, because set_string() frees the netbuf it comes from.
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

// A non-string element gives an empty string, with *found set to false.
std::string element::string_or_empty(bool* found) const {
    std::string out;
    const bool ok = get_string(out);
    if (found) *found = ok;
    return out;
}

// Deep copy without recursion: pairs of (target, source) still to fill.
void element::copy_from_(const element& other) {
    // The work list is LIFO, so the last child queued is filled first; the order does not change
    // the result.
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
                // The source map is walked in key order and its keys are unique, so each insert
                // lands at the end. Map nodes never move, so &it->second stays valid while queued.
                auto it = to.emplace_hint(to.end(), key, element());
                work.emplace_back(&it->second, &value);
            }
            break;
        }
        // An unknown kind stops the copy; the copy constructor then clears the partial tree.
        default: throw pelk::error_in("copy_from_");
        }
    }
}

} // namespace veskjson
