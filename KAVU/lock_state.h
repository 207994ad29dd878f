#pragma once
// The keyboard lock states exchanged with the peer: two bits per lock (valid,
// then on) for caps, num and scroll lock.

#include <cstdint>
#include <string_view>

namespace pelk {
class logger;
}

namespace kavu {

struct lock_state {
    enum lock : int { caps = 0, num = 1, scroll = 2 };
    struct entry {
        bool valid = false;
        bool on = false;
    };
    entry entries[3];

    // Bit 2i is entry i's valid flag, bit 2i + 1 its on flag (set whenever on
    // is, valid or not).
    uint32_t encode() const;
    // Reads bits 0 to 5; the rest is ignored.
    void decode(uint32_t packed);
    void set_caps(bool on) { entries[caps] = {true, on}; }
    // False when the state is not known.
    bool entry_on(lock which) const { return entries[which].valid && entries[which].on; }
};

void log_lock_state(const lock_state& state, const pelk::logger& lg, std::string_view text);

} // namespace kavu
