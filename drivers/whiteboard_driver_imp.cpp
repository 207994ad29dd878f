/*
 * Draws a remote viewer's whiteboard strokes and pointer markers in an X window that it keeps
 * above the local screen, on a display connection of its own. The encoder's calls reach the board
 * through whiteboard_ref, either directly or as tasks on the board's executor, and update the
 * shared model under model_mutex_. The model's clear, line and pointer requests are queued in ops_
 * under ops_mutex_. A timer set from the model calls tick every refresh_ms, and tick posts replay
 * to the executor, which draws the whole queue at once. There are two drawing paths, chosen when
 * each window is made: a 32-bit ARGB window drawn with XRender and an optional pointer picture,
 * which needs a compositor, or a solid-colour window cut to shape by a 1-bit mask.
 */
#include "drivers/whiteboard_driver_imp.h"

#include "drivers/pointer_image.h"

#include "KAVU/log_mask.h"
#include "flag/item.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>

namespace kavu_linux {

namespace {

// When on, every encoder call except stop becomes a task on the board's executor, and the board's
// timer runs there too.
flag::item proxy_flag("2022-08-02 LIB-1263 add whiteboard proxy on linux", false);
// Gates the ARGB and XRender path; choose_new_implementation reads it once per board, so a change
// only affects boards made later.
flag::item new_implementation_flag("2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image",
                                   false);
// When on, set_location records the viewer's rectangle, show_impl moves and reuses one window
// there, and hide only unmaps that window instead of freeing it.
flag::item multi_monitor_flag("2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support", false);

const pelk::logger wb_log("whiteboard_driver");

// The timer's delay: queued drawing is replayed at most about every 50 ms.
constexpr int64_t refresh_ms = 50;
constexpr int line_width = 3;
// A cross reaches 10 pixels each way from its point, so each of its two strokes spans 21 pixels.
constexpr int cross_half = 10;

bool verbose() { return kavu::log_on(kavu::log_lnx); }
void vlog(const char* text) {
    if (verbose()) wb_log.log(text);
}
void vlog_step(const char* step) {
    if (verbose()) wb_log.log_str("%1%", step);
}
// Fills %1%, %2%, ... with the numbers.
std::string numbers(const char* pattern, std::initializer_list<int32_t> values) {
    // Values fill the placeholders in order: numbers("line (%1%, %2%)", {3, 4}) gives "line (3,
    // 4)".
    pelk::runtime_format f(pattern);
    for (int32_t v : values) f.add(std::to_string(v));
    return f.str();
}

// A failed request must not leave its error to the next request that checks.
void log_x_error(Display* d) {
    // Nothing is logged when no error is pending.
    if (const auto error = kavu::take_x_error(d))
        wb_log.log(numbers("X error %1% in request %2%", {error->error_code, error->request_code}));
}

void not_visible() { vlog("calling wb operations when not visible. this is a bug."); }

std::string falling_back(const char* reason) {
    return std::string(reason) + ": falling back to old whiteboard implementation";
}

// Whether a compositing manager runs: without one a 32-bit window's
// transparent background shows black over the whole screen.
bool compositor_running(Display* d) {
    // The selection name carries the screen number, so screen 0 gives _NET_WM_CM_S0. A compositing
    // manager owns that selection while it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    const Atom selection = XInternAtom(d, name.c_str(), False);
    // An atom of 0 and a selection with no owner both count as no compositor.
    return selection != 0 && XGetSelectionOwner(d, selection) != 0;
}

// The encoder's handle on a board: with the proxy its calls become tasks on
// the board's executor, without it they run on the caller's thread. The
// board's timer or a queued task may hold it last, on a pool thread: letting
// go waits, bounded, until the board has closed its display.
class whiteboard_ref final : public kavu::whiteboard_driver {
public:
    // closed_ is taken from the board up front, so the destructor can still wait on it after it
    // lets go of its reference.
    whiteboard_ref(pelk::refc_obj<whiteboard_driver_imp> board, bool proxied)
        : board_(std::move(board)), closed_(board_->closed()), proxied_(proxied) {}
    // retire runs first so no new timer can start and hold the board. The reference, which may be
    // the last one, is dropped next, and then the wait lasts until the board's destructor sets
    // closed_ or display_close_wait passes. Errors from retire are swallowed because a destructor
    // must not throw.
    ~whiteboard_ref() override {
        auto board = std::exchange(board_, {});
        try {
            board->retire();
        } catch (...) {
        }
        board.reset();
        closed_.wait_for(kavu::display_close_wait);
    }

    void set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>& image) override {
        if (!proxied_) return board_->set_pointer_image(image);
        // The task holds its own board reference, so the board outlives the task even when this
        // handle is released first.
        pelk::pcallm(board_->executor_scheduler(), board_, &whiteboard_driver_imp::set_pointer_image, image);
    }
    void set_location(const pelk_abi::Rect& area) override {
        if (!proxied_) return board_->set_location(area);
        pelk::pcallm(board_->executor_scheduler(), board_, &whiteboard_driver_imp::set_location, area);
    }
    void pointer_buttons(uint8_t flags) override {
        if (!proxied_) return board_->pointer_buttons(flags);
        pelk::pcallm(board_->executor_scheduler(), board_, &whiteboard_driver_imp::pointer_buttons, flags);
    }
    void pen(uint8_t flags, const pelk_abi::Point& point) override {
        if (!proxied_) return board_->pen(flags, point);
        pelk::pcallm(board_->executor_scheduler(), board_, &whiteboard_driver_imp::pen, flags, point);
    }
    void set_timeout(int32_t seconds) override {
        if (!proxied_) return board_->set_timeout(seconds);
        pelk::pcallm(board_->executor_scheduler(), board_, &whiteboard_driver_imp::set_timeout, seconds);
    }
    void stop() override {
        // With the proxy, stop does nothing here; the timer is cancelled through retire when this
        // handle is destroyed.
        if (!proxied_) board_->stop();
    }
    bool is_supported() override { return true; }

private:
    pelk::refc_obj<whiteboard_driver_imp> board_;
    std::future<void> closed_;
    const bool proxied_;
};

// Exceptions from a tick are swallowed so that none leaves the timer callback.
void tick_run(void* board) {
    try {
        static_cast<whiteboard_driver_imp*>(board)->tick();
    } catch (...) {
    }
}
// Drops the reference that start_timer added for the timer.
void tick_release(void* board) { static_cast<whiteboard_driver_imp*>(board)->release(); }

} // namespace

pelk::refc_obj<kavu::whiteboard_driver> alloc_whiteboard_driver(bool pointer_mode) {
    const bool proxied = proxy_flag.get();
    // proxied goes both to the board, where it picks the thread the timer runs on, and to the
    // handle, where it picks how calls are made.
    pelk::refc_obj<whiteboard_driver_imp> board(new whiteboard_driver_imp(pointer_mode, proxied));
    return pelk::refc_obj<kavu::whiteboard_driver>(new whiteboard_ref(std::move(board), proxied));
}

whiteboard_driver_imp::whiteboard_driver_imp(bool pointer_mode, bool on_executor)
    : whiteboard_driver_common(pointer_mode),
      display_(kavu::open_own_display()),
      on_executor_(on_executor),
      executor_(pelk::scheduler_pool()) {
    // Without a display of its own the board cannot draw, so construction fails and nothing is
    // returned.
    if (!display_) {
        wb_log.log("cannot open display");
        throw pelk::error_in("alloc_whiteboard_driver");
    }
    Display* d = display_.get();
    // The screen size is read once; the default full-screen area and the old path's mask use it,
    // so a later resolution change is not seen.
    screen_w_ = DisplayWidth(d, DefaultScreen(d));
    screen_h_ = DisplayHeight(d, DefaultScreen(d));
    new_impl_ = choose_new_implementation();
    vlog("initialized");
}

// The checks run in order and the first one that fails is the reason logged. visual_, filled by
// XMatchVisualInfo, is what the new path builds its windows, colormap and pixel masks from.
bool whiteboard_driver_imp::choose_new_implementation() {
    Display* d = display_.get();
    int event_base = 0, error_base = 0;
    const char* reason = nullptr;
    if (!new_implementation_flag.get())
        reason = "new whiteboard implementation for linux is disabled";
    else if (!XRenderQueryExtension(d, &event_base, &error_base))
        reason = "render extension not found";
    else if (!XFixesQueryExtension(d, &event_base, &error_base))
        reason = "xfixes extension not found";
    else if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &visual_))
        reason = "XMatchVisualInfo failed to find 32-bit TrueColor display";
    else if (!compositor_running(d))
        reason = "no compositing manager";
    if (!reason) return true;
    if (verbose()) wb_log.log(falling_back(reason));
    return false;
}

whiteboard_driver_imp::~whiteboard_driver_imp() {
    try {
        hide_impl();
        if (window_ != 0) {
            // In multi-monitor mode hide_impl leaves the window in place, so it is freed here.
            visible_ = false;
            free_window();
        }
    } catch (...) {
    }
    // The display is closed before closed_ is set, so a whiteboard_ref waiting on it returns only
    // once the connection is gone.
    display_.reset();
    closed_.set_value();
}

unsigned long whiteboard_driver_imp::colour() const {
    if (new_impl_) return pointer_mode_ ? 0xFF0000FFul : 0xFFFF0000ul;
    return pointer_mode_ ? 0x0000FFul : 0xFF0000ul;
}

// ---- the encoder's calls

void whiteboard_driver_imp::set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>& image) {
    // The lock also guards new_impl_ and the image fields, which create_window reads under the
    // same lock.
    pelk::scoped_lock lock(model_mutex_);
    if (!new_impl_) {
        vlog("failed to set pointer image: using old whiteboard implementation");
        return;
    }
    const std::string& path = image->path;
    pointer_image loaded;
    // The picture is loaded for the 32-bit visual's channel masks, so create_window can put its
    // pixels straight into a pixmap.
    if (load_pointer_image(path, {visual_.red_mask, visual_.green_mask, visual_.blue_mask}, loaded)) {
        image_pixels_ = std::move(loaded.pixels);
        image_w_ = loaded.width;
        image_h_ = loaded.height;
        if (verbose()) wb_log.log_str("successfully set pointer image: %1%", path);
    } else {
        // A picture that cannot be loaded sends every window made after this to the old path; a
        // window already open keeps its own path through window_new_.
        new_impl_ = false;
        if (verbose()) wb_log.log_str("failed to load pointer image %1%: falling back to old whiteboard implementation", path);
    }
}

void whiteboard_driver_imp::set_location(const pelk_abi::Rect& area) {
    vlog("location");
    // With the flag off viewer_ is never set here; show_impl uses the whole screen whenever
    // viewer_ has a negative width or height.
    if (!multi_monitor_flag.get()) return;
    if (verbose())
        wb_log.log(numbers("received new viewer position: (%1%, %2%) with size: %3% x %4%",
                           {area.x, area.y, area.w, area.h}));
    pelk::scoped_lock lock(model_mutex_);
    viewer_ = area;
}

void whiteboard_driver_imp::pointer_buttons(uint8_t flags) {
    pelk::scoped_lock lock(model_mutex_);
    whiteboard_driver_common::pointer_buttons(flags);
}

void whiteboard_driver_imp::pen(uint8_t flags, const pelk_abi::Point& point) {
    pelk::scoped_lock lock(model_mutex_);
    whiteboard_driver_common::pen(flags, point);
}

void whiteboard_driver_imp::set_timeout(int32_t seconds) {
    pelk::scoped_lock lock(model_mutex_);
    whiteboard_driver_common::set_timeout(seconds);
}

void whiteboard_driver_imp::stop() {
    int64_t id = 0;
    {
        pelk::scoped_lock lock(model_mutex_);
        // The id is cleared and timer_set_ reset under the lock, so start_timer can schedule a new
        // timer later.
        id = std::exchange(timer_id_, 0);
        timer_set_ = false;
    }
    // Outside the lock: cancelling may release the timer's board reference.
    pelk::cancel_task(id);
}

void whiteboard_driver_imp::retire() {
    {
        pelk::scoped_lock lock(model_mutex_);
        // retired_ is set under the same lock start_timer checks, so once retire has run no new
        // timer can replace the one it cancels.
        retired_ = true;
    }
    stop();
}

// ---- the model's window operations

void whiteboard_driver_imp::queue_clear() {
    pelk::scoped_lock lock(ops_mutex_);
    // Operation types: 0 clears, 1 draws a line from a to b, and 2 draws a pointer marker at a.
    // replay reads them the same way.
    ops_.push_back({0, {}, {}});
}

void whiteboard_driver_imp::queue_pointer(const pelk_abi::Point& at) {
    pelk::scoped_lock lock(ops_mutex_);
    ops_.push_back({2, at, {}});
}

void whiteboard_driver_imp::queue_line(const pelk_abi::Point& from, const pelk_abi::Point& to) {
    pelk::scoped_lock lock(ops_mutex_);
    ops_.push_back({1, from, to});
}

void whiteboard_driver_imp::show() {
    vlog_step("show");
    // The task holds a reference to this board, so the board lives until show_impl has run on the
    // executor.
    pelk::pcallm(executor_scheduler(), pelk::refc_obj<whiteboard_driver_imp>(this), &whiteboard_driver_imp::show_impl);
}

void whiteboard_driver_imp::hide() {
    vlog_step("hide");
    pelk::pcallm(executor_scheduler(), pelk::refc_obj<whiteboard_driver_imp>(this), &whiteboard_driver_imp::hide_impl);
}

// Called with the model lock held (from pen).
void whiteboard_driver_imp::start_timer() {
    pelk::scoped_lock lock(model_mutex_);
    // A second call while a timer is set does nothing, and after retire no timer starts.
    if (timer_set_ || retired_) return;
    if (verbose()) wb_log.log_u64("starting timer with timeout: %1%", static_cast<uint64_t>(timeout_));
    add_ref();  // the timer's reference, dropped by tick_release
    const pelk::task_callback task{&tick_run, &tick_release, this};
    // With the proxy, ticks run on the executor that also draws; without it they run on the
    // timer's own task.
    if (on_executor_)
        pelk::schedule_task_on(&timer_id_, refresh_ms, pelk::timer_after, executor_scheduler(), task);
    else
        pelk::schedule_task(&timer_id_, refresh_ms, pelk::timer_after, true, task);
    timer_set_ = true;
}

void whiteboard_driver_imp::tick() {
    // A tick that comes while replay is drawing is skipped; replay sets busy_ while it draws and
    // clears it when done.
    if (busy_) return;
    {
        pelk::scoped_lock lock(model_mutex_);
        expire();
    }
    // replay runs on the executor, so X requests stay on the executor's thread even when ticks
    // come from elsewhere.
    pelk::pcallm(executor_scheduler(), pelk::refc_obj<whiteboard_driver_imp>(this), &whiteboard_driver_imp::replay);
}

// ---- executor work

void whiteboard_driver_imp::show_impl() {
    vlog_step("show_impl");
    Display* d = display_.get();
    // With the connection lost, nothing is shown.
    if (kavu::x_display_lost(d)) return;
    pelk_abi::Rect viewer;
    {
        pelk::scoped_lock lock(model_mutex_);
        viewer = viewer_;
    }
    // A negative size means no viewer position is known: viewer {0, 0, -1, -1} gives the whole
    // screen {0, 0, screen_w_, screen_h_}.
    const pelk_abi::Rect area =
        viewer.w < 0 || viewer.h < 0 ? pelk_abi::Rect{0, 0, screen_w_, screen_h_} : viewer;
    if (multi_monitor_flag.get()) {
        if (window_ != 0) {
            // Sizes are clamped to at least 1 because X rejects windows of zero width or height.
            XMoveResizeWindow(d, window_, area.x, area.y, static_cast<unsigned>(std::max(area.w, 1)),
                              static_cast<unsigned>(std::max(area.h, 1)));
            XMapWindow(d, window_);
            XSync(d, False);
        } else {
            vlog("create_whiteboard_window");
            create_window(area, false);
            vlog("whiteboard window successfully created");
        }
    } else if (window_ != 0) {
        wb_log.log("calling show when already visible");
    } else {
        // Without the flag the window always covers the whole default screen and asks the window
        // manager to keep it above others.
        create_window({0, 0, screen_w_, screen_h_}, true);
    }
    log_x_error(d);
}

void whiteboard_driver_imp::create_window(const pelk_abi::Rect& area, bool window_manager_messages) {
    Display* d = display_.get();
    const Window root = RootWindow(d, DefaultScreen(d));
    const auto w = static_cast<unsigned>(std::max(area.w, 1)), h = static_cast<unsigned>(std::max(area.h, 1));
    // window_new_ records which path this window was built for, so later drawing matches it even
    // if new_impl_ changes afterwards.
    window_new_ = new_impl_;
    if (window_new_) {
        // A window whose visual differs from the root's needs a colormap and border pixel of its
        // own; the 0 background is transparent under a compositor.
        colormap_ = XCreateColormap(d, root, visual_.visual, AllocNone);
        XSetWindowAttributes a{};
        a.background_pixel = 0;
        a.border_pixel = 0;
        a.colormap = colormap_;
        window_ = XCreateWindow(d, root, area.x, area.y, w, h, 0, visual_.depth, InputOutput, visual_.visual,
                                CWBackPixel | CWBorderPixel | CWColormap, &a);
    } else {
        window_ = XCreateSimpleWindow(d, root, area.x, area.y, w, h, 0, 0, colour());
    }
    XSetWindowAttributes over{};
    // Override-redirect keeps the window manager from placing, decorating or reparenting the
    // window.
    over.override_redirect = True;
    XChangeWindowAttributes(d, window_, CWOverrideRedirect, &over);

    if (window_manager_messages) {
        const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
        // Each state is asked for in its own client message sent to the root window, where window
        // managers listen for such requests.
        for (const char* name : {"_NET_WM_STATE_STAYS_ON_TOP", "_NET_WM_STATE_ABOVE"}) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = window_;
            e.xclient.message_type = state;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 1;  // add
            e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, name, False));
            XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        }
    }

    if (window_new_) {
        XGCValues v{};
        v.foreground = colour();
        v.line_width = line_width;
        v.line_style = LineSolid;
        window_gc_ = XCreateGC(d, window_, GCForeground | GCLineWidth | GCLineStyle, &v);
        // An empty input shape: clicks reach the windows below.
        XFixesSetWindowShapeRegion(d, window_, ShapeBounding, 0, 0, 0);
        const XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
        XFixesSetWindowShapeRegion(d, window_, ShapeInput, 0, 0, empty);
        XFixesDestroyRegion(d, empty);
        // The lock keeps set_pointer_image from changing the image fields on another thread while
        // they are copied.
        pelk::scoped_lock lock(model_mutex_);
        // Without a picture yet, markers are drawn as crosses.
        if (image_w_ > 0 && image_h_ > 0) {
            pointer_w_ = image_w_;
            pointer_h_ = image_h_;
            // Depth 32 matches the ARGB32 format of the picture made below.
            pointer_pixmap_ = XCreatePixmap(d, window_, static_cast<unsigned>(pointer_w_),
                                            static_cast<unsigned>(pointer_h_), 32);
            pointer_gc_ = XCreateGC(d, pointer_pixmap_, 0, nullptr);
            // The XImage borrows image_pixels_; a bytes-per-line of 0 lets Xlib derive it from the
            // width.
            XImage* image = XCreateImage(d, visual_.visual, static_cast<unsigned>(visual_.depth), ZPixmap, 0,
                                         reinterpret_cast<char*>(image_pixels_.data()), static_cast<unsigned>(pointer_w_),
                                         static_cast<unsigned>(pointer_h_), 32, 0);
            if (image) {
                XPutImage(d, pointer_pixmap_, pointer_gc_, image, 0, 0, 0, 0, static_cast<unsigned>(pointer_w_),
                          static_cast<unsigned>(pointer_h_));
                image->data = nullptr;  // the vector keeps the pixels
                XDestroyImage(image);
            }
            // An ARGB32 picture lets XRenderComposite blend the marker by its alpha over the
            // window.
            XRenderPictFormat* format = XRenderFindStandardFormat(d, PictStandardARGB32);
            pointer_picture_ = XRenderCreatePicture(d, pointer_pixmap_, format, 0, nullptr);
        }
    } else {
        // A 1-bit mask the size of the screen: its set pixels become the window's visible shape,
        // so only drawn strokes show in the solid colour.
        mask_ = XCreatePixmap(d, window_, static_cast<unsigned>(screen_w_), static_cast<unsigned>(screen_h_), 1);
        XGCValues v{};
        v.foreground = 1;
        v.line_width = line_width;
        v.line_style = LineSolid;
        mask_gc_ = XCreateGC(d, mask_, GCForeground | GCLineWidth | GCLineStyle, &v);
    }
    visible_ = true;
    if (!window_new_) {
        // The mask is cleared before the first shaping, so the window starts with only the one
        // pixel clear_impl leaves set.
        clear_impl();
        XShapeCombineMask(d, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    }
    XMapWindow(d, window_);
    XSync(d, False);
}

void whiteboard_driver_imp::free_window() {
    Display* d = display_.get();
    // With the connection lost, no request is sent and only the handles are reset.
    const bool lost = kavu::x_display_lost(d);
    if (!lost) {
        if (window_gc_) XFreeGC(d, window_gc_);
        if (pointer_picture_) XRenderFreePicture(d, pointer_picture_);
        if (pointer_gc_) XFreeGC(d, pointer_gc_);
        if (pointer_pixmap_) XFreePixmap(d, pointer_pixmap_);
        if (mask_gc_) XFreeGC(d, mask_gc_);
        if (mask_) XFreePixmap(d, mask_);
        XUnmapWindow(d, window_);
        XSync(d, False);
        XDestroyWindow(d, window_);
        if (colormap_) XFreeColormap(d, colormap_);
        // The final sync lets any errors from freeing arrive, and take_x_error then discards them
        // so they are not blamed on later requests.
        XSync(d, False);
        kavu::take_x_error(d);
    }
    // Every handle is zeroed so the checks above skip freed resources and the next create_window
    // starts from nothing.
    window_gc_ = pointer_gc_ = mask_gc_ = nullptr;
    pointer_picture_ = 0;
    pointer_pixmap_ = mask_ = colormap_ = 0;
    window_ = 0;
}

void whiteboard_driver_imp::hide_impl() {
    vlog_step("hide_impl");
    // In multi-monitor mode the window and its resources stay for the next show, which moves and
    // maps it again; the destructor frees them.
    if (multi_monitor_flag.get()) {
        if (window_ == 0) return;
        // The timer is cancelled so no more ticks post replay while the window is hidden.
        stop();
        if (kavu::x_display_lost(display_.get())) return;
        XUnmapWindow(display_.get(), window_);
        XSync(display_.get(), False);
        return;
    }
    if (window_ == 0) {
        wb_log.log("calling hide while already hidden");
        return;
    }
    // visible_ is cleared first, so a replay already queued draws nothing and only logs
    // not_visible.
    visible_ = false;
    stop();
    free_window();
}

void whiteboard_driver_imp::clear_impl() {
    vlog_step("clear_impl");
    if (!visible_ || window_ == 0) {
        not_visible();
        return;
    }
    Display* d = display_.get();
    if (window_new_) {
        // On the transparent window, clearing erases every stroke and marker at once.
        XClearWindow(d, window_);
        return;
    }
    // One set pixel keeps the shape from going empty.
    XSetForeground(d, mask_gc_, 0);
    // The whole mask is zeroed; the one pixel drawn next keeps it from going empty.
    XFillRectangle(d, mask_, mask_gc_, 0, 0, static_cast<unsigned>(screen_w_), static_cast<unsigned>(screen_h_));
    XSetForeground(d, mask_gc_, 1);
    XDrawLine(d, mask_, mask_gc_, 0, 0, 0, 1);
}

void whiteboard_driver_imp::line_impl(const pelk_abi::Point& a, const pelk_abi::Point& b) {
    if (verbose())
        wb_log.log(numbers("line (%1%, %2%) (%3%, %4%)", {a.x, a.y, b.x, b.y}));
    if (!visible_ || window_ == 0) {
        not_visible();
        return;
    }
    if (window_new_)
        XDrawLine(display_.get(), window_, window_gc_, a.x, a.y, b.x, b.y);
    else
        XDrawLine(display_.get(), mask_, mask_gc_, a.x, a.y, b.x, b.y);
}

// Two strokes through at, one across and one down, each reaching cross_half pixels past it.
void whiteboard_driver_imp::cross(Drawable target, GC gc, const pelk_abi::Point& at) {
    XDrawLine(display_.get(), target, gc, at.x - cross_half, at.y, at.x + cross_half, at.y);
    XDrawLine(display_.get(), target, gc, at.x, at.y - cross_half, at.x, at.y + cross_half);
}

void whiteboard_driver_imp::pointer_impl(const pelk_abi::Point& at) {
    vlog_step("pointer_impl");
    if (!visible_ || window_ == 0) {
        not_visible();
        return;
    }
    Display* d = display_.get();
    if (!window_new_) {
        cross(mask_, mask_gc_, at);
    } else if (pointer_picture_ == 0) {
        cross(window_, window_gc_, at);
    } else {
        // A picture of the window is made for each marker and freed after it is drawn; the
        // marker's top-left corner lands at at.
        const Picture target = XRenderCreatePicture(d, window_, XRenderFindVisualFormat(d, visual_.visual), 0, nullptr);
        XRenderComposite(d, PictOpOver, pointer_picture_, 0, target, 0, 0, 0, 0, at.x, at.y,
                         static_cast<unsigned>(pointer_w_), static_cast<unsigned>(pointer_h_));
        XRenderFreePicture(d, target);
    }
}

void whiteboard_driver_imp::replay() {
    // The queue lock is held for the whole replay, so queue calls from the model wait until the
    // batch is drawn.
    pelk::scoped_lock lock(ops_mutex_);
    if (busy_ || ops_.empty()) return;
    if (kavu::x_display_lost(display_.get())) {
        // With the connection lost, queued operations are dropped instead of drawn.
        ops_.clear();
        return;
    }
    vlog_step("prepare_impl");
    if (visible_)
        busy_ = true;
    else
        not_visible();
    // The batch is taken whole, so the queue is empty once replay ends.
    const std::vector<operation> batch = std::exchange(ops_, {});
    for (const operation& op : batch) {
        if (op.type == 0)
            clear_impl();
        else if (op.type == 1)
            line_impl(op.a, op.b);
        else
            pointer_impl(op.a);
    }
    vlog_step("finalize_impl");
    Display* d = display_.get();
    if (visible_ && window_ != 0) {
        // On the old path the mask is applied as the window's shape once per batch, not once per
        // operation.
        if (!window_new_) XShapeCombineMask(d, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
        busy_ = false;
        if (!window_new_) {
            // The new shape shows once the window is mapped again.
            XUnmapWindow(d, window_);
            XMapWindow(d, window_);
        }
    } else {
        busy_ = false;
        not_visible();
    }
    // XFlush sends the batch without waiting for the server, so log_x_error reports only errors
    // that have already arrived.
    XFlush(d);
    log_x_error(d);
}

} // namespace kavu_linux
