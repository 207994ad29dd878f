#pragma once
// The Wayland screen streamer of the outside streaming library and the sink
// through which it calls back, as this side sees them. Both are the
// library's binary interface: the virtual slot order must not change, and
// neither has a virtual destructor (each frees itself at its last release).

#include <cstdint>

namespace XDG {

// Called on the streamer's own threads.
class IXDGStreamerSink {
public:
    // Slot 0: a picture of width x height at (x, y) in desktop coordinates,
    // rows of width * bytes_per_pixel bytes without padding. The pixels stay
    // valid until the next picture.
    virtual void frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel,
                       const void* pixels) = 0;
    // Slot 1: count monitor records of monitor_record_values values each.
    virtual void monitors(const int32_t* records, int32_t count) = 0;
    // Slot 2: the user ended the stream.
    virtual void stopped() = 0;
    // Slot 3: a line for this side's log.
    virtual void log(const char* text) = 0;
    // Slots 4 and 5.
    virtual void add_ref() = 0;
    virtual void release() = 0;

protected:
    ~IXDGStreamerSink() = default;
};

// A monitor record: int32 values, the rectangle at rect_x .. rect_h.
constexpr int32_t monitor_record_values = 519;
constexpr int32_t monitor_record_x = 259;
constexpr int32_t monitor_record_y = 260;
constexpr int32_t monitor_record_w = 261;
constexpr int32_t monitor_record_h = 262;

class IXDGStreamer {
public:
    // Slot 0: streams until stopped; may throw.
    virtual void run() = 0;
    // Slot 1: makes run return.
    virtual void stop() = 0;
    // Slot 2: a key by its evdev code.
    virtual void key(int32_t code, int32_t down, int32_t count) = 0;
    // Slot 3: a pointer motion (button 0) or a button change by its evdev
    // code, at (x, y) relative to the monitor.
    virtual void pointer(int32_t moved, int32_t button, int32_t released, int32_t x, int32_t y,
                         int32_t monitor) = 0;
    // Slot 4.
    virtual void pointer_position(int32_t* x, int32_t* y) = 0;
    // Slot 5: called with -1 before a single monitor is selected.
    virtual void prepare_selection(int32_t value) = 0;
    // Slot 6: -1 streams all monitors.
    virtual void select_monitor(int32_t index) = 0;
    virtual void slot_7() = 0;
    // Slots 8 and 9.
    virtual void add_ref() = 0;
    virtual void release() = 0;

protected:
    ~IXDGStreamer() = default;
};

// The library's export "alloc_xdg_streamer".
using alloc_xdg_streamer_fn = IXDGStreamer* (*)(IXDGStreamerSink* sink);

} // namespace XDG
