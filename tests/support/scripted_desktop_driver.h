#pragma once
// A desktop driver for encoder tests: the test paints its frame, says what
// changed, queues grab failures and reads back every call the encoder made.
// The encoder calls it on its own thread, so the records are guarded.

#include "KAVU/desktop_driver.h"
#include "KAVU/desktop_frame.h"
#include "tests/support/guard_page_buffer.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Pixels the test owns: 32-bit words in the frame's format, rows of width.
class scripted_frame : public kavu::desktop_frame {
public:
    scripted_frame(int32_t w, int32_t h, const kavu::PixelFormat& format = {});

    uint8_t* pixels(int32_t& stride) override;
    const pelk_abi::Rect* focus_rect() override { return focus ? &*focus : nullptr; }

    std::vector<uint32_t> words;
    std::optional<pelk_abi::Rect> focus;
    // When set, pixels() hands out a copy of words whose last row ends at
    // an inaccessible page.
    std::shared_ptr<guard_page_buffer> guarded;
};

class scripted_desktop_driver : public kavu::desktop_driver {
public:
    struct key_record {
        bool down;
        int32_t kind;
        uint32_t key;
        friend bool operator==(const key_record&, const key_record&) = default;
    };
    struct mouse_record {
        int32_t mask;
        pelk_abi::Point pos;
        friend bool operator==(const mouse_record&, const mouse_record&) = default;
    };
    struct grab_record {
        int32_t timeout_ms;
        pelk_abi::Rect bounds;
    };

    // A desktop of w x h whose first grab reports everything as changed.
    explicit scripted_desktop_driver(int32_t w = 64, int32_t h = 48, const kavu::PixelFormat& format = {});

    // The test's side; call between grabs, not during one.
    scripted_frame& frame() { return *frame_; }
    // Fills the rectangle (cut to the frame) and marks it changed for the
    // next grab.
    void paint(const pelk_abi::Rect& rect, uint32_t word);
    // Marks an area changed, or copied from delta away, for the next grab.
    void add_changed(const pelk_abi::Rect& rect);
    void add_copied(const pelk_abi::Rect& rect, const pelk_abi::Point& delta);
    // Takes the pixels of a whole-desktop image (rows of stride_words) in the
    // changed and copied areas (cut to the frame) in one step, and marks them
    // for the next grab: copied as moved by delta (as add_copied), changed
    // as changed.
    void show(const uint32_t* image, int32_t stride_words, const kavu::Region& changed,
              const kavu::Region& copied = {}, const pelk_abi::Point& delta = {});
    // resize, showing an image of the new size (rows of w words) at once.
    void resize_showing(int32_t w, int32_t h, const uint32_t* image);
    // True while changed or copied areas, clipboard text or a cursor wait
    // for the next grab. A grab
    // reports changes before copies, so a test that means a copy followed
    // by a change waits for the copy to be taken first.
    bool changes_pending() const;
    // With on, each grab returns a copy of the frame (pixels, focus, size and
    // format), so the test may paint while the encoder still encodes the
    // last grab.
    void set_snapshot_grabs(bool on);
    // The next grab reports this local clipboard text as changed.
    void set_clipboard_text(const std::string& text);
    // The next grab reports this cursor shape (shaped as a driver would) as changed.
    void set_cursor(const kavu::cursor_image& cursor);
    // The encoder reads the current frame's pixels from memory that ends at
    // a guard page (see scripted_frame::guarded).
    void end_pixels_at_guard_page();
    // A new frame of another size, all changed; get_info reports it.
    void resize(int32_t w, int32_t h);
    // get_info answers false while the size is unknown.
    void set_size_known(bool known);
    // The next grabs throw these, one each, before frames are returned again.
    void fail_next_grab(int32_t delay_ms, int32_t code);
    void fail_next_grab_with(std::exception_ptr error);
    // Each grab sleeps this long first.
    void set_grab_delay_ms(int32_t ms);
    // Runs fn inside the next grab, on the encoder's thread, after the grab
    // was recorded and before it returns or fails.
    void run_in_next_grab(std::function<void()> fn);
    // Runs fn once the next pointer event was recorded, on the encoder's
    // thread (outside any gate).
    void run_after_next_mouse_event(std::function<void()> fn);
    // Runs fn with the gate's cut before the next pointer event of the
    // viewer's is handed to its gate, on the encoder's thread, as a driver
    // that waits for its desktop first.
    void run_before_next_viewer_mouse_event(std::function<void(std::stop_token)> fn);
    // The next key event waits this long before it is recorded, as a driver
    // stuck in its desktop would; the call "key_stall" marks its start.
    void stall_next_key(int32_t ms);
    void set_local_mouse_activity(bool active);
    // The local user becomes active once the driver has seen n key events.
    void set_local_mouse_activity_after_keys(size_t n);
    void set_allowed_app(bool active, bool pointer);
    void set_tracks_keyboard_locks(bool tracks);

    // What the encoder did.
    std::vector<std::string> calls() const;  // operation names, in order
    std::vector<std::string> opened_devices() const;
    std::vector<key_record> keys() const;
    std::vector<mouse_record> mouse() const;
    std::vector<std::string> clipboard_texts() const;
    std::vector<grab_record> grabs() const;
    std::vector<kavu::lock_state> lock_states() const;
    // The settings of the last update call.
    kavu::encoder_settings last_update() const;

    void open_device(const std::string& monitor_name) override;
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override;
    void stop() override;
    void clipboard_event(const std::string& text) override;
    void clipboard_reset() override;
    void update(const kavu::encoder_settings& settings) override;
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t timeout_ms, const pelk_abi::Rect& bounds) override;
    bool local_mouse_activity() override;
    void refresh() override;
    void reset() override;
    void pixel_format_changed() override;
    bool allowed_app_active() override;
    bool allowed_app_pointer(const pelk_abi::Point* from, const pelk_abi::Point* to) override;
    int32_t raise_allowed_app(int32_t count) override;
    bool tracks_keyboard_locks() override;
    void apply_keyboard_locks(const kavu::lock_state* state) override;
    void mouse_event(int32_t button_mask, const pelk_abi::Point& position) override;
    void viewer_mouse_event(int32_t button_mask, const pelk_abi::Point& position, kavu::input_gate& gate) override;
    void key_event(bool down, int32_t kind, uint32_t key) override;

private:
    void record(const char* name);

    mutable std::mutex mutex_;  // guards everything below
    pelk::refc_obj<scripted_frame> frame_;
    kavu::Region pending_changed_;
    kavu::Region pending_copied_;
    pelk_abi::Point pending_delta_;
    bool snapshots_ = false;
    std::optional<std::string> pending_clipboard_;
    std::optional<kavu::cursor_image> pending_cursor_;
    bool size_known_ = true;
    std::deque<std::exception_ptr> failures_;
    int32_t grab_delay_ms_ = 0;
    std::function<void()> in_next_grab_;
    std::function<void()> after_next_mouse_;
    std::function<void(std::stop_token)> before_next_viewer_mouse_;
    int32_t next_key_stall_ms_ = 0;
    kavu::encoder_settings last_update_;
    bool mouse_active_ = false;
    std::optional<size_t> active_after_keys_;
    bool app_active_ = true;
    bool app_pointer_ = true;
    bool tracks_locks_ = false;
    std::vector<std::string> calls_;
    std::vector<std::string> opened_;
    std::vector<key_record> keys_;
    std::vector<mouse_record> mouse_;
    std::vector<std::string> clipboard_;
    std::vector<grab_record> grabs_;
    std::vector<kavu::lock_state> locks_;
};

} // namespace test_support
