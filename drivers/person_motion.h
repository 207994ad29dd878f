#pragma once
// The motion of a person's own pointing devices, from the server's raw
// motion: each event names the device it came from, and an application's
// warp makes no raw motion at all. The devices' steps are joined into one
// path, measured by the window rule of mouse_activity wherever on the
// screen the pointer is.
//
// The XTest device carries the viewer's injections and any other client's
// (a software KVM, an assistive pointer, a script). The driver says each
// place it sends; the device's motions that are those places, in their
// turn, are the viewer's. The rest is somebody else moving the pointer.
//
// A device reports steps (a mouse, a touchpad) or positions (a tablet, a
// virtual machine's pointer, a nested server's). Its declared mode says
// which, except that some declare steps and send positions, and XTest
// clients send either: those are told apart by the server's own place of
// the device after its events. A place that both readings explain (steps
// from the screen's corner) settles nothing; a later motion does.

#include "drivers/mouse_activity.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavu_linux {

struct input_device {
    enum class kind {
        xtest,      // the viewer's injections and other clients'
        steps,      // values are how far it moved
        positions,  // values are where it is, within the ranges below
        unchecked,  // declares steps; whether it sends them is not known yet
    };
    int32_t id = 0;
    kind type = kind::unchecked;
    // The axes' ranges for positions; min >= max: screen pixels as they are.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    std::string name;
    // The device's values of axes 0 and 1 when listed.
    std::optional<double> at_x, at_y;

    // The same device: a number used again by another device is not.
    bool same_as(const input_device& o) const {
        return id == o.id && type == o.type && name == o.name && min_x == o.min_x && max_x == o.max_x &&
               min_y == o.min_y && max_y == o.max_y;
    }
};

class person_motion {
public:
    // Events of a device kept until check() tells what they are.
    static constexpr size_t max_kept = 64;
    // Devices kept; a server lists far fewer.
    static constexpr size_t max_devices = 256;
    // Places the driver sent whose motion has not come yet.
    static constexpr size_t max_sent = 4096;
    // Sent places an XTest motion is compared with, from the oldest.
    static constexpr size_t max_passed_over = 64;

    using place = std::pair<double, double>;

    // The devices the server lists now, and where it has the pointer. A
    // device listed before keeps what was learnt about it.
    void set_devices(const std::vector<input_device>& devices, std::optional<place> pointer = std::nullopt);
    // The screen that positions are scaled to and the pointer is kept in.
    void set_screen(int32_t width, int32_t height);
    // The driver put the pointer at (x, y) through XTest.
    void sent(double x, double y);

    enum class seen {
        counted,       // part of the person's path
        ignored,       // the viewer's own, or no axis of the pointer moved
        unknown,       // no such device listed: list them again
        check_needed,  // kept until check() tells what the device sends
    };
    // One raw motion: the values of axes 0 and 1 when present, the request
    // serial it came after, when it happened (server ms) and the tick now.
    seen motion(int32_t id, std::optional<double> x, std::optional<double> y, unsigned long serial,
                uint32_t motion_ms, uint32_t now_ms);
    // The server had the device at (x, y) when it processed the request of
    // serial `before`: the kept events from before then tell what they are,
    // unless both readings explain that place. True when the kept events
    // were counted.
    bool check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms);
    // Devices with events waiting for check(), into `ids` (cleared first).
    void waiting(std::vector<int32_t>& ids) const;
    // Another client's XTest motion is kept that no check has told yet.
    bool in_doubt() const;

    bool active(uint32_t now_ms) const { return window_.active(now_ms); }
    const mouse_activity& window() const { return window_; }
    std::optional<input_device::kind> kind_of(int32_t id) const;
    size_t sent_waiting() const { return sent_.size(); }

private:
    struct event {
        std::optional<double> x, y;
        unsigned long serial;
        uint32_t motion_ms;
        bool own;  // the viewer's, kept only for where it put the pointer
    };
    struct device {
        input_device info;            // as listed
        input_device::kind type;      // as learnt from its events
        std::optional<double> last_x, last_y;  // positions: its last values
        std::deque<event> kept;                 // oldest first
        // Where the pointer was before the kept events not yet explained,
        // and how many kept events came before that.
        std::optional<place> kept_from;
        size_t explained = 0;
    };
    enum class reading { steps, positions };

    device* find(int32_t id);
    const device* find(int32_t id) const;
    bool own_place(const std::optional<double>& x, const std::optional<double>& y);
    void keep(device& d, const event& e);
    void count_kept(device& d, reading r, size_t upto, const place& at, uint32_t now_ms);
    void drop_stale(device& d);
    // Whether the kept events make a sweep whichever way they are read.
    bool sweeps_either_way(device& d, uint32_t now_ms);
    void count(device& d, reading r, const event& e, uint32_t now_ms);
    void step(double dx, double dy, uint32_t motion_ms, uint32_t now_ms);
    double to_pixels_x(const input_device& d, double v) const;
    double to_pixels_y(const input_device& d, double v) const;
    double clamp_x(double v) const;
    double clamp_y(double v) const;
    pelk_abi::Point path_point() const;

    std::vector<device> devices_;
    int32_t width_ = 0, height_ = 0;
    // Where the server has the pointer, as far as the events tell.
    std::optional<place> pointer_;
    std::deque<place> sent_;  // oldest first
    // Sent places dropped for room: as many unmatched XTest motions are
    // taken as the viewer's.
    size_t sent_dropped_ = 0;
    // The joined path, in pixels; started again after a rest longer than
    // the window, so it stays small.
    double path_x_ = 0, path_y_ = 0;
    std::optional<uint32_t> last_step_ms_;
    mouse_activity window_;
};

} // namespace kavu_linux
