#pragma once
// Readers of the lists inside the peer's commands. Each pops its count
// first; a packet too short for what the count announces throws the
// value-stack error.

#include "pelk/netbuf.h"
#include "plugins/desktop/src/plugin_caps.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace desktop {

// Count, then the ids as int32, appended in pop order.
void pop_id_list(netbuf& packet, std::vector<uint32_t>& out);
// Count, then per entry the text and its int32 id; a repeated id keeps its
// first text.
void pop_driver_list(netbuf& packet, std::map<int32_t, std::string>& out);
// The sender's side of pop_driver_list: ids ascending, then the count.
void push_driver_list(netbuf& packet, const std::map<int32_t, std::string>& drivers);
// Count, then per entry bottom, right, left, top (int64) and the int32
// position; names stay empty; a repeated position keeps its first entry.
void pop_monitor_rects(netbuf& packet, std::map<int32_t, monitor_rect>& out);

} // namespace desktop
