#pragma once
// Our stand-in for the outside Wayland streaming library, built as
// libkavuxdgpw.so with the export "alloc_xdg_streamer". Its streamer records
// every call the driver makes, and the tests drive it through the control
// below: pictures and monitor records go to the sink of the newest live
// streamer as the library's threads would deliver them.

#include "drivers/xdg_streamer.h"
#include "pelk/abi_geometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xdg_stand_in {

class control {
public:
    // The next alloc_xdg_streamer returns null.
    virtual void fail_next_alloc() = 0;
    // Live streamers and the newest one's reference count (0 without one).
    virtual int32_t live_streamers() = 0;
    virtual int32_t streamer_refs() = 0;
    // The calls made on streamers since the last take, one line each:
    // "run", "stop", "key 30 1 1", "pointer 1 0 0 10 20 1",
    // "prepare_selection -1", "select_monitor 1".
    virtual std::vector<std::string> take_calls() = 0;

    // To the newest streamer's sink. The pixels are copied and stay valid
    // until the next picture or until the streamer is stopped. Returns the
    // nanoseconds spent in the sink's call.
    virtual double deliver_frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel,
                               const void* pixels, size_t size) = 0;
    virtual void deliver_monitors(const std::vector<int32_t>& records, int32_t count) = 0;
    virtual void report_stopped() = 0;
    virtual void log(const char* text) = 0;

    // Makes run return, or throw.
    virtual void end_loop(bool with_exception) = 0;
    // Waits until run is entered (or has returned, with entered false);
    // false on time-out.
    virtual bool wait_loop(bool entered, int timeout_ms) = 0;
    // What pointer_position reports.
    virtual void set_pointer(int32_t x, int32_t y) = 0;

protected:
    ~control() = default;
};

using control_fn = control* (*)();
constexpr const char* control_symbol = "kavuxdgpw_stand_in_control";

// Monitor records as the library lays them out: each rectangle at values
// 259 to 262, every other value non-zero filler.
inline std::vector<int32_t> monitor_records(const std::vector<pelk_abi::Rect>& rects) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < rects.size(); ++i) {
        for (int32_t v = 0; v < 519; ++v) out.push_back(static_cast<int32_t>(7000 + 1000 * i + v));
        int32_t* r = out.data() + i * 519;
        r[259] = rects[i].x;
        r[260] = rects[i].y;
        r[261] = rects[i].w;
        r[262] = rects[i].h;
    }
    return out;
}

} // namespace xdg_stand_in
