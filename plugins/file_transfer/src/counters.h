#pragma once
// The live-object counters the host reads by name.

#include "plugins/common/object_counters.h"

#include <array>
#include <cstdint>

namespace ft {

enum class counter : int { socket, options, session, transfer_impl };

using plugin::counter_entry;
using plugin::counted;

// In registration order: socket, options, session, transfer.
std::array<counter_entry, 4> object_counters();
int32_t count_of(counter c);
void count_up(counter c);
void count_down(counter c);

} // namespace ft
