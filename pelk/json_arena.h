#pragma once
// Payloads of a tree built in one go (a parse, a pop) are carved from a few
// large blocks instead of taking one heap allocation each, so that building
// and dropping the tree costs a handful of calls into the allocator instead
// of one per value. Inside the payloads (string bytes, vector buffers, map
// nodes) the standard allocator is used as for any element.
//
// Every payload is preceded by a header naming its block (none for a payload
// of its own). A block counts its live payloads and is freed with the last
// one, wherever and on whichever thread that is dropped: an element moved out
// of the tree stays valid after the rest is gone, and keeps only the blocks
// its own payloads sit in (blocks are at most 32 KiB).

#include "pelk/json.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace veskjson {

struct payload_block {
    // Live payloads; raised by a large bias while the block is being filled,
    // so that payloads dropped during the build cannot free it early.
    std::atomic<int64_t> live;
};

// Header before every payload.
struct payload_header {
    payload_block* block;  // null: the payload has an allocation of its own
};
static_assert(sizeof(payload_header) == 8, "payloads follow their header 8-aligned");

// Drops payload references one block at a time: a tree is freed in roughly
// the order it was built, so one atomic update covers a run of payloads.
class block_release {
public:
    block_release() = default;
    block_release(const block_release&) = delete;
    block_release& operator=(const block_release&) = delete;
    ~block_release() { flush(); }

    void add(payload_block* b) {
        if (b != block_) {
            flush();
            block_ = b;
        }
        ++count_;
    }
    void flush() noexcept;

private:
    payload_block* block_ = nullptr;
    int64_t count_ = 0;
};

// Hands out payloads for one tree being built on one thread; the setters
// behave as element's own.
class payload_arena {
public:
    // expected_bytes: the size of the text or packet, to size the first block.
    explicit payload_arena(size_t expected_bytes);
    payload_arena(const payload_arena&) = delete;
    payload_arena& operator=(const payload_arena&) = delete;
    ~payload_arena();

    std::string& set_string(element& e) {
        return *static_cast<std::string*>(e.kind_ == element::string_kind ? e.payload_
                                                                          : e.switch_to(element::string_kind, this));
    }
    netbuf& set_netbuf_string(element& e) {
        return *static_cast<netbuf*>(e.kind_ == element::netbuf_string_kind
                                         ? e.payload_
                                         : e.switch_to(element::netbuf_string_kind, this));
    }
    element::array_t& set_array(element& e) {
        return *static_cast<element::array_t*>(e.kind_ == element::array_kind ? e.payload_
                                                                             : e.switch_to(element::array_kind, this));
    }
    element::object_t& set_object(element& e) {
        return *static_cast<element::object_t*>(
            e.kind_ == element::object_kind ? e.payload_ : e.switch_to(element::object_kind, this));
    }
    int64_t& set_int(element& e) {
        return *static_cast<int64_t*>(e.kind_ == element::int_kind ? e.payload_ : e.switch_to(element::int_kind, this));
    }

    // Room for a header and its payload of `bytes` (a multiple of 8).
    payload_header* take(size_t bytes) {
        if (static_cast<size_t>(end_ - next_) < bytes) open_block(bytes);
        auto* h = reinterpret_cast<payload_header*>(next_);
        next_ += bytes;
        ++taken_;
        h->block = block_;
        return h;
    }

private:
    void open_block(size_t at_least);
    void close_block() noexcept;

    payload_block* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    int64_t taken_ = 0;  // payloads handed out of block_
    size_t next_size_;
};

} // namespace veskjson
