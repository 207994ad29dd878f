/*
 * Turns pen and pointer-button events into timed strokes or, in segment mode, into groups of
 * segments and markers, caps the points held, lets old ones expire, and draws through the derived
 * class's queue hooks. pen hands each event to pen_strokes or pen_segments, may drop the oldest
 * content, shows or hides the board, then calls redraw. redraw draws only what changed, guided by
 * redraw_needed_, pending_segments_ and clear_requested_. Any removal sets clear_requested_, so
 * the next frame starts from a clear and draws everything; expire is meant to run periodically.
 */
#include "KAVU/whiteboard_driver_common.h"

#include "flag/item.h"

#include <algorithm>
#include <ctime>

namespace kavu {

namespace {

flag::item segment_groups_flag("2019-03-18 LIB-997 draw missing whiteboard lines", false);
flag::item marker_needs_click_flag("2023-05-18 VAVUVAZEV-6281 fix marker placed without mouse click", false);

constexpr uint8_t clear_bit = 0x40;
constexpr uint8_t marker_bit = 0x80;
constexpr int64_t pointer_lifetime = 30;

// A marker group holds one point; a line group its segments.
size_t group_points(bool marker, size_t segments) { return marker ? 1 : segments; }

} // namespace

whiteboard_driver_common::whiteboard_driver_common(bool pointer_mode)
    : pointer_mode_(pointer_mode), segment_mode_(segment_groups_flag.get()) {
    // 255 lets a marker event place a marker as the very first event.
    previous_buttons_ = segment_mode_ ? 0 : 255;
}

int64_t whiteboard_driver_common::now() { return static_cast<int64_t>(std::time(nullptr)); }

void whiteboard_driver_common::set_timeout(int32_t seconds) { timeout_ = seconds; }

void whiteboard_driver_common::pointer_buttons(uint8_t flags) {
    if (!pointer_mode_) return;
    // A zero flag byte or the clear bit hides the pointer and leaves latched_ as it was.
    if (flags == 0 || (flags & clear_bit) != 0) {
        hide();
        return;
    }
    // In pointer mode, pen ORs latched_ into every later event, so these buttons stay held across
    // pen calls.
    latched_ = flags;
    show();
    pen(flags, {0, 0});
}

void whiteboard_driver_common::pen(uint8_t flags, const pelk_abi::Point& point) {
    if (pointer_mode_) flags |= latched_;
    // Empties everything; pending_segments_ goes to zero because the clear makes redraw draw all
    // content.
    if (flags & clear_bit) {
        strokes_.clear();
        groups_.clear();
        points_held_ = 0;
        clear_requested_ = true;
        pending_segments_ = 0;
    } else {
        // With the click flag on, the mask keeps three low bits instead of four.
        const uint8_t buttons = flags & (marker_needs_click_flag.get() ? 0x07 : 0x0F);
        const bool marker = (flags & marker_bit) != 0;
        if (segment_mode_)
            pen_segments(marker, buttons, point);
        else
            pen_strokes(marker, buttons, point);
        // Set after the mode handler, because both handlers compare the event with the previous
        // buttons and point.
        previous_buttons_ = buttons;
        last_point_ = point;
        if (points_held_ > max_points) drop_oldest();
    }
    // timer_set_ is set by the derived start_timer, so content only triggers show and start_timer
    // when it first appears.
    if (strokes_.empty() && groups_.empty()) {
        if (timer_set_) hide();
    } else if (!timer_set_) {
        show();
        start_timer();
    }
    redraw();
}

// A marker goes down where a button is released.
void whiteboard_driver_common::pen_strokes(bool marker, uint8_t buttons, const pelk_abi::Point& point) {
    // A marker is placed on release: the marker bit is set, buttons are 0 now and were nonzero
    // before.
    if (marker && buttons == 0 && previous_buttons_ != 0) {
        stroke s;
        s.marker = true;
        s.time = now();
        s.points.push_back(point);
        add_stroke(std::move(s));
        redraw_needed_ = true;
    }
    // Every event lands here: a release appends to the marker just placed,
    // an event without buttons starts a one-point stroke that draws nothing.
    const int64_t t = now();
    if (previous_buttons_ == 0 || strokes_.empty()) {
        stroke s;
        s.time = t;
        add_stroke(std::move(s));
    } else if (strokes_.front().points.size() >= max_stroke_points) {
        // A full stroke ends; the line goes on in a new one from its end.
        stroke s;
        s.time = t;
        // Example: when the front stroke holds 10000 points, the new stroke starts at that
        // stroke's last point, and the line below makes it two points long.
        s.points.push_back(strokes_.front().points.back());
        add_stroke(std::move(s));
    }
    stroke& front = strokes_.front();
    front.time = t;
    front.points.push_back(point);
    ++points_held_;
    // A one-point stroke draws no line, so it needs no redraw.
    if (front.points.size() > 1) redraw_needed_ = true;
}

void whiteboard_driver_common::add_stroke(stroke s) {
    points_held_ += s.points.size();
    strokes_.push_front(std::move(s));
}

void whiteboard_driver_common::drop_oldest() {
    // Down to half, so that the full redraw this takes comes once in many
    // events. The newest stroke or group stays: it is at most a stroke long.
    if (segment_mode_) {
        auto keep = groups_.begin();
        // groups_ is oldest first and at least one group is kept; removal stops once at most 50000
        // points remain.
        while (points_held_ > max_points / 2 && groups_.end() - keep > 1) {
            points_held_ -= group_points(keep->marker, keep->segments.size());
            ++keep;
        }
        groups_.erase(groups_.begin(), keep);
    } else {
        // strokes_ has the newest at the front, so pop_back removes the oldest.
        while (points_held_ > max_points / 2 && strokes_.size() > 1) {
            points_held_ -= strokes_.back().points.size();
            strokes_.pop_back();
        }
    }
    // Forces a full redraw without the dropped content.
    clear_requested_ = true;
}

void whiteboard_driver_common::pen_segments(bool marker, uint8_t buttons, const pelk_abi::Point& point) {
    if (marker && buttons == 0 && previous_buttons_ != 0) {
        segment_group g;
        g.marker = true;
        g.time = now();
        g.point = point;
        groups_.push_back(std::move(g));
        ++pending_segments_;
        ++points_held_;
    }
    // A segment needs buttons held now and before, and the point must have moved.
    if (buttons == 0 || previous_buttons_ == 0 || point == last_point_) return;
    // A full group ends; its segments go on in a new one.
    if (groups_.empty() || groups_.back().marker || groups_.back().segments.size() >= max_stroke_points) {
        segment_group g;
        g.time = now();
        g.point = point;
        groups_.push_back(std::move(g));
    }
    segment_group& last = groups_.back();
    last.time = now();
    last.segments.push_back({last_point_, point});
    // pending_segments_ counts markers and segments added since the last redraw.
    ++pending_segments_;
    ++points_held_;
}

void whiteboard_driver_common::redraw() {
    if (!clear_requested_ && !redraw_needed_ && pending_segments_ == 0) return;
    begin_frame();
    // pending_segments_ is zeroed here, so the segment branch below draws every group in full.
    if (clear_requested_) {
        queue_clear();
        clear_requested_ = false;
        pending_segments_ = 0;
        redraw_needed_ = false;
    }
    if (segment_mode_) {
        if (pending_segments_ > 0) {
            // Goes from the newest group back. Example: 3 pending and a newest group of 2 segments
            // draws those 2, then the last segment of the group before.
            for (auto g = groups_.rbegin(); g != groups_.rend() && pending_segments_ > 0; ++g)
                pending_segments_ -= draw_group(*g, pending_segments_);
            pending_segments_ = 0;
        } else {
            for (const auto& g : groups_) draw_group(g, -1);
        }
    } else if (!strokes_.empty()) {
        // Without a clear, only the newest segment of the front stroke is added. After a clear,
        // all strokes are drawn, oldest first.
        if (redraw_needed_) {
            draw_stroke(strokes_.front(), true);
            redraw_needed_ = false;
        } else {
            for (auto s = strokes_.rbegin(); s != strokes_.rend(); ++s) draw_stroke(*s, false);
        }
    }
    end_frame();
}

int32_t whiteboard_driver_common::draw_group(const segment_group& g, int32_t count) {
    if (g.marker) {
        queue_pointer(g.point);
        return 1;
    }
    const auto size = static_cast<int32_t>(g.segments.size());
    // A negative count draws the whole group; otherwise the last min(count, size) segments. A
    // marker counts as 1.
    const int32_t n = count < 0 ? size : std::min(count, size);
    for (int32_t i = size - n; i < size; ++i) queue_line(g.segments[i].from, g.segments[i].to);
    return n;
}

// Lines run from the newest point backward.
void whiteboard_driver_common::draw_stroke(const stroke& s, bool newest_segment_only) {
    if (s.points.empty()) return;
    if (s.marker) {
        queue_pointer(s.points.back());
        return;
    }
    for (size_t i = s.points.size() - 1; i > 0; --i) {
        queue_line(s.points[i], s.points[i - 1]);
        if (newest_segment_only) break;
    }
}

// Pointer mode uses a fixed 30 seconds; otherwise the timeout_ set by set_timeout.
int64_t whiteboard_driver_common::lifetime() const { return pointer_mode_ ? pointer_lifetime : timeout_; }

bool whiteboard_driver_common::expired(int64_t time, int64_t at) const {
    // The absolute difference still ages strokes if the clock steps back.
    const int64_t age = at > time ? at - time : time - at;
    return age > lifetime();
}

void whiteboard_driver_common::expire() {
    const int64_t at = now();
    if (segment_mode_) {
        if (groups_.empty()) return;
        // Only the leading run of expired groups goes; an expired group after a living one stays.
        const auto first_alive =
            std::find_if(groups_.begin(), groups_.end(), [&](const segment_group& g) { return !expired(g.time, at); });
        if (first_alive == groups_.begin()) return;
        for (auto g = groups_.begin(); g != first_alive; ++g) points_held_ -= group_points(g->marker, g->segments.size());
        groups_.erase(groups_.begin(), first_alive);
        pending_segments_ = 0;
    } else {
        // Every empty or expired stroke goes, wherever it sits in the deque.
        const auto removed = std::erase_if(strokes_, [&](const stroke& s) {
            if (s.points.empty() || expired(s.time, at)) {
                points_held_ -= s.points.size();
                return true;
            }
            return false;
        });
        if (removed == 0) return;
    }
    // The survivors are redrawn from a cleared frame.
    clear_requested_ = true;
    redraw();
}

} // namespace kavu
