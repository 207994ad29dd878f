/*
 * Decides whether the local user is moving the mouse, from pointer positions given to add_mouse
 * and from-to steps given to add_step. Each path keeps a short history, cut to max_window entries
 * and window_ms of age, and detects a sweep when the bounding box of that history, or a single
 * jump, is wide enough. Both end in seen_at, which stamps the time that active compares with
 * active_ms. forget drops the histories and the last position, but not that stamp.
 */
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
    ++sweeps_;
    if (verbose) activity_log.log_u64("tick: %1%", now_ms);
}

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms) { add(point, now_ms, std::nullopt); }

void mouse_activity::add_mouse(const pelk_abi::Point& point, uint32_t now_ms, const pelk_abi::Point& from) {
    add(point, now_ms, from);
}

void mouse_activity::add(const pelk_abi::Point& point, uint32_t now_ms, const std::optional<pelk_abi::Point>& from) {
    const bool verbose = !quiet_ && kavu::log_on(kavu::log_encoder_user_active);
    if (verbose)
        activity_log.log_str("move: %1%", std::to_string(point.x) + "," + std::to_string(point.y));
    window_.push_back({now_ms, point});
    // The count cap comes before the age cut, so a burst of positions in one instant still cannot
    // grow the history past max_window.
    if (window_.size() > max_window) window_.pop_front();
    while (!window_.empty() && now_ms - window_.front().time_ms > window_ms) window_.pop_front();

    // 64-bit bounds so that max minus min of 32-bit coordinates cannot overflow.
    int64_t min_x = point.x, max_x = min_x, min_y = point.y, max_y = min_y;
    for (const entry& e : window_) {
        min_x = std::min<int64_t>(min_x, e.point.x);
        max_x = std::max<int64_t>(max_x, e.point.x);
        min_y = std::min<int64_t>(min_y, e.point.y);
        max_y = std::max<int64_t>(max_y, e.point.y);
    }
    const auto distance = [](int32_t a, int32_t b) { return std::abs(int64_t{a} - int64_t{b}); };
    // from catches a single jump the window would miss, for instance right after forget emptied
    // it: a move from (0,0) to (500,0) has dx 500 and sweeps.
    const bool swept = sweep(max_x - min_x, max_y - min_y) ||
                       (from && sweep(distance(point.x, from->x), distance(point.y, from->y)));

    // A sweep counts once the pointer is found to have moved on: an
    // application that warps the pointer puts it somewhere and leaves it
    // there, a person keeps moving it.
    const bool recent = last_look_ && now_ms - last_look_->at.time_ms <= moved_on_within_ms;
    // A warp to (500,0) sweeps but counts nothing by itself; if the next position within
    // moved_on_within_ms is (502,0), the previous look swept and the pointer moved on, so activity
    // is seen, while staying at (500,0) counts nothing.
    const bool moved_on = recent && last_look_->at.point != point;
    if (moved_on && (swept || last_look_->swept)) seen_at(now_ms, verbose);
    // Stored on every call, so moved_on always compares with the immediately previous position.
    last_look_ = look{{now_ms, point}, swept};
}

void mouse_activity::add_step(const pelk_abi::Point& from, const pelk_abi::Point& to, uint32_t motion_ms,
                              uint32_t now_ms) {
    const bool verbose = !quiet_ && kavu::log_on(kavu::log_encoder_user_active);
    if (verbose) activity_log.log_str("move: %1%", std::to_string(to.x) + "," + std::to_string(to.y));
    const int64_t lo_x = std::min(from.x, to.x), hi_x = std::max(from.x, to.x);
    const int64_t lo_y = std::min(from.y, to.y), hi_y = std::max(from.y, to.y);
    // Steps with the same motion time merge into one box, so the many events of one motion take a
    // single history entry.
    if (!steps_.empty() && steps_.back().time_ms == motion_ms) {
        box& b = steps_.back();
        b.min_x = std::min(b.min_x, lo_x);
        b.max_x = std::max(b.max_x, hi_x);
        b.min_y = std::min(b.min_y, lo_y);
        b.max_y = std::max(b.max_y, hi_y);
    } else {
        steps_.push_back({motion_ms, lo_x, hi_x, lo_y, hi_y});
    }
    // Age is measured on motion_ms, the motion's own time, while activity is stamped with now_ms.
    if (steps_.size() > max_window) steps_.pop_front();
    while (!steps_.empty() && motion_ms - steps_.front().time_ms > window_ms) steps_.pop_front();

    int64_t min_x = lo_x, max_x = hi_x, min_y = lo_y, max_y = hi_y;
    for (const box& b : steps_) {
        min_x = std::min(min_x, b.min_x);
        max_x = std::max(max_x, b.max_x);
        min_y = std::min(min_y, b.min_y);
        max_y = std::max(max_y, b.max_y);
    }
    // Unlike add, a step sweep counts at once, with no moved-on check; steps (0,0)-(30,0) and
    // (30,0)-(60,0) within the window span 60 pixels and count.
    if (sweep(max_x - min_x, max_y - min_y)) seen_at(now_ms, verbose);
}

void mouse_activity::forget() {
    steps_.clear();
    window_.clear();
    // With last_look_ reset, the next add_mouse cannot count a moved-on sweep.
    last_look_.reset();
}

bool mouse_activity::active(uint32_t now_ms) const {
    // False until a first sweep; after the latest one, true for active_ms.
    return seen_activity_ && now_ms - last_activity_ <= active_ms;
}

} // namespace kavu_linux
