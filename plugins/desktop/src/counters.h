#pragma once
// The process-wide object counters the host reads by name: each counts the
// live objects of one class.

#include "plugins/common/object_counters.h"

#include <array>
#include <cstdint>

namespace plugin {

enum class counter : int {
    restart_enabled_changed,
    desktop_socket,
    desktop_socket_options,
    desktop_session,
    desktop_actions,
    desktop_kavu_trans,
    desktop_kavu_sink,
    kavu_input_proxy,
    kavu_native,
};

// The nine counters in registration order.
std::array<counter_entry, 9> object_counters();
int32_t count_of(counter c);

void count_up(counter c);
void count_down(counter c);

} // namespace plugin
