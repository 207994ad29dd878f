/*
 * Packs the three lock entries into six bits for the wire and unpacks them, and logs a state with
 * each lock shown as on only when it is both valid and on.
 */
#include "KAVU/lock_state.h"

#include "KAVU/names.h"
#include "pelk/format.h"
#include "pelk/logger.h"

namespace kavu {

uint32_t lock_state::encode() const {
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
        // Caps valid and on with num valid and off gives bits 0, 1 and 2, which is 0x7.
        if (entries[i].valid) v |= 1u << (2 * i);
        if (entries[i].on) v |= 1u << (2 * i + 1);
    }
    return v;
}

void lock_state::decode(uint32_t packed) {
    for (int i = 0; i < 3; ++i) {
        entries[i].valid = (packed >> (2 * i)) & 1u;
        entries[i].on = (packed >> (2 * i + 1)) & 1u;
    }
}

void log_lock_state(const lock_state& state, const pelk::logger& lg, std::string_view text) {
    const auto bit = [&](lock_state::lock l) { return state.entry_on(l) ? "1" : "0"; };
    pelk::runtime_format f("%1% lock state(0x%2%): caps: %3% num: %4% scroll: %5%");
    f.add(text).add(hex_string(state.encode())).add(bit(lock_state::caps)).add(bit(lock_state::num));
    f.add(bit(lock_state::scroll));
    lg.write(0, f.str());
}

} // namespace kavu
