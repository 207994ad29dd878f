#pragma once
// The library's own byte-buffer implementation: bodies as double-ended runs
// of pieces over reference-counted chunks, chunk memory from size-class pools.

#include "pelk/item_cache.h"
#include "pelk/netbuf_api.h"

#include <atomic>
#include <cstdint>

namespace netbuf_imp {

// The most pieces a body keeps after an operation that compacts.
constexpr int max_segments = 128;
// Largest chunk a reserve asks for by itself.
constexpr int32_t max_growth = 1 << 20;

class chunk {
public:
    chunk(const chunk&) = delete;
    chunk& operator=(const chunk&) = delete;
    virtual ~chunk() = default;
    // True when bytes may be written in place; asked on every reserve, so
    // not virtual.
    bool writable() const noexcept { return own_memory_writable && ref_count() < 2; }

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    int32_t ref_count() const noexcept { return refs_.load(std::memory_order_acquire); }

protected:
    chunk() = default;
    // Ends the chunk at the last release; pooled chunks live inside their item.
    virtual void destroy() noexcept { delete this; }
    std::atomic<int32_t> refs_{1};

public:
    char* data = nullptr;
    int32_t capacity = 0;
    bool pool_item = false;  // memory of a size-class pool, reusable by any body
    bool own_memory_writable = true;  // false for outside memory lent read-only
};

// A pool item: the free-list link while free; while in use the same header
// holds the chunk object, so a pooled chunk costs no heap allocation.
struct cache_mem {
    static constexpr size_t header_size = 48;
    cache_mem* next = nullptr;
    char* bytes() noexcept { return reinterpret_cast<char*>(this) + header_size; }
};

using item_pool = pelk::simple_item_cache<cache_mem>;

// Memory of its own, from a size-class pool or the heap.
class nchunk final : public chunk {
public:
    // Pools on: the first class of at least len bytes, unless limit is set
    // and that class is not below it; a heap block of exactly len otherwise.
    // A full pool gives a heap block of the class's size.
    static nchunk* make(int32_t len, int32_t limit);
    // Adopts a block from heap_alloc.
    static nchunk* adopt(char* heap_block, int32_t len);
    bool pooled() const noexcept { return pool_ != nullptr; }

private:
    nchunk(char* d, int32_t cap, item_pool* pool) : pool_(pool) {
        data = d;
        capacity = cap;
        pool_item = pool != nullptr;
    }
    ~nchunk() override;
    void destroy() noexcept override;

    item_pool* pool_;
};

static_assert(sizeof(nchunk) <= cache_mem::header_size);

// Memory that belongs to someone else; release(user) runs when the last
// reference goes.
class cchunk final : public chunk {
public:
    cchunk(char* d, int32_t len, bool writable_flag, netbuf_release_fn release_fn, void* user);
    ~cchunk() override;

private:
    netbuf_release_fn release_;
    void* user_;
};

struct segment {
    chunk* c;        // holds one reference
    int32_t offset;  // first byte inside the chunk
    int32_t length;  // at least 1
    char* begin() const noexcept { return c->data + offset; }
    int32_t end_offset() const noexcept { return offset + length; }
};

// A ring of segments, empty without allocating.
class segment_queue {
public:
    segment_queue() = default;
    segment_queue(const segment_queue&) = delete;
    segment_queue& operator=(const segment_queue&) = delete;
    ~segment_queue() { ::operator delete(items_); }

    uint32_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool full() const noexcept { return count_ == capacity_; }
    segment& operator[](uint32_t i) noexcept { return items_[(head_ + i) & (capacity_ - 1)]; }
    const segment& operator[](uint32_t i) const noexcept { return items_[(head_ + i) & (capacity_ - 1)]; }
    segment& front() noexcept { return (*this)[0]; }
    segment& back() noexcept { return (*this)[count_ - 1]; }
    void push_back(const segment& s) {
        if (count_ == capacity_) grow();
        items_[(head_ + count_) & (capacity_ - 1)] = s;
        ++count_;
    }
    void push_front(const segment& s) {
        if (count_ == capacity_) grow();
        head_ = (head_ - 1) & (capacity_ - 1);
        items_[head_] = s;
        ++count_;
    }
    void pop_back() noexcept { --count_; }
    void pop_front() noexcept {
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
    }
    void clear() noexcept { head_ = count_ = 0; }
    void swap(segment_queue& other) noexcept;
    // Room for n more without reallocating.
    void reserve_more(uint32_t n);

private:
    void grow() { reserve_more(1); }
    segment* items_ = nullptr;
    uint32_t capacity_ = 0;  // zero or a power of two
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

struct body {
    segment_queue segs;
    int32_t size = 0;  // always the sum of the segment lengths
    // A pool chunk emptied from the end, held alone by this body for the next
    // reserve, so that pushing and popping a field costs no pool round trip.
    chunk* spare = nullptr;
};

// Copies everything into one chunk when the body holds too many pieces.
void body_compact(body* b);

struct size_class {
    int32_t max_blocks;
    int32_t items_per_block;  // 0 means 64
    int32_t item_size;        // 0 ends the table
    item_pool* pool;
};

// Deletes the bodies the calling thread keeps for reuse (their segment rings
// keep the size the busiest body gave them).
void trim_body_cache() noexcept;

// First call only; without it, or with use_pools false, chunks use the heap.
void init(uint8_t ignored, bool use_pools);
bool pools_on() noexcept;

// Every entry but 31.
extern const netbuf_api local_table;

// True when the table's body entries are this implementation's, so its
// handles are `body` objects.
bool makes_local_bodies(const netbuf_api& api) noexcept;

// Moves the last n bytes of `from` (n from 1 to its size) into `to`, in place
// of to's bytes: whole pieces change hands with their references, a piece
// cut in two is shared. To's old memory, when it ends as a spare, becomes
// from's spare, for the next field pushed there. Bodies must differ.
void move_back(void* from, void* to, int32_t n);

// The last piece of a body of this implementation; false when it is empty.
inline bool back_piece(const void* handle, const char*& data, int32_t& len) noexcept {
    const body* b = static_cast<const body*>(handle);
    if (b->segs.empty()) return false;
    const segment& s = b->segs[b->segs.size() - 1];
    data = s.begin();
    len = s.length;
    return true;
}

} // namespace netbuf_imp
