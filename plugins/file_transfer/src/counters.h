#pragma once
// The live-object counters the host reads by name.

#include <array>
#include <cstdint>

namespace ft {

enum class counter : int { socket, options, session, transfer_impl };

struct counter_entry {
    const char* name;
    int32_t* value;  // changed only atomically
};

// In registration order: socket, options, session, transfer.
std::array<counter_entry, 4> object_counters();
int32_t count_of(counter c);
void count_up(counter c);
void count_down(counter c);

// A member that counts its owner's life.
template <counter C>
struct counted {
    counted() { count_up(C); }
    counted(const counted&) { count_up(C); }
    counted& operator=(const counted&) = default;
    ~counted() { count_down(C); }
};

} // namespace ft
