#pragma once
// The whiteboard's X11 window: a borderless override-redirect window over
// the shared screen that pointer input passes through, showing the
// operator's lines and markers. Drawing requests are queued and replayed
// every 50 ms on the board's own serial executor, over the board's own
// display connection.
//
// The codec reaches boards through alloc_whiteboard_driver only; the class
// is visible for the tests and benchmarks that drive a board directly.

#include "KAVU/whiteboard_driver_common.h"
#include "KAVU/x_error_trap.h"
#include "pelk/mutex.h"
#include "pelk/serial_executor.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

namespace kavu_linux {

// A board for the encoder: the drawing board (pointer_mode false) or the
// pointer board. Throws when the display cannot be opened.
pelk::refc_obj<kavu::whiteboard_driver> alloc_whiteboard_driver(bool pointer_mode);

class whiteboard_driver_imp final : public kavu::whiteboard_driver_common {
public:
    // on_executor: every call arrives on the board's executor (through the
    // proxy), so the refresh timer ticks there too; else it ticks on the
    // scheduler pool.
    whiteboard_driver_imp(bool pointer_mode, bool on_executor);
    ~whiteboard_driver_imp() override;

    void set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>& image) override;
    void set_location(const pelk_abi::Rect& area) override;
    void pointer_buttons(uint8_t flags) override;
    void pen(uint8_t flags, const pelk_abi::Point& point) override;
    void set_timeout(int32_t seconds) override;
    void stop() override;
    // The owner let go: stops the timer for good, so that calls still queued
    // on the executor cannot start it again and keep the board alive.
    void retire();
    // Ready once the board has closed its display; asked once.
    std::future<void> closed() { return closed_.get_future(); }

    // Run on the executor.
    void show_impl();
    void hide_impl();
    // Executes every queued operation and flushes.
    void replay();
    // The refresh timer's work: expiry, then a replay on the executor.
    void tick();

    // Queue one operation each; the stroke model calls them, benchmarks too.
    void queue_clear() override;
    void queue_pointer(const pelk_abi::Point& at) override;
    void queue_line(const pelk_abi::Point& from, const pelk_abi::Point& to) override;

    pelk::scheduler executor_scheduler() { return executor_.get_scheduler(); }
    // Inspection for tests and benchmarks.
    bool new_implementation() const { return new_impl_.load(); }
    Window window() const { return window_; }
    unsigned long colour() const;
    // Waits until the server has handled every request of the board.
    void sync_display() { XSync(display_.get(), False); }

protected:
    void begin_frame() override {}
    void end_frame() override {}
    void hide() override;
    void show() override;
    void start_timer() override;

private:
    struct operation {
        int32_t type;  // 0 clear, 1 line from a to b, 2 pointer at a
        pelk_abi::Point a, b;
    };

    bool choose_new_implementation();
    void create_window(const pelk_abi::Rect& area, bool window_manager_messages);
    void free_window();
    void clear_impl();
    void line_impl(const pelk_abi::Point& a, const pelk_abi::Point& b);
    void pointer_impl(const pelk_abi::Point& at);
    void cross(Drawable d, GC gc, const pelk_abi::Point& at);

    kavu::own_display display_;
    std::promise<void> closed_;  // set by the destructor, on whichever thread drops the last reference
    int screen_w_ = 0, screen_h_ = 0;
    const bool on_executor_;
    pelk::serial_executor executor_;

    // Guards the stroke model, the timer id, the pointer image, the viewer
    // rectangle and the choice of implementation: without the proxy the
    // encoder's thread and the timer's pool thread both reach them.
    mutable pelk::rec_mutex model_mutex_;
    int64_t timer_id_ = 0;
    bool retired_ = false;
    std::atomic<bool> new_impl_{false};
    XVisualInfo visual_{};
    std::vector<uint8_t> image_pixels_;  // visual byte order, premultiplied
    int image_w_ = -1, image_h_ = -1;
    pelk_abi::Rect viewer_{-1, -1, -1, -1};

    // Executor only.
    Window window_ = 0;
    bool window_new_ = false;  // the implementation the window was made for
    bool visible_ = false;
    Colormap colormap_ = 0;
    GC window_gc_ = nullptr;
    Pixmap mask_ = 0;
    GC mask_gc_ = nullptr;
    Pixmap pointer_pixmap_ = 0;
    GC pointer_gc_ = nullptr;
    Picture pointer_picture_ = 0;
    int pointer_w_ = 0, pointer_h_ = 0;

    std::atomic<bool> busy_{false};
    mutable pelk::rec_mutex ops_mutex_;
    std::vector<operation> ops_;  // guarded by ops_mutex_
};

} // namespace kavu_linux
