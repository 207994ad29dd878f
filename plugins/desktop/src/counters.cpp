/*
 * Keeps the live-object counts behind the counter enum. storage picks each counter's int32 slot,
 * object_counters pairs every slot with the name the host reads it by, and count_of, count_up and
 * count_down read or change a slot atomically with relaxed ordering. The input-proxy count lives
 * in the codec, and the other eight live in a local array indexed by the enum value.
 */
#include "plugins/desktop/src/counters.h"

#include "KAVU/input_proxy.h"

#include <atomic>

namespace plugin {

namespace {

// The codec keeps its input proxies' count itself; nothing changes the
// native object count.
alignas(4) int32_t own_counts[9] = {};

// Example: counter::desktop_session has value 3 and maps to own_counts[3]. kavu_input_proxy
// returns the codec's own counter instead.
int32_t* storage(counter c) {
    return c == counter::kavu_input_proxy ? kavu::input_proxy_obj_counter() : &own_counts[static_cast<int>(c)];
}

} // namespace

std::array<counter_entry, 9> object_counters() {
    return {{{"restart_enabled_changed_count", storage(counter::restart_enabled_changed)},
             {"desktop_socket_count", storage(counter::desktop_socket)},
             {"desktop_socket_options_count", storage(counter::desktop_socket_options)},
             {"desktop_session_count", storage(counter::desktop_session)},
             {"desktop_actions_count", storage(counter::desktop_actions)},
             {"desktop_kavu_trans_count", storage(counter::desktop_kavu_trans)},
             {"desktop_kavu_sink_count", storage(counter::desktop_kavu_sink)},
             {"kavu_input_proxy_obj_count", storage(counter::kavu_input_proxy)},
             {"kavu_native_obj_count", storage(counter::kavu_native)}}};
}

// atomic_ref lets these plain ints be updated from several threads, and the alignas(4) on the
// array meets its alignment requirement. Relaxed order makes each update atomic without ordering
// it against other memory.
int32_t count_of(counter c) { return std::atomic_ref<int32_t>(*storage(c)).load(std::memory_order_relaxed); }
void count_up(counter c) { std::atomic_ref<int32_t>(*storage(c)).fetch_add(1, std::memory_order_relaxed); }
void count_down(counter c) { std::atomic_ref<int32_t>(*storage(c)).fetch_sub(1, std::memory_order_relaxed); }

} // namespace plugin
