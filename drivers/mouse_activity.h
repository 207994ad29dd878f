#pragma once
// Tells from the local pointer's recent path whether someone at the shared
// computer is using it: a sweep longer than 50 pixels within 250 ms, or
// between two looks however far apart, counts once a later look finds the
// pointer moved on from where the sweep left it; it keeps counting for about
// three seconds. A pointer that jumps once and then rests is an application
// warping it, not a person.

#include "pelk/abi_geometry.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace kavu_linux {

class mouse_activity {
public:
    static constexpr uint32_t window_ms = 250;
    static constexpr int64_t min_sweep_squared = 2500;
    static constexpr uint32_t active_ms = 2999;
    // How long a sweep waits for a later look that finds the pointer moved on.
    static constexpr uint32_t moved_on_within_ms = 3000;
    // Looks kept in the window: a flood of looks drops the oldest rather
    // than making every look measure more.
    static constexpr size_t max_window = 256;

    // A look found the pointer at point, which is not where the viewer put
    // it. now_ms is a millisecond tick; differences wrap as unsigned 32-bit.
    void add_mouse(const pelk_abi::Point& point, uint32_t now_ms);
    // The same, where the pointer was last seen or put at from: that way
    // counts as a sweep too, however long ago it was seen there.
    void add_mouse(const pelk_abi::Point& point, uint32_t now_ms, const pelk_abi::Point& from);
    // One step of the person's own path, as the input devices measure it,
    // from `from` to `to` at motion_ms (when the motion happened; the window
    // is measured in it): a sweep within the window counts at once, at
    // now_ms, with no later look needed, as no application's warp makes
    // such steps.
    void add_step(const pelk_abi::Point& from, const pelk_abi::Point& to, uint32_t motion_ms, uint32_t now_ms);
    // Positions seen so far are of no use any more (the shared area moved);
    // activity already seen stays.
    void forget();
    // False until a sweep was seen: a tick that starts near 0 must not
    // count as recent activity.
    bool active(uint32_t now_ms) const;

    size_t size() const { return window_.size(); }
    // How many times a sweep was seen.
    uint64_t sweeps() const { return sweeps_; }
    // No log lines: a trial on a copy that is then dropped.
    void set_quiet(bool quiet) { quiet_ = quiet; }
    uint32_t last_activity() const { return last_activity_; }

private:
    void add(const pelk_abi::Point& point, uint32_t now_ms, const std::optional<pelk_abi::Point>& from);
    static bool sweep(int64_t dx, int64_t dy);
    void seen_at(uint32_t now_ms, bool verbose);

    struct entry {
        uint32_t time_ms;
        pelk_abi::Point point;
    };
    std::deque<entry> window_;  // oldest first
    // The steps' window: what the path covered in each millisecond, oldest
    // first; a device reporting several times a millisecond widens one box.
    struct box {
        uint32_t time_ms;
        int64_t min_x, max_x, min_y, max_y;
    };
    std::deque<box> steps_;
    // The look before, and whether it saw a sweep that still waits for the
    // pointer to move on.
    struct look {
        entry at;
        bool swept;
    };
    std::optional<look> last_look_;
    uint32_t last_activity_ = 0;
    bool seen_activity_ = false;
    uint64_t sweeps_ = 0;
    bool quiet_ = false;
};

} // namespace kavu_linux
