#include "drivers/mouse_activity.h"

#include "KAVU/log_mask.h"
#include "pelk/format.h"
#include "pelk/logger.h"

#include <algorithm>
#include <cstdlib>

namespace kavu_linux {

namespace {
const pelk::logger activity_log("mouse_activity");
}

bool mouse_activity::sweep(int64_t dx, int64_t dy) {
    // Either side alone beyond 50 pixels is enough, and keeps the squares
    // of far-apart positions from overflowing.
    return dx > 50 || dy > 50 || dx * dx + dy * dy > min_sweep_squared;
}

void mouse_activity::seen_at(uint32_t now_ms, bool verbose) {
    last_activity_ = now_ms;
    seen_activity_ = true;
    if (verbose) activity_log.log_u64("tick: %1%", now_ms);
}

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms) {
    const bool verbose = kavu::log_on(kavu::log_encoder_user_active);
    if (verbose)
        activity_log.log_str("move: %1%", std::to_string(point.x) + "," + std::to_string(point.y));
    history_.emplace(next_seq_++, entry{now_ms, point});

    while (!history_.empty() && now_ms - history_.begin()->second.time_ms > window_ms)
        history_.erase(history_.begin());

    if (history_.empty()) return;
    int64_t min_x = history_.begin()->second.point.x, max_x = min_x;
    int64_t min_y = history_.begin()->second.point.y, max_y = min_y;
    for (const auto& [seq, e] : history_) {
        min_x = std::min<int64_t>(min_x, e.point.x);
        max_x = std::max<int64_t>(max_x, e.point.x);
        min_y = std::min<int64_t>(min_y, e.point.y);
        max_y = std::max<int64_t>(max_y, e.point.y);
    }
    if (sweep(max_x - min_x, max_y - min_y)) seen_at(now_ms, verbose);
}

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms, const pelk_abi::Point& from) {
    add_mouse(point, now_ms);
    // Not twice for one look.
    const auto distance = [](int32_t a, int32_t b) { return std::abs(int64_t{a} - int64_t{b}); };
    if (last_activity_ != now_ms || !seen_activity_) {
        if (sweep(distance(point.x, from.x), distance(point.y, from.y)))
            seen_at(now_ms, kavu::log_on(kavu::log_encoder_user_active));
    }
}

bool mouse_activity::active(uint32_t now_ms) const {
    return seen_activity_ && now_ms - last_activity_ <= active_ms;
}

} // namespace kavu_linux
