/*
 * Implements the library's own byte-buffer entries over `body` objects, each a ring of segments
 * that hold references to counted chunks. Every entry casts its opaque handle back to a body.
 * Reserves grow the end piece in place when its chunk is writable and has room; otherwise they
 * push a chunk taken from the body's spare, a size-class pool or the heap. Consumes and frees drop
 * references, and a pool chunk this body alone holds is kept as its spare. Each thread keeps up to
 * eight freed bodies for `e_body_new`. Entries that add pieces call `body_compact`. Chunks come
 * from pools only after `init` ran with pools on.
 */
#include "pelk/netbuf_local.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace netbuf_imp {

namespace {

// Rows are max_blocks, items_per_block, item_size and pool, in ascending item size, so
// `nchunk::make` takes the smallest class that fits. The zero row ends every walk, and `init`
// fills the pools.
size_class classes[] = {
    {256, 1000, 128, nullptr},  {256, 500, 512, nullptr}, {64, 500, 2048, nullptr},
    {64, 150, 8192, nullptr},   {32, 50, 65536, nullptr}, {0, 0, 0, nullptr},
};

// Set by the first init only, at start-up.
bool initialised = false;
bool use_pools_setting = false;

// `max(len, 1)` turns a zero or negative length into a one-byte block, so there is always a block
// for `operator delete` to free.
char* heap_block(int32_t len) { return static_cast<char*>(::operator new(static_cast<size_t>(std::max(len, 1)))); }

body* as_body(void* handle) { return static_cast<body*>(handle); }

[[noreturn]] void size_error() { throw std::length_error("netbuf: size above 2 GiB"); }

// Sizes are int32: growing past that is refused before anything changes.
void check_growth(const body* b, int64_t add) {
    // The sum is taken in int64 so it cannot wrap. A size of 2147483000 plus 1000 throws here,
    // before anything changes.
    if (static_cast<int64_t>(b->size) + add > INT32_MAX) [[unlikely]]
        size_error();
}

// Drops a segment's chunk, or keeps it as the body's spare when nothing else
// holds it.
void drop_chunk(body* b, chunk* c) noexcept {
    // Only a pool chunk that no other body can still read becomes the spare, and there is at most
    // one spare. Heap and outside chunks are always released.
    if (!b->spare && c->pool_item && c->ref_count() == 1) {
        b->spare = c;
        return;
    }
    c->release();
}

// The spare when it holds n bytes, taken out of the body; otherwise null.
chunk* take_spare(body* b, int32_t n) noexcept {
    chunk* c = b->spare;
    if (!c || c->capacity < n) return nullptr;
    b->spare = nullptr;
    return c;
}

// Only the last piece may become the spare. `clear` keeps the ring's storage for reuse.
void release_all(body* b) noexcept {
    const uint32_t n = b->segs.size();
    for (uint32_t i = 0; i < n; ++i) {
        if (i + 1 == n)
            drop_chunk(b, b->segs[i].c);
        else
            b->segs[i].c->release();
    }
    b->segs.clear();
    b->size = 0;
}

// Room for one more segment; drops c on failure.
void reserve_segment(body* b, chunk* c) {
    try {
        // Without this, a failed ring growth would leak the reference the caller handed over.
        b->segs.reserve_more(1);
    } catch (...) {
        c->release();
        throw;
    }
}

// Adds a segment that already holds its reference; drops it on failure.
// Small enough to inline into every reserve, and by value: a reference to a
// segment just built on the stack costs a store-forwarding stall.
void push_segment(body* b, segment s, bool at_end) {
    // After this check the push cannot grow the ring, so any allocation failure happens while the
    // reference can still be released here.
    if (b->segs.full()) [[unlikely]]
        reserve_segment(b, s.c);
    if (at_end)
        b->segs.push_back(s);
    else
        b->segs.push_front(s);
    b->size += s.length;
}

// dst must have room for `b->size` bytes.
void copy_out(const body* b, char* dst) {
    for (uint32_t i = 0; i < b->segs.size(); ++i) {
        const segment& s = b->segs[i];
        std::memcpy(dst, s.begin(), static_cast<size_t>(s.length));
        dst += s.length;
    }
}

// Makes the whole body one piece.
void linearize_all(body* b) {
    if (b->segs.size() < 2) return;
    // A limit of 0 sets no class ceiling. If this throws, the body is unchanged.
    auto* c = nchunk::make(b->size, 0);
    copy_out(b, c->data);
    // Saved because `release_all` resets the size to zero.
    const int32_t size = b->size;
    release_all(b);
    b->segs.push_back({c, 0, size});  // capacity is there after release_all
    b->size = size;
}

// ---- entries ----

void e_init_default() { init(0, true); }
void e_init_pools(uint8_t ignored) { init(ignored, true); }
void e_init(uint8_t ignored, int use_pools) { init(ignored, use_pools != 0); }

// Freed bodies kept per thread for the next body_new: a netbuf made and
// dropped per field costs no heap round trip. A kept body has no bytes and
// no spare, and keeps its segment ring.
// Set when the thread's cache is gone: bodies freed by later thread-exit
// destructors go straight to the heap.
thread_local bool body_cache_gone = false;
// At thread exit the destructor deletes the kept bodies and sets the flag, so that later frees do
// not touch the destroyed cache.
struct body_cache {
    static constexpr int max_kept = 8;
    body* kept[max_kept] = {};
    int count = 0;
    ~body_cache() {
        body_cache_gone = true;
        for (int i = 0; i < count; ++i) delete kept[i];
        count = 0;
    }
};
thread_local body_cache bodies;

// Null is ignored. Bytes and spare are released before caching, so a kept body holds no chunk
// reference; past eight kept, the body is deleted.
void e_body_free(void* h) {
    if (!h) return;
    body* b = as_body(h);
    release_all(b);
    if (b->spare) {
        b->spare->release();
        b->spare = nullptr;
    }
    if (!body_cache_gone && bodies.count < body_cache::max_kept) {
        bodies.kept[bodies.count++] = b;
        return;
    }
    delete b;
}

void* e_body_new() {
    if (!body_cache_gone && bodies.count > 0) return bodies.kept[--bodies.count];
    return new body;
}

int32_t e_body_size(void* h) { return as_body(h)->size; }

// Offset 0 with length INT32_MAX shares every piece. Otherwise the range is clipped to the size,
// and a range starting outside the body gives an empty body. For pieces of 10 and 20, offset 5 and
// length 10 give end 15: the first piece becomes offset+5, length 5, the second length 5, and the
// loop stops.
void* e_body_copy_range(void* h, int32_t offset, int32_t len) {
    const body* src = as_body(h);
    auto* out = as_body(e_body_new());
    try {
        if (offset == 0 && len == INT32_MAX) {
            out->segs.reserve_more(src->segs.size());
            for (uint32_t i = 0; i < src->segs.size(); ++i) {
                segment s = src->segs[i];
                s.c->add_ref();
                out->segs.push_back(s);
            }
            out->size = src->size;
        } else if (len >= 1 && offset >= 0 && offset < src->size) {
            // Summed in int64 so a large len cannot wrap before the clip.
            const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{offset} + len, src->size));
            int32_t pos = 0;  // offset in src of the current segment
            for (uint32_t i = 0; i < src->segs.size() && pos < end; ++i) {
                segment s = src->segs[i];
                const int32_t seg_end = pos + s.length;
                if (seg_end > offset) {
                    const int32_t from = std::max(pos, offset);
                    const int32_t to = std::min(seg_end, end);
                    s.offset += from - pos;
                    s.length = to - from;
                    s.c->add_ref();
                    push_segment(out, s, true);
                }
                pos = seg_end;
            }
        }
        // The copy can have as many pieces as the source.
        body_compact(out);
    } catch (...) {
        // Freeing the new body releases the references already added.
        e_body_free(out);
        throw;
    }
    return out;
}

void add_segments_of(body* b, const body* other, bool at_end, bool add_refs) {
    // Index-based and from a snapshot of the count, so adding a body to
    // itself cannot walk into what it added.
    const uint32_t n = other->segs.size();
    // Reserved up front, so the pushes never reallocate during the loop, which also keeps self-add
    // reads valid.
    b->segs.reserve_more(n);
    if (at_end) {
        for (uint32_t i = 0; i < n; ++i) {
            const segment s = other->segs[i];
            if (add_refs) s.c->add_ref();
            b->segs.push_back(s);
        }
    } else {
        // Pushing at the front shifts indices of a self-add by one per push.
        const uint32_t shift = (b == other) ? 1 : 0;
        for (uint32_t k = 0; k < n; ++k) {
            // For a self-add, after k front pushes original index j sits at j+k. Reading n-1-k+k =
            // n-1 therefore yields originals from the back. For [A,B], the first pass reads B
            // giving [B,A,B], the second reads index 1, A, giving [A,B,A,B].
            const segment s = other->segs[n - 1 - k + shift * k];
            if (add_refs) s.c->add_ref();
            b->segs.push_front(s);
        }
    }
}

// Both bodies now share the chunks, so `writable()` is false for them and neither body writes into
// the other's bytes.
void e_body_add_shared(void* h, void* other_h, int at_end) {
    body* b = as_body(h);
    const body* other = as_body(other_h);
    check_growth(b, other->size);
    const int32_t add = other->size;
    add_segments_of(b, other, at_end != 0, true);
    b->size += add;
    body_compact(b);
}

// Ownership of the block passes here. On a non-positive length or a failure it is freed at once,
// so the caller never frees it.
void e_body_add_heap_block(void* h, char* data, int32_t len, int at_end) {
    if (len <= 0) {
        ::operator delete(data);
        return;
    }
    body* b = as_body(h);
    chunk* c = nullptr;
    try {
        check_growth(b, len);
        c = nchunk::adopt(data, len);
    } catch (...) {
        ::operator delete(data);
        throw;
    }
    // If this fails, releasing the chunk frees the block through `~nchunk`.
    push_segment(b, {c, 0, len}, at_end != 0);
    body_compact(b);
}

int32_t growth_for(const body* b, int32_t n) {
    // For 3 pieces, size 1000 and n 100: 4*128 + 1100/4 = 787. The result is capped at
    // `max_growth` but never below n.
    const int64_t g = (int64_t{b->segs.size()} + 1) * 128 + (int64_t{b->size} + n) / 4;
    return static_cast<int32_t>(std::max<int64_t>(n, std::min<int64_t>(g, max_growth)));
}

// Compaction comes first, so the end piece examined stays in place. The returned n bytes are
// uninitialised and already counted in size.
char* e_body_reserve(void* h, int32_t n, int at_end) {
    if (n <= 0) return nullptr;
    body* b = as_body(h);
    body_compact(b);
    check_growth(b, n);
    if (!b->segs.empty()) {
        if (at_end) {
            segment& s = b->segs.back();
            if (s.c->writable() && s.c->capacity - s.end_offset() >= n) {
                char* p = s.c->data + s.end_offset();
                s.length += n;
                b->size += n;
                return p;
            }
        } else {
            segment& s = b->segs.front();
            if (s.c->writable() && s.offset >= n) {
                s.offset -= n;
                s.length += n;
                b->size += n;
                return s.begin();
            }
        }
    }
    chunk* c = take_spare(b, n);
    if (!c) c = nchunk::make(growth_for(b, n), 0);
    // At the back the bytes start the chunk, leaving room after them. At the front they end it, so
    // later front reserves can grow downward in place.
    const segment s{c, at_end ? 0 : c->capacity - n, n};
    push_segment(b, s, at_end != 0);
    return s.begin();
}

// Takes all free room of the end piece, or `min(want, room)` when exact, so the result may be
// shorter or longer than want. Only when there is no room does it add a chunk, and then exactly
// want bytes are counted. For a chunk of 512 with end offset 500 and want 5, it gives 12 bytes, or
// 5 when exact.
void e_body_reserve_room_ex(void* h, int32_t want, int at_end, char** data, int32_t* len, int exact) {
    *data = nullptr;
    *len = 0;
    if (want <= 0) return;
    body* b = as_body(h);
    body_compact(b);
    if (!b->segs.empty()) {
        segment& s = at_end ? b->segs.back() : b->segs.front();
        const int32_t room = at_end ? s.c->capacity - s.end_offset() : s.offset;
        if (room > 0 && s.c->writable()) {
            const int32_t take = exact ? std::min(want, room) : room;
            check_growth(b, take);
            if (at_end) {
                *data = s.c->data + s.end_offset();
            } else {
                s.offset -= take;
                *data = s.begin();
            }
            s.length += take;
            b->size += take;
            *len = take;
            return;
        }
    }
    check_growth(b, want);
    chunk* c = take_spare(b, want);
    if (!c) c = nchunk::make(want, 0);
    // The new piece starts at offset 0 for both ends.
    push_segment(b, {c, 0, want}, at_end != 0);
    *data = c->data;
    *len = want;
}

void e_body_reserve_room(void* h, int32_t want, int at_end, char** data, int32_t* len) {
    e_body_reserve_room_ex(h, want, at_end, data, len, 0);
}

// When max is at least the size, the whole body becomes one piece. Otherwise a leading run of
// pieces of at most max/2 each is merged. With max 100 and pieces 30, 30, 50, the total reaches
// 110 after three pieces, so the returned front piece may exceed max.
void e_body_linearize(void* h, char** data, int32_t* len, int32_t max) {
    body* b = as_body(h);
    if (b->size == 0) {
        *data = nullptr;
        *len = 0;
        return;
    }
    if (max >= b->size) {
        linearize_all(b);
    } else if (b->segs.size() > 1) {
        const int32_t half = max / 2;
        if (b->segs.front().length <= half) {
            // Merge a leading run of small pieces.
            uint32_t count = 0;
            int32_t total = 0;
            while (count < b->segs.size() && b->segs[count].length <= half) {
                total += b->segs[count].length;
                ++count;
                if (total >= max) break;
            }
            if (count > 1) {
                auto* c = nchunk::make(total, 0);
                char* p = c->data;
                for (uint32_t i = 0; i < count; ++i) {
                    const segment& s = b->segs[i];
                    std::memcpy(p, s.begin(), static_cast<size_t>(s.length));
                    p += s.length;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    // Popping frees ring slots, so the push_front below cannot grow the ring.
                    b->segs.front().c->release();
                    b->segs.pop_front();
                }
                b->segs.push_front({c, 0, total});  // room freed just above
            }
        }
    }
    *data = b->segs.front().begin();
    *len = b->segs.front().length;
}

void e_body_consume(void* h, int32_t n, int from_end) {
    body* b = as_body(h);
    if (n <= 0) return;
    // Emptying goes through `release_all`, which may keep the last chunk as the spare.
    if (n >= b->size) {
        release_all(b);
        return;
    }
    b->size -= n;
    // Since n is below the size here, the loop always ends in the return branch. Consuming 15 from
    // pieces 10 and 20 drops the first piece and leaves the second at offset+5, length 15.
    while (n > 0) {
        segment& s = from_end ? b->segs.back() : b->segs.front();
        if (s.length > n) {
            if (!from_end) s.offset += n;
            s.length -= n;
            return;
        }
        n -= s.length;
        // Dropped before popping, because s refers into the ring.
        drop_chunk(b, s.c);
        if (from_end)
            b->segs.pop_back();
        else
            b->segs.pop_front();
    }
}

// Copies min(len, size) bytes. From the end, it copies the last m bytes in their own order,
// filling dst from its back.
void e_body_read(void* h, char* dst, int32_t len, int consume, int from_end) {
    body* b = as_body(h);
    if (len <= 0 || b->size == 0) return;
    const int32_t m = std::min(len, b->size);
    int32_t left = m;
    if (!from_end) {
        for (uint32_t i = 0; left > 0; ++i) {
            const segment& s = b->segs[i];
            const int32_t take = std::min(left, s.length);
            std::memcpy(dst, s.begin(), static_cast<size_t>(take));
            dst += take;
            left -= take;
        }
    } else {
        for (uint32_t i = b->segs.size(); left > 0;) {
            const segment& s = b->segs[--i];
            const int32_t take = std::min(left, s.length);
            left -= take;
            std::memcpy(dst + left, s.begin() + (s.length - take), static_cast<size_t>(take));
        }
    }
    if (consume) e_body_consume(h, m, from_end);
}

// Serves entries 12 and 21.
int e_reserved() { return 0; }

void e_heap_free(void* block) { ::operator delete(block); }
char* e_heap_alloc(int32_t len) { return len > 0 ? heap_block(len) : nullptr; }

// Holds the body and a piece index. It is valid while the index is below the piece count, and
// `get` does no check.
struct iterator {
    body* b;
    uint32_t pos;
};

void e_iterator_free(void* it) { delete static_cast<iterator*>(it); }
void* e_iterator_new(void* h) { return new iterator{as_body(h), 0}; }
void* e_iterator_clone(void* it) { return new iterator(*static_cast<iterator*>(it)); }
int e_iterator_valid(void* it) {
    auto* i = static_cast<iterator*>(it);
    return i->pos < i->b->segs.size();
}
void e_iterator_get(void* it, const char** data, int32_t* len) {
    auto* i = static_cast<iterator*>(it);
    const segment& s = i->b->segs[i->pos];
    *data = s.begin();
    *len = s.length;
}
void e_iterator_next(void* it) { ++static_cast<iterator*>(it)->pos; }

// `release(user)` runs once: here for an empty piece, in the catch on failure, or when the
// cchunk's last reference goes. An adjacent piece using at most half its chunk is first copied
// out: 10 bytes in an 8192 chunk become a 10-byte heap block, since the 128 class is not below the
// limit of 20.
void e_body_add_external(void* h, char* data, int32_t len, int at_end, int writable, netbuf_release_fn release,
                         void* user, int compact) {
    if (len <= 0) {
        if (release) release(user);
        return;
    }
    body* b = as_body(h);
    chunk* c = nullptr;
    try {
        check_growth(b, len);
        // With a ring slot reserved here, the push below cannot allocate, so the cchunk cannot
        // leak.
        b->segs.reserve_more(1);
        if (!b->segs.empty()) {
            // Do not keep a big chunk alive for a small piece next to the
            // outside memory.
            segment& s = at_end ? b->segs.back() : b->segs.front();
            if (s.c->capacity >= int64_t{2} * s.length) {
                const auto limit = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * s.length, INT32_MAX));
                auto* copy = nchunk::make(s.length, limit);
                std::memcpy(copy->data, s.begin(), static_cast<size_t>(s.length));
                s.c->release();
                s.c = copy;
                s.offset = 0;
            }
        }
        c = new cchunk(data, len, writable != 0, release, user);
    } catch (...) {
        if (release) release(user);
        throw;
    }
    push_segment(b, {c, 0, len}, at_end != 0);
    if (compact) body_compact(b);
}

void e_body_add_external_compact(void* h, char* data, int32_t len, int at_end, int writable,
                                 netbuf_release_fn release, void* user) {
    e_body_add_external(h, data, len, at_end, writable, release, user, 1);
}

// A self-move or an empty source does nothing. An empty target takes the source's ring by swap.
// Pieces move without reference changes, and the source keeps its spare.
void e_body_move_from(void* h, void* other_h, int at_end) {
    body* b = as_body(h);
    body* other = as_body(other_h);
    if (b == other || other->size == 0) return;
    check_growth(b, other->size);
    if (b->segs.empty()) {
        b->segs.swap(other->segs);
    } else {
        add_segments_of(b, other, at_end != 0, false);
        other->segs.clear();
    }
    b->size += other->size;
    other->size = 0;
    body_compact(b);
}

int32_t e_body_find_byte(void* h, int ch, int32_t max) {
    const body* b = as_body(h);
    if (max <= 0) return -1;
    int32_t pos = 0;
    for (uint32_t i = 0; i < b->segs.size() && pos < max; ++i) {
        const segment& s = b->segs[i];
        const int32_t look = std::min(s.length, max - pos);
        // Only the low byte of ch is searched, within the first max bytes. The result is the
        // offset from the body start, or -1 when not found.
        if (const void* hit = std::memchr(s.begin(), ch & 0xff, static_cast<size_t>(look)))
            return pos + static_cast<int32_t>(static_cast<const char*>(hit) - s.begin());
        pos += s.length;
    }
    return -1;
}

// Compares the common prefix with memcmp and returns its result on a difference; otherwise the
// shorter side is smaller. A negative len counts as 0.
int e_body_compare(void* h, const void* data, int32_t len) {
    const body* b = as_body(h);
    len = std::max(len, 0);
    const auto* p = static_cast<const char*>(data);
    int32_t left = std::min(len, b->size);
    for (uint32_t i = 0; left > 0; ++i) {
        const segment& s = b->segs[i];
        const int32_t n = std::min(left, s.length);
        if (const int r = std::memcmp(s.begin(), p, static_cast<size_t>(n)); r != 0) return r;
        p += n;
        left -= n;
    }
    return b->size > len ? 1 : (b->size < len ? -1 : 0);
}

// Tests a prefix, or a suffix when at_end is set. Empty data matches any body.
int e_body_matches(void* h, int at_end, const void* data, int32_t len) {
    const body* b = as_body(h);
    if (len <= 0) return 1;
    if (b->size < len) return 0;
    const auto* p = static_cast<const char*>(data);
    int32_t left = len;
    if (!at_end) {
        for (uint32_t i = 0; left > 0; ++i) {
            const segment& s = b->segs[i];
            const int32_t n = std::min(left, s.length);
            if (std::memcmp(s.begin(), p, static_cast<size_t>(n)) != 0) return 0;
            p += n;
            left -= n;
        }
    } else {
        for (uint32_t i = b->segs.size(); left > 0;) {
            const segment& s = b->segs[--i];
            const int32_t n = std::min(left, s.length);
            left -= n;
            if (std::memcmp(s.begin() + (s.length - n), p + left, static_cast<size_t>(n)) != 0) return 0;
        }
    }
    return 1;
}

} // namespace

// After the thread cache is destroyed there is nothing left to delete.
void trim_body_cache() noexcept {
    if (body_cache_gone) return;
    for (int i = 0; i < bodies.count; ++i) delete bodies.kept[i];
    bodies.count = 0;
}

// With pools on, len 600 and no limit skip the 128 and 512 classes and take a 2048 item. If that
// pool is exhausted, the result is a 2048-byte heap block. With pools off, the chunk gets exactly
// len bytes.
nchunk* nchunk::make(int32_t len, int32_t limit) {
    if (use_pools_setting) {
        for (const size_class* row = classes; row->item_size != 0; ++row) {
            if (row->item_size < len) continue;
            if (limit > 0 && row->item_size >= limit) break;
            if (cache_mem* item = row->pool->take()) {
                static_assert(cache_mem::header_size % alignof(nchunk) == 0);
                // The chunk object is built in the item's header, and its data begins header_size
                // bytes into the item.
                return new (item) nchunk(item->bytes(), row->item_size, row->pool);
            }
            len = row->item_size;  // the pool is full: a heap block of the class's size
            break;
        }
    }
    char* d = heap_block(len);
    try {
        return new nchunk(d, len, nullptr);
    } catch (...) {
        ::operator delete(d);
        throw;
    }
}

nchunk* nchunk::adopt(char* heap_block_data, int32_t len) { return new nchunk(heap_block_data, len, nullptr); }

nchunk::~nchunk() {
    if (!pool_) ::operator delete(data);
}

// A pooled chunk lives inside item memory, so `delete` cannot be used. The destructor runs
// explicitly, and the item is rebuilt as a free-list link before the pool takes it back.
void nchunk::destroy() noexcept {
    if (!pool_) {
        delete this;
        return;
    }
    item_pool* pool = pool_;
    auto* item = reinterpret_cast<cache_mem*>(this);
    this->~nchunk();
    pool->give(new (item) cache_mem{});
}

// Outside memory is never `pool_item`, so it never becomes a spare.
cchunk::cchunk(char* d, int32_t len, bool writable_flag, netbuf_release_fn release_fn, void* user)
    : release_(release_fn), user_(user) {
    data = d;
    capacity = len;
    own_memory_writable = writable_flag;
}

cchunk::~cchunk() {
    if (release_) release_(user_);
}

void segment_queue::swap(segment_queue& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
}

// Capacity doubles from 4, keeping the power of two the index masks need. For capacity 4, count 4
// and n 1 it becomes 8. The copy unrolls the ring, so head restarts at 0.
void segment_queue::reserve_more(uint32_t n) {
    if (capacity_ - count_ >= n) return;
    uint32_t cap = capacity_ ? capacity_ : 4;
    while (cap - count_ < n) cap *= 2;
    auto* items = static_cast<segment*>(::operator new(sizeof(segment) * cap));
    for (uint32_t i = 0; i < count_; ++i) items[i] = (*this)[i];
    ::operator delete(items_);
    items_ = items;
    capacity_ = cap;
    head_ = 0;
}

void move_back(void* from_h, void* to_h, int32_t n) {
    body* from = as_body(from_h);
    body* to = as_body(to_h);
    // Room first, so that a failure changes nothing.
    uint32_t pieces = 0;
    // For back pieces of 5 and 8 and n 10, two pieces are counted.
    for (int32_t covered = 0; covered < n; ++pieces) covered += from->segs[from->segs.size() - 1 - pieces].length;
    to->segs.reserve_more(pieces);
    release_all(to);
    // to's old spare, which may just have been set by `release_all`, goes to from when from has
    // none.
    if (!from->spare) std::swap(from->spare, to->spare);
    for (int32_t left = n; left > 0;) {
        segment& s = from->segs.back();
        if (s.length <= left) {
            to->segs.push_front(s);
            from->segs.pop_back();
            left -= s.length;
        } else {
            // The split chunk gains a reference. from keeps the front part and to gets the last
            // `left` bytes.
            s.c->add_ref();
            s.length -= left;
            to->segs.push_front({s.c, s.end_offset(), left});
            left = 0;
        }
    }
    from->size -= n;
    to->size = n;
    body_compact(to);
}

void body_compact(body* b) {
    if (b->segs.size() > static_cast<uint32_t>(max_segments)) linearize_all(b);
}

void init(uint8_t, bool use_pools) {
    // Later calls change nothing, whatever their arguments. The pools are never deleted.
    if (initialised) return;
    initialised = true;
    use_pools_setting = use_pools;
    if (!use_pools) return;
    // Pools live as long as the process: chunks may return items at any time.
    for (size_class* row = classes; row->item_size != 0; ++row)
        row->pool = new item_pool(row->item_size, row->items_per_block, row->max_blocks);
}

bool pools_on() noexcept { return use_pools_setting; }

// In `netbuf_api` order. Entries 12 and 21 are both `e_reserved`, and 31 is null.
const netbuf_api local_table = {
    e_init_default,
    e_body_free,
    e_body_new,
    e_body_copy_range,
    e_body_size,
    e_body_add_shared,
    e_body_add_heap_block,
    e_body_reserve,
    e_body_reserve_room,
    e_body_linearize,
    e_body_consume,
    e_body_read,
    e_reserved,
    e_heap_free,
    e_iterator_free,
    e_iterator_new,
    e_iterator_clone,
    e_iterator_valid,
    e_iterator_get,
    e_iterator_next,
    e_heap_alloc,
    e_reserved,
    e_body_add_external_compact,
    e_body_find_byte,
    e_body_compare,
    e_body_add_external,
    e_body_move_from,
    e_init_pools,
    e_init,
    e_body_matches,
    e_body_reserve_room_ex,
    nullptr,
};

// Compares only the body-handling entries. Iterator, heap and init entries are not checked.
bool makes_local_bodies(const netbuf_api& api) noexcept {
    const netbuf_api& l = local_table;
    return api.body_free == l.body_free && api.body_new == l.body_new && api.body_copy_range == l.body_copy_range &&
           api.body_size == l.body_size && api.body_add_shared == l.body_add_shared &&
           api.body_add_heap_block == l.body_add_heap_block && api.body_reserve == l.body_reserve &&
           api.body_reserve_room == l.body_reserve_room && api.body_linearize == l.body_linearize &&
           api.body_consume == l.body_consume && api.body_read == l.body_read &&
           api.body_add_external == l.body_add_external && api.body_move_from == l.body_move_from;
}

} // namespace netbuf_imp
