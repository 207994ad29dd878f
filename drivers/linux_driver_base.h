#pragma once
// What the two Linux screen drivers share: the X display through which the
// monitors are listed, the pointer is read and pointer events are injected,
// the selected monitor and capture rectangle, the current frame, the local
// pointer history, the keyboard handler and the local clipboard.

#include "KAVU/clipboard_driver.h"
#include "KAVU/desktop_driver.h"
#include "KAVU/x_error_trap.h"
#include "drivers/linux_desktop_frame.h"
#include "drivers/monitor_description.h"
#include "drivers/mouse_activity.h"
#include "drivers/raw_motion_watch.h"
#include "drivers/xkb_keyboard.h"
#include "pelk/abi_geometry.h"
#include "pelk/executor.h"
#include "pelk/refc.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavu_linux {

struct monitor_entry {
    int32_t id = 0;
    pelk_abi::Rect rect;  // desktop coordinates
    float scale = 1.0f;
    std::string name;

    friend bool operator==(const monitor_entry&, const monitor_entry&) = default;
};

// The monitors of the default display. Owns its display connection.
class desktop_conf {
public:
    desktop_conf();
    desktop_conf(const desktop_conf&) = delete;
    desktop_conf& operator=(const desktop_conf&) = delete;

    // Reads the monitors again: the Wayland streamer's records when Wayland
    // streaming runs, else Xinerama's screens, else the X screens stacked
    // with their bottom edges level with the default screen's.
    void list();

    Display* display() const { return display_.get(); }
    // The union of the monitors; {0, 0, -1, -1} until listed.
    const pelk_abi::Rect& bounds() const { return bounds_; }
    const std::vector<monitor_entry>& entries() const { return entries_; }

    // Monitor rectangles delivered by the Wayland streamer; empty for X11.
    std::vector<pelk_abi::Rect> wayland_records;

private:
    kavu::own_display display_;
    pelk_abi::Rect bounds_{0, 0, -1, -1};
    std::vector<monitor_entry> entries_;
};

// The monitors of the default display with rectangles relative to the
// desktop's origin; empty without a display. Opens its own connection.
void get_monitors(std::vector<kavu::monitor_description>& out);

class linux_driver_base : public kavu::desktop_driver {
public:
    ~linux_driver_base() override;

    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override;
    void clipboard_event(const std::string& text) override;
    bool await_clipboard(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) override;
    void update(const kavu::encoder_settings& settings) override;
    bool local_mouse_activity() override;

    // Position relative to the capture rectangle. Sent to the server at once.
    void mouse_event(int32_t mask, const pelk_abi::Point& position) override;
    void key_event(bool down, int32_t kind, uint32_t key) override;
    // A button change is handed over only once the server has processed
    // what went before, so at most one on its way when the gate closes;
    // moves only once it has processed all but max_moves_unsynced.
    void viewer_mouse_event(int32_t mask, const pelk_abi::Point& position, kavu::input_gate& gate) override;
    void viewer_key_event(bool down, int32_t kind, uint32_t key, kavu::input_gate& gate) override;
    // Sends the moves held back for pacing.
    void viewer_input_end() override;
    // Prepares the capture image.
    virtual void update_rgns() = 0;
    // Refreshes the frame's pointer position and cursor image.
    virtual void update_cursor();
    // Relative to the capture rectangle; (0, 0) outside it or on failure.
    virtual pelk_abi::Point pointer_position();

    bool has_display() const { return conf_.display() != nullptr; }
    const std::vector<monitor_entry>& monitors() const { return conf_.entries(); }
    const pelk_abi::Rect& capture_rect() const { return capture_; }
    const std::string& selected_name() const { return selected_name_; }

protected:
    explicit linux_driver_base(const pelk::scheduler& scheduler);

    // Where a look for local activity finds the pointer, in the coordinates
    // last_injected_ is kept in; nothing outside the shared area or when the
    // pointer cannot be read: a pointer elsewhere is not the shared area's.
    virtual std::optional<pelk_abi::Point> look_at_pointer();
    // The shared area as looks for local activity see it: when it changes,
    // the positions seen before no longer compare with the next.
    virtual pelk_abi::Rect activity_area() { return capture_; }
    // Where local activity is read from, said once at the start: the
    // server's raw motion when raw_motion_possible and the server has it,
    // else the pointer's places.
    void choose_activity_evidence(bool raw_motion_possible);

    pelk::scheduler scheduler_;  // kept for the driver's owner, not used here
    int64_t last_layout_refresh_ = 0;
    desktop_conf conf_;
    std::string selected_name_;  // "" = whole desktop
    pelk_abi::Rect capture_{0, 0, -1, -1};
    pelk::refc_obj<linux_desktop_frame> frame_;
    uint64_t cursor_serial_ = 0;
    mouse_activity history_;
    // The last position the viewer's injection put the pointer at, on the
    // screen: a monitor switch moves the capture rectangle under it.
    pelk_abi::Point last_injected_;
    int32_t button_mask_ = 0;
    // Pointer events sent on the driver's connection that the server may not
    // have processed yet; the keyboard injects through a connection of its
    // own.
    int32_t pointer_unsynced_ = 0;
    std::chrono::steady_clock::time_point pointer_sent_;  // the viewer's pointer last sent
    bool moves_held_ = false;  // the viewer's moves queued and not yet sent
    // Where the pointer was last seen by a look for local activity or put
    // by an injection, whichever came later; on the screen, like
    // last_injected_.
    std::optional<pelk_abi::Point> pointer_seen_;
    pelk_abi::Rect looked_area_{0, 0, -1, -1};  // activity_area() at the last look
    // The person's own motion, when the server reports it; null: the
    // pointer's places.
    std::unique_ptr<raw_motion_watch> raw_motion_;
    keyboard_handler_ref keyboard_;
    kavu::clipboard_driver_ref clipboard_;
    size_t clipboard_size_ = 0;      // bytes of the text handed over last
    bool clipboard_failing_ = false;  // the last handover was not taken

private:
    // Queues the motion and button changes; waits for nothing.
    void queue_mouse(int32_t mask, const pelk_abi::Point& position);
    // The verbose lines of an event, before from the mask held before it.
    static void log_mouse(int32_t mask, const pelk_abi::Point& position, int32_t before);
    // Sends what is queued on the driver's connection.
    void send_pointer();
    // Waits until the server processed the pointer events sent before.
    void sync_pointer();

    // The last cursor image read from the server, before shaping: a new
    // serial with the same picture is not sent again.
    struct raw_cursor {
        int32_t width = -1, height = -1, hotspot_x = 0, hotspot_y = 0;
        std::vector<uint32_t> pixels;
        friend bool operator==(const raw_cursor&, const raw_cursor&) = default;
    };
    raw_cursor last_cursor_;
};

} // namespace kavu_linux
