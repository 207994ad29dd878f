#pragma once
// What both plug-ins' object counters share: the entry the host reads by
// name, and a member that counts its owner's life.

#include <cstdint>

namespace plugin {

struct counter_entry {
    const char* name;
    int32_t* value;  // changed only atomically
};

// C is a value of a plug-in's counter enum; count_up and count_down are
// found beside that enum.
template <auto C>
struct counted {
    counted() { count_up(C); }
    counted(const counted&) { count_up(C); }
    counted& operator=(const counted&) = default;
    ~counted() { count_down(C); }
};

} // namespace plugin
