#pragma once
// The motion of a person's own pointing devices, from the server's raw
// motion: each event names the device it came from, so the injecting
// devices (XTest: the viewer's own input, automation tools) are left out,
// and an application's warp makes no raw motion at all. The devices' steps
// are joined into one path, measured by the window rule of mouse_activity
// wherever on the screen the pointer is.
//
// A device reports steps (a mouse, a touchpad) or positions (a tablet, a
// virtual machine's pointer, a nested server's). Its declared mode says
// which, except that some declare steps and send positions: those are told
// apart by the server's own position of the device after its events, which
// equals its last values only for a device that sends positions.

#include "drivers/mouse_activity.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kavu_linux {

struct input_device {
    enum class kind {
        injected,   // XTest: nobody at the computer
        steps,      // values are how far it moved
        positions,  // values are where it is, within the ranges below
        unchecked,  // declares steps; whether it sends them is not known yet
    };
    int32_t id = 0;
    kind type = kind::unchecked;
    // The axes' ranges for positions; min >= max: screen pixels as they are.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};

class person_motion {
public:
    // Events of an unchecked device kept until it is checked.
    static constexpr size_t max_unchecked = 64;
    // Devices kept; a server lists far fewer.
    static constexpr size_t max_devices = 256;

    // The devices the server lists now. A device listed before keeps what
    // was learnt about it.
    void set_devices(const std::vector<input_device>& devices);
    // The screen that positions are scaled to.
    void set_screen(int32_t width, int32_t height);

    enum class seen {
        counted,       // part of the person's path
        ignored,       // injected, or no axis of the pointer moved
        unknown,       // no such device listed: list them again
        check_needed,  // kept until check() tells what the device sends
    };
    // One raw motion: the values of axes 0 and 1 when present, the request
    // serial it came after, when it happened (server ms) and the tick now.
    seen motion(int32_t id, std::optional<double> x, std::optional<double> y, unsigned long serial,
                uint32_t motion_ms, uint32_t now_ms);
    // The server put the unchecked device at (x, y) when it processed the
    // request of serial `before`: events kept from before then tell what it
    // sends; all kept events are then counted. False when nothing was kept.
    bool check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms);
    // Devices with events waiting for check().
    std::vector<int32_t> unchecked_waiting() const;

    bool active(uint32_t now_ms) const { return window_.active(now_ms); }
    const mouse_activity& window() const { return window_; }
    std::optional<input_device::kind> kind_of(int32_t id) const;

private:
    struct event {
        std::optional<double> x, y;
        unsigned long serial;
        uint32_t motion_ms;
    };
    struct device {
        input_device info;            // as listed
        input_device::kind type;      // as learnt from its events
        std::optional<double> last_x, last_y;  // positions: where it was last, in pixels
        std::deque<event> kept;                 // unchecked: oldest first
    };
    device* find(int32_t id);
    const device* find(int32_t id) const;
    void count(device& d, const event& e, uint32_t now_ms);
    double to_pixels_x(const input_device& d, double v) const;
    double to_pixels_y(const input_device& d, double v) const;
    pelk_abi::Point path_point() const;

    std::vector<device> devices_;
    int32_t width_ = 0, height_ = 0;
    // The joined path, in pixels; started again after a rest longer than
    // the window, so it stays small.
    double path_x_ = 0, path_y_ = 0;
    std::optional<uint32_t> last_step_ms_;
    mouse_activity window_;
};

} // namespace kavu_linux
