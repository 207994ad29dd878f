#pragma once
// The 32-entry byte-buffer table shared with the host. Its layout is an ABI
// between separately built modules: do not reorder, resize or retype entries.
// Bodies and iterators are opaque handles; "bool" arguments and results are
// ints (0 false, anything else true).

#include <atomic>
#include <cstddef>
#include <cstdint>

using netbuf_release_fn = void (*)(void* user);

struct netbuf_api {
    void (*init_default)();                                                          // 0
    void (*body_free)(void* body);                                                   // 1
    void* (*body_new)();                                                             // 2
    void* (*body_copy_range)(void* body, int32_t offset, int32_t len);               // 3
    int32_t (*body_size)(void* body);                                                // 4
    void (*body_add_shared)(void* body, void* other, int at_end);                    // 5
    void (*body_add_heap_block)(void* body, char* data, int32_t len, int at_end);    // 6
    char* (*body_reserve)(void* body, int32_t n, int at_end);                        // 7
    void (*body_reserve_room)(void* body, int32_t want, int at_end, char** data, int32_t* len); // 8
    void (*body_linearize)(void* body, char** data, int32_t* len, int32_t max);      // 9
    void (*body_consume)(void* body, int32_t n, int from_end);                       // 10
    void (*body_read)(void* body, char* dst, int32_t len, int consume, int from_end); // 11
    int (*reserved_12)();                                                            // 12
    void (*heap_free)(void* block);                                                  // 13
    void (*iterator_free)(void* it);                                                 // 14
    void* (*iterator_new)(void* body);                                               // 15
    void* (*iterator_clone)(void* it);                                               // 16
    int (*iterator_valid)(void* it);                                                 // 17
    void (*iterator_get)(void* it, const char** data, int32_t* len);                 // 18
    void (*iterator_next)(void* it);                                                 // 19
    char* (*heap_alloc)(int32_t len);                                                // 20
    int (*reserved_21)();                                                            // 21
    void (*body_add_external_compact)(void* body, char* data, int32_t len, int at_end, int writable,
                                      netbuf_release_fn release, void* user);        // 22
    int32_t (*body_find_byte)(void* body, int ch, int32_t max);                      // 23
    int (*body_compare)(void* body, const void* data, int32_t len);                  // 24
    void (*body_add_external)(void* body, char* data, int32_t len, int at_end, int writable,
                              netbuf_release_fn release, void* user, int compact);   // 25
    void (*body_move_from)(void* body, void* other, int at_end);                     // 26
    void (*init_pools)(uint8_t ignored);                                             // 27
    void (*init)(uint8_t ignored, int use_pools);                                    // 28
    int (*body_matches)(void* body, int at_end, const void* data, int32_t len);      // 29
    void (*body_reserve_room_ex)(void* body, int32_t want, int at_end, char** data, int32_t* len,
                                 int exact);                                         // 30
    void* unused_31;                                                                 // 31
};

static_assert(sizeof(void*) == 8, "the table ABI assumes 8-byte pointers");
static_assert(sizeof(netbuf_api) == 32 * sizeof(void*));
static_assert(offsetof(netbuf_api, body_free) == 1 * 8);
static_assert(offsetof(netbuf_api, body_read) == 11 * 8);
static_assert(offsetof(netbuf_api, heap_free) == 13 * 8);
static_assert(offsetof(netbuf_api, heap_alloc) == 20 * 8);
static_assert(offsetof(netbuf_api, body_add_external) == 25 * 8);
static_assert(offsetof(netbuf_api, init) == 28 * 8);
static_assert(offsetof(netbuf_api, body_matches) == 29 * 8);
static_assert(offsetof(netbuf_api, body_reserve_room_ex) == 30 * 8);
static_assert(offsetof(netbuf_api, unused_31) == 31 * 8);

// Binds the process-wide table once: the first call wins, later calls return
// false and change nothing. Entries 12, 13, 22, 27 and 31 are not taken;
// a missing entry 29 brings both fallbacks (a table without 29 never
// supplies 30).
bool netbuf_bind_api(const void* const* table);

// What netbuf_bind_api would bind for this table, without binding it.
netbuf_api netbuf_api_from_table(const void* const* table);

// Fallbacks for tables that do not supply entries 29 and 30; they work
// through the bound table's entries 8, 9 and 10.
int netbuf_match_fallback(void* body, int at_end, const void* data, int32_t len);
void netbuf_reserve_room_fallback(void* body, int32_t want, int at_end, char** data, int32_t* len,
                                  int exact);

namespace netbuf_detail {
extern netbuf_api bound;               // written once under the binding mutex, then read-only
extern std::atomic<bool> bound_flag;   // set (release) after `bound` is complete
// Written with `bound`: its bodies are the library's own, so their pieces'
// memory may be read in place.
extern bool bound_local;
void bind_local_default();
} // namespace netbuf_detail

// The bound table. Binds the local implementation (pools on) when nothing
// was bound yet, so the library also works before start-up.
inline const netbuf_api& netbuf_bound_api() {
    if (!netbuf_detail::bound_flag.load(std::memory_order_acquire)) [[unlikely]]
        netbuf_detail::bind_local_default();
    return netbuf_detail::bound;
}
