#pragma once
// The screen driver one encoder drives: it keeps the stream settings, fixes
// which part of the desktop is shared, produces frames and injects input.
// Only the owning encoder's task thread calls it, so it takes no lock.

#include "KAVU/encoder_settings.h"
#include "KAVU/lock_state.h"
#include "KAVU/pixel_format.h"
#include "KAVU/desktop_frame.h"
#include "KAVU/input_driver_ifc.h"
#include "KAVU/input_gate.h"
#include "pelk/abi_geometry.h"
#include "pelk/refc.h"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace kavu {

class desktop_driver : public pelk::refc_obj_class, public input_driver_ifc {
public:
    // The virtual operations keep this order; drivers add theirs after it.

    // Opens the selected monitor, or the whole desktop; the first call fixes
    // the kind of sharing for the driver's lifetime.
    virtual void select_monitor();
    // "" opens the whole desktop.
    virtual void open_device(const std::string& monitor_name) = 0;
    // Origin and size of the shared area and its pixel format; either may
    // be null. False when the size is not known.
    virtual bool get_info(pelk_abi::Rect* area, PixelFormat* format) = 0;
    virtual void stop() {}
    virtual void clipboard_event(const std::string& text) = 0;
    virtual void clipboard_reset() {}
    virtual void update(const encoder_settings& settings);
    // Reopens first when the selection changed, then grabs.
    virtual pelk::refc_obj<desktop_frame> grab(int32_t timeout_ms, const pelk_abi::Rect& bounds);
    virtual pelk::refc_obj<desktop_frame> grab_frame(int32_t timeout_ms, const pelk_abi::Rect& bounds) = 0;
    virtual bool local_mouse_activity() = 0;
    virtual void refresh() {}
    virtual void reset() {}
    virtual void pixel_format_changed() {}
    virtual bool allowed_app_active() { return true; }
    virtual bool allowed_app_pointer(const pelk_abi::Point*, const pelk_abi::Point*) { return true; }
    virtual int32_t raise_allowed_app(int32_t) { return 0; }
    virtual bool tracks_keyboard_locks() { return false; }
    virtual void apply_keyboard_locks(const lock_state*) {}
    // The viewer's input, each event handed over through the gate (see
    // input_gate). The defaults pass first and then call the operations
    // above, which may wait: the event that passed is the one in flight.
    virtual void viewer_key_event(bool down, int32_t kind, uint32_t key, input_gate& gate);
    virtual void viewer_mouse_event(int32_t button_mask, const pelk_abi::Point& position, input_gate& gate);
    virtual void viewer_clipboard_event(const std::string& text, input_gate& gate);
    // A run of the viewer's events is over: what the driver still holds back
    // of them goes to the desktop now.
    virtual void viewer_input_end() {}
    // Waits until the text of the last clipboard_event is the local
    // clipboard's, at most until deadline; input the viewer sent after the
    // text goes to the desktop only then. Called on a thread of the
    // encoder's own, not its task thread, while no other viewer input
    // reaches the driver. False when cancel cut the wait short; a text not
    // taken in time is the driver's to report.
    virtual bool await_clipboard(std::chrono::steady_clock::time_point /*deadline*/, std::stop_token /*cancel*/) {
        return true;
    }

    // Opens the selection the settings name when it changed since the last
    // open. A grab does it first; so must whatever places the viewer's
    // pointer, or it lands on a monitor no longer shared.
    void apply_selection();

    const encoder_settings& settings() const { return settings_; }

    bool opened = false;
    bool reopen_pending = false;      // selected again at the next grab, or before the pointer is placed
    bool whiteboard_refresh = false;  // read and cleared by the encoder
    bool selection_changed = false;   // read and cleared by the encoder
    bool prevent_monitor_switch = false;
    bool prevent_window_switch = false;
    bool prevent_region_switch = false;

protected:
    desktop_driver() = default;
    encoder_settings settings_;
};

// The local monitors' names, in monitor order: the mock driver's when the
// mock-driver flag is on and it has monitors, else the platform's.
std::vector<std::string> monitor_names();

namespace detail {
// The monitor names select_monitor chooses from, in monitor order. The
// platform layer and the mock driver install theirs; until then there are
// none. The mock list is used when the mock-driver flag is on and the list
// is not empty.
using monitor_names_fn = std::vector<std::string> (*)();
monitor_names_fn set_platform_monitor_names(monitor_names_fn fn);
monitor_names_fn set_mock_monitor_names(monitor_names_fn fn);
} // namespace detail

} // namespace kavu
