#pragma once
// Tells from the local pointer's recent path whether someone at the shared
// computer is using it: a sweep longer than 50 pixels within 250 ms counts,
// or between two looks however far apart, and keeps counting for about three
// seconds.

#include "pelk/abi_geometry.h"

#include <cstdint>
#include <map>

namespace kavu_linux {

class mouse_activity {
public:
    static constexpr uint32_t window_ms = 250;
    static constexpr int64_t min_sweep_squared = 2500;
    static constexpr uint32_t active_ms = 2999;

    // now_ms is a millisecond tick; differences wrap as unsigned 32-bit.
    void add_mouse(const pelk_abi::Point& point, uint32_t now_ms);
    // The same for a point the pointer reached from where it was last seen:
    // that way counts as a sweep too, however long ago it was seen there.
    void add_mouse(const pelk_abi::Point& point, uint32_t now_ms, const pelk_abi::Point& from);
    // False until a sweep was seen: a tick that starts near 0 must not
    // count as recent activity.
    bool active(uint32_t now_ms) const;

    size_t size() const { return history_.size(); }
    uint32_t last_activity() const { return last_activity_; }

private:
    static bool sweep(int64_t dx, int64_t dy);
    void seen_at(uint32_t now_ms, bool verbose);

    struct entry {
        uint32_t time_ms;
        pelk_abi::Point point;
    };
    std::map<uint64_t, entry> history_;  // by arrival, oldest first
    uint64_t next_seq_ = 0;
    uint32_t last_activity_ = 0;
    bool seen_activity_ = false;
};

} // namespace kavu_linux
