/*
 * Binds the process to one netbuf function table, once. netbuf_api_from_table copies entries out
 * of a raw pointer array by index and fills the two optional entries with local fallbacks when the
 * table leaves them null. bind_locked stores the result and whether the bodies are local, then
 * publishes bound_flag. netbuf_bind_api and bind_local_default share bind_mutex, so whichever runs
 * first wins and later calls change nothing.
 */
#include "pelk/netbuf_api.h"

#include "pelk/netbuf_local.h"

#include <cstring>
#include <mutex>

namespace netbuf_detail {
netbuf_api bound{};
std::atomic<bool> bound_flag{false};
bool bound_local = false;
} // namespace netbuf_detail

namespace {

std::mutex bind_mutex;  // serialises binding; guards the writes to netbuf_detail::bound

template <typename F>
void take(F& field, const void* const* table, int index) {
    // memcpy carries the stored pointer's bits into the function-pointer field, because a direct
    // conversion between object and function pointers is only conditionally supported in C++.
    std::memcpy(&field, &table[index], sizeof(field));
}

bool bind_locked(const void* const* table) {
    // A relaxed load is enough here: callers hold bind_mutex, and bound_flag is set only in this
    // function.
    if (netbuf_detail::bound_flag.load(std::memory_order_relaxed)) return false;
    netbuf_detail::bound = netbuf_api_from_table(table);
    netbuf_detail::bound_local = netbuf_imp::makes_local_bodies(netbuf_detail::bound);
    // The release store follows the writes to bound and bound_local, so a reader that acquires the
    // flag sees a finished table.
    netbuf_detail::bound_flag.store(true, std::memory_order_release);
    return true;
}

} // namespace

netbuf_api netbuf_api_from_table(const void* const* table) {
    netbuf_api api{};
    take(api.init_default, table, 0);
    take(api.body_free, table, 1);
    take(api.body_new, table, 2);
    take(api.body_copy_range, table, 3);
    take(api.body_size, table, 4);
    take(api.body_add_shared, table, 5);
    take(api.body_add_heap_block, table, 6);
    take(api.body_reserve, table, 7);
    take(api.body_reserve_room, table, 8);
    take(api.body_linearize, table, 9);
    take(api.body_consume, table, 10);
    take(api.body_read, table, 11);
    take(api.iterator_free, table, 14);
    take(api.iterator_new, table, 15);
    take(api.iterator_clone, table, 16);
    take(api.iterator_valid, table, 17);
    take(api.iterator_get, table, 18);
    take(api.iterator_next, table, 19);
    take(api.heap_alloc, table, 20);
    take(api.body_find_byte, table, 23);
    take(api.body_compare, table, 24);
    take(api.body_add_external, table, 25);
    take(api.body_move_from, table, 26);
    take(api.init, table, 28);
    // Entry 29 gates both optional entries. When it is null, entry 30 is not read and both fall
    // back; when it is present, only a null entry 30 falls back.
    if (table[29] != nullptr) {
        take(api.body_matches, table, 29);
        if (table[30] != nullptr)
            take(api.body_reserve_room_ex, table, 30);
        else
            api.body_reserve_room_ex = netbuf_reserve_room_fallback;
    } else {
        api.body_matches = netbuf_match_fallback;
        api.body_reserve_room_ex = netbuf_reserve_room_fallback;
    }
    return api;
}

bool netbuf_bind_api(const void* const* table) {
    std::lock_guard lock(bind_mutex);
    return bind_locked(table);
}

// Linearizes the whole body, then compares len bytes at its start or end. A len of 0 or less
// always matches, and a body shorter than len never does. For example, with size 10, len 3 and
// at_end, bytes 7 to 9 are compared.
int netbuf_match_fallback(void* body, int at_end, const void* data, int32_t len) {
    const netbuf_api& api = netbuf_bound_api();
    char* all = nullptr;
    int32_t size = 0;
    api.body_linearize(body, &all, &size, INT32_MAX);
    if (len <= 0) return 1;
    if (size < len) return 0;
    const char* from = at_end ? all + (size - len) : all;
    return std::memcmp(from, data, static_cast<size_t>(len)) == 0;
}

// The plain entry may hand out more room than want. With exact, the surplus is consumed again. At
// the front the surplus is the start of the room, so data moves forward: with want 8 and len 12,
// data advances by 4.
void netbuf_reserve_room_fallback(void* body, int32_t want, int at_end, char** data, int32_t* len, int exact) {
    const netbuf_api& api = netbuf_bound_api();
    api.body_reserve_room(body, want, at_end, data, len);
    if (exact && *len > want) {
        const int32_t surplus = *len - want;
        api.body_consume(body, surplus, at_end);
        if (!at_end) *data += surplus;
        *len = want;
    }
}

// Binds the library's own table only when no table was bound first. The flag is checked again
// under the lock, so a concurrent bind keeps its table.
void netbuf_detail::bind_local_default() {
    std::lock_guard lock(bind_mutex);
    if (bound_flag.load(std::memory_order_relaxed)) return;
    // Pools are set up before the table is visible to other threads.
    netbuf_imp::init(0, true);
    bind_locked(reinterpret_cast<const void* const*>(&netbuf_imp::local_table));
}
