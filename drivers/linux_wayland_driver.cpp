/*
 * Drives a Wayland capture through a streamer obtained from a dynamically loaded library. A
 * reference-counted sink receives pictures, monitor records and the stop notice on the streamer's
 * threads and stores them under mutex_. open_device starts the streamer's loop once on the
 * scheduler pool. grab_frame applies the selected monitor to the layout and copies the pending
 * picture into the frame. mouse_event turns a position into a monitor index and a point relative
 * to that monitor for the streamer.
 */
#include "drivers/linux_wayland_driver.h"

#include "KAVU/encoder_log.h"
#include "KAVU/log_mask.h"
#include "KAVU/region.h"
#include "pelk/auto_lib.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/thread_pool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kavu_linux {

namespace {

const pelk::logger wl_log("wayland_driver");

bool input_verbose() { return kavu::log_on(kavu::log_encoder_out_kbd); }

// Operator button mask bits and the evdev button codes the streamer takes.
constexpr struct {
    int32_t mask;
    int32_t code;
} button_table[] = {{1, 272}, {2, 274}, {4, 273}, {8, 6}, {16, 8}};

// Libraries stay loaded for the rest of the process: a streamer may keep
// threads running in its library. Reachable from here, so never a leak.
void keep_library(std::unique_ptr<pelk::auto_lib> lib) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<pelk::auto_lib>>;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& k : *kept)
        if (k->handle() == lib->handle()) return;  // already held; the new handle only counts
    kept->push_back(std::move(lib));
}

XDG::alloc_xdg_streamer_fn load_streamer_library(const std::string& path) {
    wl_log.log_str("try to load library %1%", path);
    std::unique_ptr<pelk::auto_lib> lib;
    try {
        lib = std::make_unique<pelk::auto_lib>(path.c_str(), false);
    } catch (...) {
        wl_log.log_str("failed to load library %1%", path);
        return nullptr;
    }
    auto alloc = reinterpret_cast<XDG::alloc_xdg_streamer_fn>(lib->symbol("alloc_xdg_streamer"));
    keep_library(std::move(lib));
    if (!alloc) wl_log.log("dlsym unable to resolve alloc_xdg_streamer");
    return alloc;
}

// Edges included.
bool touches(const pelk_abi::Rect& r, int64_t x, int64_t y) {
    // Example: r {0,0,1920,1080} touches x=1920, so a point on a shared edge belongs to whichever
    // monitor is checked first.
    return x >= r.x && y >= r.y && x <= int64_t{r.x} + r.w && y <= int64_t{r.y} + r.h;
}

bool inside(const pelk_abi::Rect& inner, const pelk_abi::Rect& outer) {
    return inner.w >= 0 && inner.h >= 0 && inner.x >= outer.x && inner.y >= outer.y &&
           int64_t{inner.x} + inner.w <= int64_t{outer.x} + outer.w &&
           int64_t{inner.y} + inner.h <= int64_t{outer.y} + outer.h;
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

} // namespace

// What the streamer calls back. It outlives its driver when the streamer
// still holds it: the driver detaches itself first, and calls after that
// do nothing.
class linux_wayland_driver::sink final : public XDG::IXDGStreamerSink {
public:
    explicit sink(linux_wayland_driver* driver) : driver_(driver) {}

    void frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel,
               const void* pixels) override {
        with_driver([&](linux_wayland_driver& d) { d.on_frame(width, height, x, y, bytes_per_pixel, pixels); });
    }
    void monitors(const int32_t* records, int32_t count) override {
        with_driver([&](linux_wayland_driver& d) { d.on_monitors(records, count); });
    }
    void stopped() override {
        with_driver([](linux_wayland_driver& d) { d.on_stopped(); });
    }
    void log(const char* text) override { wl_log.log_cstr("%1%", text ? text : ""); }
    void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        wl_log.log("sink destroy");
        delete this;
    }

    void detach() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // with_driver holds the same mutex for its whole call, so detach returns only after any
        // callback in progress has left the driver.
        driver_ = nullptr;
    }

private:
    ~sink() = default;

    // Nothing is thrown back into the library.
    template <typename Call>
    void with_driver(Call call) noexcept {
        try {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (driver_) call(*driver_);
        } catch (const std::exception& e) {
            wl_log.log_cstr("sink call failed: %1%", e.what());
        } catch (...) {
            wl_log.log("sink call failed");
        }
    }

    // Recursive: the streamer may log from inside a call the sink made.
    std::recursive_mutex mutex_;
    linux_wayland_driver* driver_;  // guarded by mutex_
    // Starts at zero; the driver's add_ref right after construction makes the first holder, and
    // the last release deletes the sink.
    std::atomic<int32_t> refs_{0};
};

std::string linux_wayland_driver::default_library_path() {
    return pelk::get_dir_name(pelk::get_exe_path()) + "/libkavuxdgpw.so";
}

linux_wayland_driver::linux_wayland_driver(const pelk::scheduler& scheduler, const std::string& library_path)
    : linux_driver_base(scheduler) {
    // A placeholder capture until monitor records and a picture arrive and refresh_layout sets the
    // real one.
    capture_ = {0, 0, 1, 1};
    // The X server's raw motion sees only what reaches its own windows.
    choose_activity_evidence(false);
    sink_ = new sink(this);
    sink_->add_ref();
    XDG::alloc_xdg_streamer_fn alloc = load_streamer_library(library_path);
    if (!alloc) return;
    try {
        streamer_ = alloc(sink_);
    } catch (...) {
        streamer_ = nullptr;
    }
    wl_log.log_str("library %1% loaded OK", library_path);
    if (!streamer_) return;
    streamer_->add_ref();
    keyboard_ = alloc_streamer_keyboard_handler(*streamer_);
}

linux_wayland_driver::~linux_wayland_driver() {
    // Held buttons are let go where they were pressed; the base would use
    // XTest, which the compositor may not see.
    if (streamer_ && button_mask_ != 0) mouse_event(0, last_position_);
    button_mask_ = 0;
    // Detaching before the releases keeps callbacks from reaching a driver that is being
    // destroyed, even if the streamer still holds the sink.
    sink_->detach();
    if (streamer_) streamer_->release();
    sink_->release();
    keyboard_.reset();
}

bool linux_wayland_driver::running() const {
    pelk::scoped_lock lock(mutex_);
    return running_ && streamer_;
}

bool linux_wayland_driver::loop_started() const {
    pelk::scoped_lock lock(mutex_);
    return loop_started_;
}

void linux_wayland_driver::open_device(const std::string&) {
    if (device_opened_ || !streamer_) return;
    const pelk::scheduler pool = pelk::scheduler_pool();
    device_opened_ = true;
    {
        pelk::scoped_lock lock(mutex_);
        loop_started_ = true;
    }
    // The sink and streamer references taken here are the ones loop drops after the streamer's run
    // ends.
    sink_->add_ref();
    streamer_->add_ref();
    add_ref();  // the loop task's, dropped by release_loop
    pool.post({&run_loop, &release_loop, this});
}

void linux_wayland_driver::run_loop(void* self) { static_cast<linux_wayland_driver*>(self)->loop(); }

void linux_wayland_driver::release_loop(void* self) { static_cast<linux_wayland_driver*>(self)->release(); }

void linux_wayland_driver::loop() {
    try {
        streamer_->run();
    } catch (...) {
        wl_log.log("xdg-client loop ended in an exception");
    }
    wl_log.log("main loop thread stopping");
    // Whether run returns or throws, stop clears running_ and the pending picture, so on_frame
    // ignores any later pictures.
    stop();
    streamer_->release();
    sink_->release();
}

void linux_wayland_driver::stop() {
    {
        pelk::scoped_lock lock(mutex_);
        loop_started_ = false;
        running_ = false;
        // A stopped streamer may free the pictures it delivered.
        frame_data_ = nullptr;
    }
    // Outside the lock: the streamer's threads take it through the sink.
    if (streamer_) streamer_->stop();
}

bool linux_wayland_driver::get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) {
    // Read under the lock because refresh_layout changes the capture on the streamer's threads;
    // the pixel format is always the default one.
    pelk::scoped_lock lock(mutex_);
    if (area) *area = capture_;
    if (format) *format = kavu::PixelFormat{};
    return true;
}

pelk_abi::Rect linux_wayland_driver::activity_area() {
    pelk::scoped_lock lock(mutex_);
    return capture_;
}

void linux_wayland_driver::clipboard_event(const std::string&) {}

void linux_wayland_driver::update_rgns() {}

void linux_wayland_driver::update_cursor() {}

pelk_abi::Point linux_wayland_driver::pointer_position() {
    if (!streamer_) return {};
    int32_t x = 0, y = 0;
    streamer_->pointer_position(&x, &y);
    return {x, y};
}

void linux_wayland_driver::on_frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel,
                                    const void* pixels) {
    pelk::scoped_lock lock(mutex_);
    if (!running_) return;
    frame_rect_ = {x, y, width, height};
    bytes_per_pixel_ = bytes_per_pixel;
    frame_data_ = static_cast<const uint8_t*>(pixels);
}

void linux_wayland_driver::on_monitors(const int32_t* records, int32_t count) {
    pelk::scoped_lock lock(mutex_);
    monitor_rects_.clear();
    conf_.wayland_records.clear();
    for (int32_t i = 0; records && i < count; ++i) {
        const int32_t* r = records + static_cast<size_t>(i) * XDG::monitor_record_values;
        const pelk_abi::Rect rect{r[XDG::monitor_record_x], r[XDG::monitor_record_y], r[XDG::monitor_record_w],
                                  r[XDG::monitor_record_h]};
        conf_.wayland_records.push_back(rect);
        monitor_rects_.push_back(rect);
    }
    monitors_known_ = true;
    // conf_.list reads wayland_records, so the records are stored first, and refresh_layout then
    // uses conf_'s updated bounds.
    conf_.list();
    refresh_layout();
}

int32_t linux_wayland_driver::effective_index() const {
    // Example: with two monitors, a selection of 1 gives 1, while 2 or -1 give -1, which means the
    // whole desktop.
    return selected_index_ >= 0 && static_cast<size_t>(selected_index_) < monitor_rects_.size() ? selected_index_
                                                                                                : -1;
}

void linux_wayland_driver::refresh_layout() {
    if (!streamer_ || !monitors_known_) return;
    // Without a pending picture the change waits: grab_frame sees layout_stale_ and applies it
    // once a picture has arrived.
    if (!frame_data_) {
        layout_stale_ = true;
        return;
    }
    layout_stale_ = false;
    const int32_t i = effective_index();
    // With a valid index the capture is that monitor's record; otherwise, after conf_.list
    // refreshes the bounds, it is the union of all monitors.
    if (i >= 0) {
        streamer_->prepare_selection(-1);
        streamer_->select_monitor(i);
        capture_ = monitor_rects_[static_cast<size_t>(i)];
    }
    conf_.list();
    if (i < 0) {
        streamer_->select_monitor(-1);
        capture_ = conf_.bounds();
    }

    // The frame is rebuilt only when the capture size changes; the same size at a new origin keeps
    // the old frame.
    if (!frame_ || frame_->width != capture_.width() || frame_->height != capture_.height())
        frame_ = pelk::make_refc<linux_desktop_frame>(capture_, kavu::PixelFormat{});
    linux_desktop_frame* f = frame_.get();
    f->driver_id = driver_id;
    kavu::Region visible(capture_);
    kavu::desktop_regions layout;
    const auto& entries = conf_.entries();
    for (size_t k = 0; k < entries.size(); ++k) {
        layout.regions.push_back({entries[k].rect, 0});
        layout.names.push_back(std::to_string(k));
        if (i < 0) visible.add_rect(entries[k].rect);
    }
    // For the whole desktop every monitor is added to the visible region; for one monitor only the
    // capture is visible. Each region's flag is 1 when it overlaps the visible part.
    for (auto& r : layout.regions) r.flag = visible.overlaps_rect(r.rect) ? 1 : 0;
    f->visible_region = visible;
    f->set_regions(layout);
}

bool linux_wayland_driver::copy_picture(linux_desktop_frame& f, const pelk_abi::Rect& bounds, int32_t index) {
    const pelk_abi::Rect& p = frame_rect_;
    const int32_t bpp = bytes_per_pixel_;
    if (bounds.w < p.w || bounds.h < p.h) return false;
    // With one monitor selected, the picture must match that monitor's record exactly, so a
    // picture taken before a switch is not copied.
    if (index >= 0 && monitor_rects_[static_cast<size_t>(index)] != p) return false;
    // The library's numbers decide the writes: only a picture that lies in
    // the capture rectangle, with pixels no wider than the frame's, is
    // copied.
    if (bpp < 1 || bpp > 4 || !inside(p, capture_)) return false;
    if (f.width != capture_.width() || f.height != capture_.height()) return false;

    uint8_t* dst = f.next_buffer();
    // Example: p.w 1920 and bpp 4 give a row of 7680 bytes; with one monitor the picture equals
    // the capture, so all rows are copied at once.
    const size_t row = static_cast<size_t>(p.w) * static_cast<size_t>(bpp);
    if (index >= 0) {
        std::memcpy(dst, frame_data_, row * static_cast<size_t>(p.h));
        return true;
    }
    const size_t dst_stride = static_cast<size_t>(capture_.w) * static_cast<size_t>(bpp);
    // Example: capture {0,0,3840,1080}, picture {1920,0,1920,1080}, bpp 4: the stride is 15360
    // bytes and the copy starts at byte 7680, so each row lands in the right half.
    uint8_t* start = dst + static_cast<size_t>(p.y - capture_.y) * dst_stride +
                     static_cast<size_t>(p.x - capture_.x) * static_cast<size_t>(bpp);
    for (int32_t y = 0; y < p.h; ++y)
        std::memcpy(start + static_cast<size_t>(y) * dst_stride, frame_data_ + static_cast<size_t>(y) * row, row);
    return true;
}

pelk::refc_obj<kavu::desktop_frame> linux_wayland_driver::grab_frame(int32_t, const pelk_abi::Rect& bounds) {
    // The stop notice from the streamer turns every later grab into an exception, checked before
    // the lock is taken.
    if (stopped_by_client_) throw pelk::exception("pipewire streaming was canceled by client");
    pelk::scoped_lock lock(mutex_);
    // Until a picture and the monitor records have arrived, and after a picture has been consumed,
    // the last frame is returned unchanged.
    if (!frame_data_ || !monitors_known_) return frame_;
    selected_index_ = settings().select_monitor;
    // The layout is refreshed when the selection differs from the one last applied, which starts
    // as INT32_MAX, or when an earlier change was deferred.
    if (selected_index_ != applied_index_ || layout_stale_) {
        refresh_layout();
        applied_index_ = selected_index_;
    }
    if (!frame_) return {};
    linux_desktop_frame& f = *frame_.get();
    f.clear();
    f.clear_buffers();
    // A picture that does not fit stays pending.
    if (!copy_picture(f, bounds, effective_index())) return frame_;
    f.swap_and_compare();
    // Cleared so each picture is swapped in only once; until the next on_frame, grabs return the
    // frame as it is.
    frame_data_ = nullptr;
    return frame_;
}

void linux_wayland_driver::mouse_event(int32_t mask, const pelk_abi::Point& p) {
    if (input_verbose()) wl_log.log(kavu::logf("mouse_event %1% (%2%,%3%)", mask, p.x, p.y));
    const int32_t moved = p != last_position_ ? 1 : 0;
    last_position_ = p;
    int32_t index = -1;
    std::vector<pelk_abi::Rect> rects;
    {
        // Copied: the streamer replaces the layout on its own threads.
        pelk::scoped_lock lock(mutex_);
        index = effective_index();
        rects = monitor_rects_;
    }
    int64_t x = p.x, y = p.y;
    if (index >= 0) {
        // With a monitor selected the point is shifted: x by the widths of the monitors before it,
        // y by that monitor's record y. Example: index 1, rects[0].w 1920, rects[1].y 0 and p (10,
        // 20) give (1930, 20).
        for (int32_t k = 0; k < index; ++k) x += rects[static_cast<size_t>(k)].w;
        y += rects[static_cast<size_t>(index)].y;
    }
    int32_t monitor = 0;
    // The first monitor whose rectangle holds the point, edges included, wins, and the point is
    // made relative to it; if none does, monitor 0 gets the point without that shift.
    for (size_t k = 0; k < rects.size(); ++k) {
        if (!touches(rects[k], x, y)) continue;
        monitor = static_cast<int32_t>(k);
        x -= rects[k].x;
        y -= rects[k].y;
        break;
    }
    const int32_t sx = clamp32(x), sy = clamp32(y);
    if (streamer_) {
        streamer_->pointer(moved, 0, 0, sx, sy, monitor);
        for (const auto& b : button_table) {
            // Only bits that differ from button_mask_ are sent: with 1 held and mask 5, only the
            // entry for bit 4 is sent. A bit that is now set sends 0, and a cleared bit sends 1.
            if (((mask ^ button_mask_) & b.mask) == 0) continue;
            streamer_->pointer(0, b.code, (mask & b.mask) ? 0 : 1, sx, sy, monitor);
        }
    }
    button_mask_ = mask;
}

} // namespace kavu_linux
