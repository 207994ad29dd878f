#include "drivers/linux_driver_base.h"

#include "KAVU/encoder_log.h"
#include "KAVU/frame_drawing.h"
#include "KAVU/log_mask.h"
#include "KAVU/region.h"
#include "drivers/linux_driver_factory.h"
#include "drivers/x11_clipboard.h"
#include "pelk/clock.h"
#include "pelk/logger.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xinerama.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kavu_linux {

namespace {

const pelk::logger conf_log("desktop_conf");
const pelk::logger base_log("linux_driver_base");

bool lnx_verbose() { return kavu::log_on(kavu::log_lnx); }
bool input_verbose() { return kavu::log_on(kavu::log_encoder_out_kbd); }
bool clipboard_verbose() { return kavu::log_on(kavu::log_clipboard); }

pelk_abi::Rect union_of(const std::vector<monitor_entry>& entries) {
    kavu::Region r;
    for (const auto& e : entries) r.add_rect(e.rect);
    return r.bounds();
}

// Operator button mask bits and the X buttons they press.
constexpr struct {
    int32_t mask;
    unsigned int button;
} button_table[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}};

// The viewer's moves that may be on their way to the server unprocessed; a
// round trip each would cost more than the move. A grabbed server leaves the
// next move waiting here, so no more than these reach it after control is
// withdrawn.
constexpr int32_t max_moves_unsynced = 128;
// A burst of moves is sent in pieces this far apart rather than one write
// each; the last of a burst goes when the encoder's run of input ends.
constexpr auto moves_send_every = std::chrono::milliseconds(4);

} // namespace

desktop_conf::desktop_conf() : display_(kavu::open_own_display()) {
    if (!display_) conf_log.log("error: unable to get X display");
}

void desktop_conf::list() {
    if (!wayland_records.empty() && wayland_streaming()) {
        entries_.clear();
        for (size_t i = 0; i < wayland_records.size(); ++i)
            entries_.push_back({static_cast<int32_t>(i), wayland_records[i], 1.0f, std::to_string(i)});
        bounds_ = union_of(entries_);
        return;
    }
    Display* d = display_.get();
    if (!d) return;

    entries_.clear();
    int event_base = 0, error_base = 0;
    if (XineramaQueryExtension(d, &event_base, &error_base)) {
        int count = 0;
        XineramaScreenInfo* screens = XineramaQueryScreens(d, &count);
        if (lnx_verbose()) conf_log.log(kavu::logf("XineramaScreenInfo count: %1%", count));
        for (int i = 0; screens && i < count; ++i) {
            const XineramaScreenInfo& s = screens[i];
            if (lnx_verbose())
                conf_log.log(kavu::logf("screen %1%, (%2%,%3%)(%4%,%5%)", s.screen_number, s.x_org, s.y_org, s.width,
                                        s.height));
            entries_.push_back({s.screen_number, {s.x_org, s.y_org, s.width, s.height}, 1.0f,
                                std::to_string(s.screen_number)});
        }
        if (screens) XFree(screens);
        if (!entries_.empty()) {
            bounds_ = union_of(entries_);
            return;
        }
    }

    const int def = DefaultScreen(d);
    const int n = ScreenCount(d);
    if (lnx_verbose()) conf_log.log(kavu::logf("XScreenCount count: %2% default screen: %1%", def, n));
    const int def_height = DisplayHeight(d, def);
    for (int i = 0; i < n; ++i) {
        const int h = DisplayHeight(d, i);
        entries_.push_back({i, {0, i == def ? 0 : def_height - h, DisplayWidth(d, i), h}, 1.0f, std::to_string(i)});
    }
    bounds_ = union_of(entries_);
}

void get_monitors(std::vector<kavu::monitor_description>& out) {
    if (lnx_verbose()) base_log.log("get_monitors");
    out.clear();
    desktop_conf conf;
    conf.list();
    for (const auto& e : conf.entries())
        out.push_back({e.name, {e.rect.x - conf.bounds().x, e.rect.y - conf.bounds().y, e.rect.w, e.rect.h}});
}

linux_driver_base::linux_driver_base(const pelk::scheduler& scheduler)
    : scheduler_(scheduler), keyboard_(alloc_xtest_keyboard_handler()), clipboard_(alloc_clipboard_driver()) {
    // Asked once here: XTest's first use on a connection asks the server,
    // and a viewer's event is queued where nothing may wait.
    if (Display* d = conf_.display()) {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
    }
}

linux_driver_base::~linux_driver_base() {
    if (lnx_verbose()) base_log.log("destructor called");
    keyboard_.reset();
    clipboard_.reset();
    // No button may stay pressed on the shared desktop.
    if (button_mask_ != 0) mouse_event(0, pointer_position());
    // The display closes with conf_, which sends what is still queued.
}

bool linux_driver_base::get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) {
    base_log.log("get_info");
    if (!frame_) return false;
    if (area) *area = capture_;
    if (format) *format = kavu::PixelFormat{};
    return true;
}

void linux_driver_base::clipboard_event(const std::string& text) {
    // The length only: clipboard contents stay out of the log.
    if (clipboard_verbose())
        base_log.log(kavu::logf("clipboard_event %1%", "...(" + std::to_string(text.size()) + ")"));
    clipboard_.get()->set_text(text);
    clipboard_size_ = text.size();
}

bool linux_driver_base::await_clipboard(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) {
    using handover = kavu::clipboard_driver::handover;
    if (!clipboard_) return true;
    const handover result = clipboard_->await_text(deadline, cancel);
    if (result == handover::pending && cancel.stop_requested()) return false;
    const bool failed = result != handover::taken;
    // Once per run of failures; the length only, as above.
    if (failed && !clipboard_failing_)
        base_log.log(kavu::logf("clipboard text not taken, input goes on: %1%",
                                "...(" + std::to_string(clipboard_size_) + ")"));
    clipboard_failing_ = failed;
    return true;
}

void linux_driver_base::update(const kavu::encoder_settings& settings) {
    if (lnx_verbose()) base_log.log("update");
    if (clipboard_verbose()) {
        // Truth values as the runtime's logs write them: 1 and 0.
        auto line = [](const char* pattern, bool now, bool next) {
            base_log.log(kavu::logf(pattern, int{now}, int{next}));
        };
        line("m_clip: %1% t_clip: %2%", settings_.control_clipboard, settings.control_clipboard);
        line("m_clip_not: %1% t_clip_not: %2%", settings_.clipboard_notify, settings.clipboard_notify);
        line("m_clip_acc: %1% t_clip_acc: %2%", settings_.clipboard_accept, settings.clipboard_accept);
    }
    desktop_driver::update(settings);
}

pelk_abi::Point linux_driver_base::pointer_position() {
    Display* d = conf_.display();
    if (!d) return {};
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return {};
    if (!kavu::rect_contains(capture_, {root_x, root_y})) return {};
    return {root_x - capture_.x, root_y - capture_.y};
}

std::optional<pelk_abi::Point> linux_driver_base::look_at_pointer() {
    Display* d = conf_.display();
    if (!d) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
        return std::nullopt;
    if (!kavu::rect_contains(capture_, {root_x, root_y})) return std::nullopt;
    return pelk_abi::Point{root_x, root_y};
}

void linux_driver_base::choose_activity_evidence(bool raw_motion_possible) {
    if (raw_motion_possible) raw_motion_ = raw_motion_watch::start();
    base_log.log(raw_motion_ ? "local activity: raw motion" : "local activity: pointer places");
}

bool linux_driver_base::local_mouse_activity() {
    const auto now = static_cast<uint32_t>(pelk::tick_ms());
    if (raw_motion_) {
        // A viewer that stopped leaves no place in the watch's way.
        if (raw_motion_->wants_processed()) sync_pointer();
        if (raw_motion_->watching()) return raw_motion_->active();
        // Its connection broke: the places are all there is from here.
        raw_motion_.reset();
        base_log.log("local activity: pointer places");
    }
    if (const pelk_abi::Rect area = activity_area(); area != looked_area_) {
        looked_area_ = area;
        history_.forget();
        pointer_seen_.reset();
    }
    if (const std::optional<pelk_abi::Point> p = look_at_pointer()) {
        // Looks may come far apart: how far the pointer went since the last
        // one (or since the viewer put it somewhere) counts whatever the time
        // between.
        if (*p != last_injected_) history_.add_mouse(*p, now, pointer_seen_.value_or(*p));
        pointer_seen_ = *p;
    }
    return history_.active(now);
}

void linux_driver_base::mouse_event(int32_t mask, const pelk_abi::Point& p) {
    log_mouse(mask, p, button_mask_);
    // These never wait for room; a full record loses count, and an answer
    // can end that only once the server processed what was sent.
    if (raw_motion_ && !raw_motion_->has_room()) sync_pointer();
    // The sharing side's own releases (control withdrawn, focus changed, the
    // stream ended) must not wait in the buffer for the next round trip.
    queue_mouse(mask, p);
    send_pointer();
}

void linux_driver_base::viewer_mouse_event(int32_t mask, const pelk_abi::Point& p, kavu::input_gate& gate) {
    // A monitor switch takes effect here, not at the next grab, which may
    // come much later: p is relative to the monitor now shared.
    apply_selection();
    // A button change goes once the server has what went before: a
    // withdrawal lets through at most that one.
    const bool buttons = mask != button_mask_;
    if (buttons || pointer_unsynced_ >= max_moves_unsynced) sync_pointer();
    if (raw_motion_ && !raw_motion_->has_room()) {
        // The watch has not seen the places sent: paced to what it reads,
        // once the server has them all, so that those that never come can
        // be passed over; or it asks where they stand, and the next place
        // goes after the answer, in its turn.
        sync_pointer();
        raw_motion_->await_room(gate.cut());
    }
    const int32_t before = button_mask_;
    if (!gate.pass([&] { queue_mouse(mask, p); })) return;
    log_mouse(mask, p, before);
    const auto now = std::chrono::steady_clock::now();
    if (buttons || now - pointer_sent_ >= moves_send_every) {
        send_pointer();
        pointer_sent_ = now;
    } else {
        ++pointer_unsynced_;
        moves_held_ = true;
    }
}

void linux_driver_base::viewer_input_end() {
    // A place in the watch's way is passed over once the server processed
    // it: a viewer that stops here leaves none waiting.
    const bool sync = raw_motion_ && raw_motion_->wants_processed();
    if (!moves_held_ && !sync) return;
    moves_held_ = false;
    pointer_sent_ = std::chrono::steady_clock::now();
    if (sync) {
        sync_pointer();
        return;
    }
    if (Display* d = conf_.display(); d && !kavu::x_display_lost(d)) XFlush(d);
}

void linux_driver_base::log_mouse(int32_t mask, const pelk_abi::Point& p, int32_t before) {
    if (!input_verbose()) return;
    base_log.log(kavu::logf("mouse_event %1% (%2%,%3%)", mask, p.x, p.y));
    for (const auto& row : button_table) {
        const bool down = (mask & row.mask) != 0;
        if (down != ((before & row.mask) != 0))
            base_log.log(kavu::logf("posting Button%1% change %2%", row.button, down ? "down" : "up"));
    }
}

void linux_driver_base::queue_mouse(int32_t mask, const pelk_abi::Point& p) {
    Display* d = conf_.display();
    const pelk_abi::Point a{capture_.x + p.x, capture_.y + p.y};
    bool on_a_monitor = false;
    for (const auto& e : conf_.entries()) {
        if (kavu::rect_contains(e.rect, a) && kavu::rect_contains(conf_.bounds(), a)) {
            on_a_monitor = true;
            break;
        }
    }
    if (on_a_monitor && a != last_injected_) {
        last_injected_ = a;
        pointer_seen_ = a;
        // Said before it is sent, so the watch knows it when it comes.
        if (raw_motion_ && d) raw_motion_->sent(a.x, a.y);
        if (d) XTestFakeMotionEvent(d, -1, a.x, a.y, CurrentTime);
    }
    for (const auto& row : button_table) {
        const bool down = (mask & row.mask) != 0;
        if (down == ((button_mask_ & row.mask) != 0)) continue;
        if (d) XTestFakeButtonEvent(d, row.button, down ? True : False, CurrentTime);
    }
    button_mask_ = mask;
}

void linux_driver_base::send_pointer() {
    Display* d = conf_.display();
    if (!d || kavu::x_display_lost(d)) return;
    XFlush(d);
    ++pointer_unsynced_;
    moves_held_ = false;
}

void linux_driver_base::sync_pointer() {
    if (pointer_unsynced_ == 0) return;
    pointer_unsynced_ = 0;
    moves_held_ = false;
    Display* d = conf_.display();
    if (!d || kavu::x_display_lost(d)) return;
    XSync(d, False);
    // Every place sent is processed: the watch may pass over those it has
    // not seen once the server answers it.
    if (raw_motion_) raw_motion_->processed();
}

void linux_driver_base::key_event(bool down, int32_t kind, uint32_t key) {
    // The pointer events sent before a key reach the server first (a click
    // into a field, then typing), as the keyboard's own connection would
    // otherwise overtake them.
    sync_pointer();
    keyboard_.get()->key_event(down, kind, key, kavu::open_input_gate());
}

void linux_driver_base::viewer_key_event(bool down, int32_t kind, uint32_t key, kavu::input_gate& gate) {
    sync_pointer();
    keyboard_.get()->key_event(down, kind, key, gate);
}

void linux_driver_base::update_cursor() {
    linux_desktop_frame* frame = frame_.get();
    Display* d = conf_.display();
    if (!d) return;
    XLockDisplay(d);
    const pelk_abi::Point p = pointer_position();
    if (p != frame->pointer_pos) {
        frame->pointer_pos = p;
        frame->pointer_moved = true;
    }
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    XUnlockDisplay(d);
    if (!image) return;
    struct image_free {
        void operator()(XFixesCursorImage* i) const { XFree(i); }
    };
    std::unique_ptr<XFixesCursorImage, image_free> owned(image);
    if (image->cursor_serial == cursor_serial_) return;
    cursor_serial_ = image->cursor_serial;

    raw_cursor raw;
    raw.width = image->width;
    raw.height = image->height;
    raw.hotspot_x = std::min<int32_t>(image->xhot, image->width);
    raw.hotspot_y = std::min<int32_t>(image->yhot, image->height);
    const size_t count = static_cast<size_t>(raw.width) * raw.height;
    raw.pixels.resize(count);
    // XFixes hands 32-bit ARGB values in longs.
    for (size_t i = 0; i < count; ++i) raw.pixels[i] = static_cast<uint32_t>(image->pixels[i]);
    // A new serial can carry the same picture; only a different one is sent.
    if (raw == last_cursor_) return;

    kavu::cursor_image& c = frame->cursor;
    c.width = raw.width;
    c.height = raw.height;
    c.hotspot_x = raw.hotspot_x;
    c.hotspot_y = raw.hotspot_y;
    c.pixels.resize(count * 4);
    if (count) std::memcpy(c.pixels.data(), raw.pixels.data(), count * 4);
    c.shape();
    frame->cursor_changed = true;
    if (lnx_verbose()) base_log.log(kavu::logf("updating cursor: %1% x %2%", raw.width, raw.height));
    last_cursor_ = std::move(raw);
}

} // namespace kavu_linux
