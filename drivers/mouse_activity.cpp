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

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms) { add(point, now_ms, std::nullopt); }

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms, const pelk_abi::Point& from) {
    add(point, now_ms, from);
}

void mouse_activity::add(const pelk_abi::Point& point, uint32_t now_ms, const std::optional<pelk_abi::Point>& from) {
    const bool verbose = kavu::log_on(kavu::log_encoder_user_active);
    if (verbose)
        activity_log.log_str("move: %1%", std::to_string(point.x) + "," + std::to_string(point.y));
    window_.push_back({now_ms, point});
    if (window_.size() > max_window) window_.pop_front();
    while (!window_.empty() && now_ms - window_.front().time_ms > window_ms) window_.pop_front();

    int64_t min_x = point.x, max_x = min_x, min_y = point.y, max_y = min_y;
    for (const entry& e : window_) {
        min_x = std::min<int64_t>(min_x, e.point.x);
        max_x = std::max<int64_t>(max_x, e.point.x);
        min_y = std::min<int64_t>(min_y, e.point.y);
        max_y = std::max<int64_t>(max_y, e.point.y);
    }
    const auto distance = [](int32_t a, int32_t b) { return std::abs(int64_t{a} - int64_t{b}); };
    const bool swept = sweep(max_x - min_x, max_y - min_y) ||
                       (from && sweep(distance(point.x, from->x), distance(point.y, from->y)));

    // A sweep counts once the pointer is found to have moved on: an
    // application that warps the pointer puts it somewhere and leaves it
    // there, a person keeps moving it.
    const bool recent = last_look_ && now_ms - last_look_->at.time_ms <= moved_on_within_ms;
    const bool moved_on = recent && last_look_->at.point != point;
    if (moved_on && (swept || last_look_->swept)) seen_at(now_ms, verbose);
    last_look_ = look{{now_ms, point}, swept};
}

void mouse_activity::forget() {
    window_.clear();
    last_look_.reset();
}

bool mouse_activity::active(uint32_t now_ms) const {
    return seen_activity_ && now_ms - last_activity_ <= active_ms;
}

} // namespace kavu_linux
