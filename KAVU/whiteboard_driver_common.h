#pragma once
// The portable half of a whiteboard board: turns pen events into strokes
// with time stamps, lets them expire, and redraws what survives as queued
// drawing operations that the window half executes.
//
// Not thread-safe: every call, the pen events and the expiry alike, must
// come from one thread at a time.

#include "KAVU/whiteboard_driver.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace kavu {

class whiteboard_driver_common : public whiteboard_driver {
public:
    void pointer_buttons(uint8_t flags) override;
    void pen(uint8_t flags, const pelk_abi::Point& point) override;
    void set_timeout(int32_t seconds) override;
    void stop() override {}
    bool is_supported() override { return true; }

    // Queues what changed since the last redraw (everything after a clear).
    virtual void redraw();
    // Wall-clock seconds.
    virtual int64_t now();

    // Drops strokes older than their lifetime and redraws when any went; run
    // by the refresh timer.
    void expire();

    // A viewer's pen events grow the board by a point each, and a redraw
    // draws every point: a stroke (or a group of segments) beyond
    // max_stroke_points ends and a new one goes on from its last point, and
    // beyond max_points held in all the oldest strokes go before their time.
    static constexpr size_t max_stroke_points = 10000;
    static constexpr size_t max_points = 100000;
    // The points (or segments and markers) held now.
    size_t points_held() const { return points_held_; }

protected:
    explicit whiteboard_driver_common(bool pointer_mode);

    virtual void begin_frame() = 0;
    virtual void end_frame() = 0;
    virtual void queue_clear() = 0;
    virtual void queue_pointer(const pelk_abi::Point& at) = 0;
    virtual void queue_line(const pelk_abi::Point& from, const pelk_abi::Point& to) = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
    virtual void start_timer() = 0;

    // Set by start_timer, cleared by stop, in the window half.
    bool timer_set_ = false;
    const bool pointer_mode_;
    int64_t timeout_ = 10;

private:
    struct stroke {
        bool marker = false;
        int64_t time = 0;
        std::vector<pelk_abi::Point> points;  // newest at the back
    };
    struct segment {
        pelk_abi::Point from, to;
    };
    struct segment_group {
        bool marker = false;
        int64_t time = 0;
        pelk_abi::Point point;  // a marker's position
        std::vector<segment> segments;
    };

    void pen_strokes(bool marker, uint8_t buttons, const pelk_abi::Point& point);
    void add_stroke(stroke s);
    // Drops the oldest strokes or groups down to half of max_points.
    void drop_oldest();
    void pen_segments(bool marker, uint8_t buttons, const pelk_abi::Point& point);
    int32_t draw_group(const segment_group& g, int32_t count);
    void draw_stroke(const stroke& s, bool newest_segment_only);
    int64_t lifetime() const;
    bool expired(int64_t time, int64_t at) const;

    // Segment mode keeps the segments a stroke lost between events; chosen
    // once, at construction.
    const bool segment_mode_;
    std::vector<segment_group> groups_;
    std::deque<stroke> strokes_;  // newest at the front
    uint8_t latched_ = 0;
    bool redraw_needed_ = false;
    int32_t pending_segments_ = 0;
    bool clear_requested_ = false;
    uint8_t previous_buttons_;
    pelk_abi::Point last_point_;
    size_t points_held_ = 0;  // in strokes_ or groups_
};

} // namespace kavu
