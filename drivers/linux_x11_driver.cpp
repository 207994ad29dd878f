#include "drivers/linux_x11_driver.h"

#include "KAVU/encoder_log.h"
#include "KAVU/log_mask.h"
#include "KAVU/region.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/logger.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <utility>

// Last: the raw GetImage request needs Xlib's internals, whose min and max
// macros would break the standard headers.
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#undef min
#undef max

namespace kavu_linux {

struct linux_x11_driver::shm_segment {
    XShmSegmentInfo info{};
};

namespace {

const pelk::logger x11_log("linux_x11_driver");

bool lnx_verbose() { return kavu::log_on(kavu::log_lnx); }

// The copy and the compare work on 32-bit pixels.
bool usable_format(const XImage* image) {
    return image->bits_per_pixel == 32 && image->bytes_per_line >= image->width * 4;
}

// Copies h rows of w pixels between images of the given strides.
void copy_rows(uint8_t* dst, size_t dst_stride, const uint8_t* src, size_t src_stride, int32_t w, int32_t h) {
    const size_t row = static_cast<size_t>(w) * 4;
    if (dst_stride == row && src_stride == row) {
        std::memcpy(dst, src, row * static_cast<size_t>(h));
        return;
    }
    for (int32_t y = 0; y < h; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, row);
}

} // namespace

linux_x11_driver::linux_x11_driver(const pelk::scheduler& scheduler)
    : linux_driver_base(scheduler), shm_(std::make_unique<shm_segment>()) {
    Display* d = conf_.display();
    if (!d) return;
    // Any value, even an empty one, turns shared memory off.
    use_shm_ = XShmQueryExtension(d) && std::getenv("KAVU_USE_XIMAGE") == nullptr;
    x11_log.log_str("%1%using shm", use_shm_ ? "" : "not ");
    refresh_layout();
    choose_activity_evidence(true);
}

linux_x11_driver::~linux_x11_driver() {
    if (lnx_verbose()) x11_log.log("destructor called");
    stop();
}

void linux_x11_driver::open_device(const std::string& name) {
    if (name == selected_name_) return;
    selected_name_ = name;
    x11_log.log_str("open_device %1%", name);
    stop();
    refresh_layout();
}

void linux_x11_driver::stop() {
    if (!image_) return;
    x11_log.log("stop");
    Display* d = conf_.display();
    if (image_shared_) {
        if (!kavu::x_display_lost(d)) {
            XShmDetach(d, &shm_->info);
            kavu::sync_x_error(d);
        }
        // The segment was marked for removal when attached: it goes with
        // the last detach.
        XDestroyImage(image_);
        shmdt(shm_->info.shmaddr);
    } else {
        XDestroyImage(image_);
    }
    image_ = nullptr;
    image_shared_ = false;
    shm_->info = {};
}

unsigned long linux_x11_driver::capture_root() const {
    Display* d = conf_.display();
    const int id = conf_.entries().empty() ? 0 : conf_.entries().front().id;
    // Xinerama numbers its screens apart from the X screens.
    return id >= 0 && id < ScreenCount(d) ? RootWindow(d, id) : DefaultRootWindow(d);
}

void linux_x11_driver::refresh_layout() {
    const std::vector<monitor_entry> kept_entries = conf_.entries();
    const pelk_abi::Rect kept_capture = capture_;
    conf_.list();

    capture_ = {0, 0, -1, -1};
    for (const auto& e : conf_.entries()) {
        if (e.name == selected_name_) {
            capture_ = e.rect;
            break;
        }
    }
    if (capture_.w < 0) {
        selected_name_.clear();
        capture_ = conf_.bounds();
    }

    const bool monitors_changed = conf_.entries() != kept_entries;
    if (capture_ != kept_capture) {
        auto replacement = pelk::make_refc<linux_desktop_frame>(capture_, kavu::PixelFormat{});
        // A new frame is no pointer move: it starts from the place last
        // reported, so that only a pointer whose place in the shared area
        // changed is reported (the encoder takes a reported move for the
        // local user's and draws the cursor into the picture).
        if (frame_) replacement.get()->pointer_pos = frame_.get()->pointer_pos;
        frame_ = std::move(replacement);
        new_frame_ = true;
        stop();
    } else if (monitors_changed) {
        stop();
    }

    if (frame_) {
        linux_desktop_frame* f = frame_.get();
        if (monitors_changed) {
            // Both buffers are black now: the first picture after the
            // change is sent whole, black areas included.
            f->clear_buffers();
            f->add_changed(kavu::Region(pelk_abi::Rect{0, 0, f->width, f->height}));
            new_frame_ = true;
        }
        kavu::desktop_regions layout;
        kavu::Region visible;
        for (const auto& e : conf_.entries()) {
            layout.regions.push_back({e.rect, 0});
            layout.names.push_back(e.name);
            if (selected_name_.empty() || selected_name_ == e.name) visible.add_rect(e.rect);
        }
        for (auto& r : layout.regions) r.flag = visible.overlaps_rect(r.rect) ? 1 : 0;
        f->visible_region = visible;
        f->set_regions(layout);
    }
    update_rgns();
}

void linux_x11_driver::update_rgns() {
    if (image_) return;
    Display* d = conf_.display();
    if (!d || kavu::x_display_lost(d) || capture_.w <= 0 || capture_.h <= 0) return;
    if (lnx_verbose())
        x11_log.log(kavu::logf("update_rgns, id:%1%, w:%2% h:%3%",
                               conf_.entries().empty() ? 0 : conf_.entries().front().id, capture_.w, capture_.h));
    if (use_shm_) {
        if (setup_shm() == 0) return;
        use_shm_ = false;
    }
    x11_log.log("falling back to XGetImage");
    image_ = XGetImage(d, capture_root(), capture_.x, capture_.y, static_cast<unsigned>(capture_.w),
                       static_cast<unsigned>(capture_.h), AllPlanes, ZPixmap);
    kavu::take_x_error(d);
    if (image_ && !usable_format(image_)) {
        x11_log.log_int("unsupported image format: %1% bits per pixel", image_->bits_per_pixel);
        XDestroyImage(image_);
        image_ = nullptr;
        return;
    }
    if (!image_) x11_log.log("failed XGetImage");
}

int linux_x11_driver::setup_shm() {
    Display* d = conf_.display();
    const int s = DefaultScreen(d);
    if (lnx_verbose()) x11_log.log(kavu::logf("setup_shm: scr %1% w:%2% h:%3%", s, capture_.w, capture_.h));
    // The image keeps a pointer to the segment description: it must be the
    // member.
    XShmSegmentInfo& info = shm_->info;
    info = {};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap,
                                    nullptr, &info, static_cast<unsigned>(capture_.w),
                                    static_cast<unsigned>(capture_.h));
    if (!image) {
        x11_log.log("failed to get shared memory");
        return -1;
    }
    if (!usable_format(image)) {
        x11_log.log_int("unsupported image format: %1% bits per pixel", image->bits_per_pixel);
        XDestroyImage(image);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    // Private to this user: the screen's contents are in it.
    info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info.shmid < 0) {
        x11_log.log("failed to get shared memory");
        XDestroyImage(image);
        info = {};
        return -1;
    }
    void* address = shmat(info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        x11_log.log("failed to get shared memory");
        shmctl(info.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        info = {};
        return -1;
    }
    info.shmaddr = image->data = static_cast<char*>(address);
    info.readOnly = False;
    kavu::take_x_error(d);
    const bool attached = XShmAttach(d, &info) && !kavu::sync_x_error(d);
    // Removed now, it lives only as long as the two attachments: nothing is
    // left behind when the process or the server goes.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!attached) {
        x11_log.log("failed to attach to shared memory");
        XDestroyImage(image);
        shmdt(address);
        info = {};
        return -1;
    }
    image_ = image;
    image_shared_ = true;
    return 0;
}

bool linux_x11_driver::read_raw_image(unsigned long root) {
    // Xlib's request macros name the display dpy.
    Display* dpy = conf_.display();
    const size_t capacity = static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(image_->height);
    bool ok = false;
    LockDisplay(dpy);
    xGetImageReq* req = nullptr;
    GetReq(GetImage, req);
    req->drawable = root;
    req->x = static_cast<INT16>(capture_.x);
    req->y = static_cast<INT16>(capture_.y);
    req->width = static_cast<CARD16>(image_->width);
    req->height = static_cast<CARD16>(image_->height);
    req->planeMask = 0xFFFFFFFFu;
    req->format = ZPixmap;
    xGetImageReply reply{};
    if (_XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xFalse)) {
        // The length is the server's word: never more than the image holds
        // is read, the rest is discarded.
        const uint64_t length = static_cast<uint64_t>(reply.length) * 4;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, capacity));
        if (take) _XRead(dpy, image_->data, static_cast<long>(take));
        if (length > take) _XEatData(dpy, static_cast<unsigned long>(length - take));
        ok = length != 0 && reply.depth == image_->depth;
    }
    UnlockDisplay(dpy);
    SyncHandle();
    kavu::take_x_error(dpy);
    return ok;
}

bool linux_x11_driver::read_picture() {
    Display* d = conf_.display();
    if (!image_) {
        x11_log.log("tried to grab with null image, this is a bug.");
        return false;
    }
    if (image_shared_) {
        const bool ok = !std::exchange(fail_next_shm_read_, false) &&
                        XShmGetImage(d, capture_root(), image_, capture_.x, capture_.y, AllPlanes);
        kavu::take_x_error(d);
        if (ok) return true;
        x11_log.log("failed to get shm image. Need to reset.");
        stop();
        use_shm_ = false;
        update_rgns();
        return false;
    }
    if (read_raw_image(capture_root())) return true;
    x11_log.log("failed to get image pixmap");
    return false;
}

void linux_x11_driver::copy_picture() {
    linux_desktop_frame* f = frame_.get();
    uint8_t* dst = f->next_buffer();
    const size_t dst_stride = static_cast<size_t>(f->stride());
    const auto* src = reinterpret_cast<const uint8_t*>(image_->data);
    const auto src_stride = static_cast<size_t>(image_->bytes_per_line);
    // The image has the capture rectangle's size; the frame too.
    const pelk_abi::Rect picture_rect{capture_.x, capture_.y, std::min(image_->width, f->width),
                                      std::min(image_->height, f->height)};
    if (!selected_name_.empty()) {
        copy_rows(dst, dst_stride, src, src_stride, picture_rect.w, picture_rect.h);
        return;
    }
    // Areas no monitor covers keep the black of the last clearing.
    for (const auto& e : conf_.entries()) {
        kavu::Region part(e.rect);
        part.intersect_rect(picture_rect);
        const pelk_abi::Rect r = part.bounds();
        if (r.w <= 0 || r.h <= 0) continue;
        const size_t x = static_cast<size_t>(r.x - capture_.x), y = static_cast<size_t>(r.y - capture_.y);
        copy_rows(dst + y * dst_stride + x * 4, dst_stride, src + y * src_stride + x * 4, src_stride, r.w, r.h);
    }
}

pelk::refc_obj<kavu::desktop_frame> linux_x11_driver::grab_frame(int32_t, const pelk_abi::Rect&) {
    Display* d = conf_.display();
    if (!d || kavu::x_display_lost(d)) throw pelk::error_in("grab_frame");

    // Before the image check, so that a driver left without an image gets
    // it again at the next layout refresh.
    const int64_t now = pelk::tick_ms();
    if (now - last_layout_refresh_ > layout_refresh_ms) {
        last_layout_refresh_ = now;
        refresh_layout();
    }

    linux_desktop_frame* f = frame_.get();
    if (new_frame_)
        new_frame_ = false;  // a new frame starts all changed
    else
        f->clear();
    f->cursor_changed = false;
    f->pointer_moved = false;

    if (read_picture()) {
        copy_picture();
        f->swap_and_compare();
    }

    update_cursor();
    if (clipboard_) f->clipboard_changed = clipboard_->get_text(f->clipboard_text);
    return pelk::refc_obj<kavu::desktop_frame>(frame_);
}

} // namespace kavu_linux
