#pragma once
// The Wayland screen driver: pictures, the monitor layout and pointer and
// key injection come from the outside streaming library "libkavuxdgpw.so",
// loaded at run time. The library's streamer runs its loop as a long task
// of the scheduler pool and hands pictures and monitor records to the
// driver's sink on its own threads; a grab copies the latest picture into
// the frame.

#include "drivers/linux_driver_base.h"
#include "drivers/xdg_streamer.h"
#include "pelk/mutex.h"

#include <atomic>
#include <climits>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace kavu_linux {

class linux_wayland_driver final : public linux_driver_base {
public:
    // The frames' driver id.
    static constexpr int32_t driver_id = 6;

    // "libkavuxdgpw.so" in the running executable's directory.
    static std::string default_library_path();

    // Loads the library at library_path and obtains a streamer from it;
    // without one, running() is false and the driver is of no use.
    linux_wayland_driver(const pelk::scheduler& scheduler, const std::string& library_path);
    ~linux_wayland_driver() override;

    // The name is ignored: the first call starts the streamer's loop.
    void open_device(const std::string& name) override;
    void stop() override;
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override;
    void clipboard_event(const std::string& text) override;
    // Nothing is handed to a clipboard here, so nothing is waited for.
    bool await_clipboard(std::chrono::steady_clock::time_point, std::stop_token) override { return true; }
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t timeout_ms, const pelk_abi::Rect& bounds) override;
    void mouse_event(int32_t mask, const pelk_abi::Point& position) override;
    // Through the streamer, which may wait: passed first, then sent.
    void viewer_mouse_event(int32_t mask, const pelk_abi::Point& position, kavu::input_gate& gate) override {
        kavu::desktop_driver::viewer_mouse_event(mask, position, gate);
    }
    void update_rgns() override;
    void update_cursor() override;
    pelk_abi::Point pointer_position() override;

    bool has_streamer() const { return streamer_ != nullptr; }
    bool running() const;
    bool loop_started() const;

    class sink;

protected:
    // The streamer's position as it gives it, compared with (0, 0): this
    // driver's injections do not move last_injected_.
    std::optional<pelk_abi::Point> look_at_pointer() override { return pointer_position(); }
    // The streamer's threads change it.
    pelk_abi::Rect activity_area() override;

private:
    // Sink operations, on the streamer's threads.
    void on_frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel, const void* pixels);
    void on_monitors(const int32_t* records, int32_t count);
    void on_stopped() { stopped_by_client_ = true; }

    // Under mutex_.
    void refresh_layout();
    // selected_index_ when it names one of the streamer's monitors, else -1.
    int32_t effective_index() const;
    // Copies the pending picture into the frame's next buffer; false when
    // it does not fit the capture rectangle.
    bool copy_picture(linux_desktop_frame& f, const pelk_abi::Rect& bounds, int32_t index);

    static void run_loop(void* self);
    static void release_loop(void* self);
    void loop();

    sink* sink_ = nullptr;
    XDG::IXDGStreamer* streamer_ = nullptr;

    // The fields below are guarded by mutex_; the streamer's threads reach
    // them through the sink.
    mutable pelk::rec_mutex mutex_;
    const uint8_t* frame_data_ = nullptr;  // the picture not yet copied
    pelk_abi::Rect frame_rect_{0, 0, -1, -1};
    int32_t bytes_per_pixel_ = 0;
    bool running_ = true;
    bool loop_started_ = false;
    bool monitors_known_ = false;
    // A layout change came while no picture was pending: the next grab
    // applies it (else every later picture would miss the old capture).
    bool layout_stale_ = false;
    std::vector<pelk_abi::Rect> monitor_rects_;
    int32_t selected_index_ = -1;
    int32_t applied_index_ = INT32_MAX;

    std::atomic<bool> stopped_by_client_{false};
    bool device_opened_ = false;  // encoder's thread
    // Before translation; the encoder's thread.
    pelk_abi::Point last_position_{-1, -1};
};

} // namespace kavu_linux
