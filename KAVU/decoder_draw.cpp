// The decoder's drawing side: rectangles into the host frames, the cursor,
// the monitor layout, the focus area and the hand-over of finished frames.

#include "KAVU/decoder.h"
#include "KAVU/decoder_internal.h"
#include "KAVU/pseudo_rects.h"
#include "pelk/exception.h"

#include <algorithm>
#include <atomic>

namespace kavu {

namespace {

using decoder_log::debug;
using decoder_log::write;
const pelk::logger& lg = decoder_log::main;

// Clamps each 64-bit value into the int32 range, so a sum such as x + w computed in 64 bits cannot
// wrap: x = INT32_MAX - 1 with w = 10 gives INT32_MAX rather than a negative coordinate.
pelk_abi::Rect saturated(int64_t x, int64_t y, int64_t w, int64_t h) {
    auto c = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    return {c(x), c(y), c(w), c(h)};
}

} // namespace

// Kept by the host until the frame is on screen; reports the render time
// exactly once, also when the host drops it unreported.
class frame_presented final : public pelk_abi::image_frame_presented {
public:
    // Holding a decoder reference keeps the target of post_stat alive for as long as the host
    // keeps this object.
    frame_presented(decoder_ref d, int64_t created_us) : decoder_(std::move(d)), created_us_(created_us) {}
    // A host that drops the frame without reporting still yields one render time here; exceptions
    // are swallowed because a destructor must not throw.
    ~frame_presented() {
        try {
            presented();
        } catch (...) {
        }
    }

    void add_ref() override { refs_.add_ref(); }
    void release() override {
        if (refs_.release()) delete this;
    }
    void presented() override {
        // The exchange makes every call after the first a no-op, including the one from the
        // destructor, even when calls race on different threads.
        if (done_.exchange(true)) return;
        // Clamped at zero so a clock step backwards cannot turn into a huge unsigned render time.
        decoder_->post_stat(decoder_stats::render_times, static_cast<uint64_t>(std::max<int64_t>(0, decoder_log::now_us() - created_us_)));
    }

private:
    pelk::reference_counted refs_;
    decoder_ref decoder_;
    int64_t created_us_;
    std::atomic<bool> done_{false};
};

image_frame_ref decoder::make_frame(int32_t w, int32_t h, bool with_input) {
    if (!transport_) pelk::throw_null_object();
    // A back buffer gets no translator and leaves the cursor state untouched.
    if (!with_input) return transport_->create_frame({w, h}, nullptr);
    const auto translator = input_translator();
    image_frame_ref f = transport_->create_frame({w, h}, translator.get_raw());
    // A null frame is returned as is, without resetting the cursor flags.
    if (!f) return f;
    // A new view frame is told cursor_hidden(false) by its creator.
    cursor_hidden_known_ = f->version() >= pelk_abi::frame_version_cursor_hidden;
    cursor_hidden_sent_ = false;
    // The cursor may have arrived before the first frame, or the frame may
    // replace one after a layout change: the host needs the current image.
    const software_cursor& c = frames_.cursor();
    if (c.has_image()) {
        const wire_cursor& img = c.image();
        f->set_cursor({img.width, img.height}, img.hot_spot, img.pixels.data());
    }
    return f;
}

void decoder::draw_rect(const rect_header& h, stream_in& in) {
    // Raw and ZRLE share the pixel format, the palette, the persistent inflate stream and the step
    // timing; copy-rect reads only its source point, and JPEG uses its own decoder.
    zrle_input from{server_format_, palette_.data(), &zip_, &zrle_stats_};
    switch (h.encoding) {
    case enc_raw: frames_.draw_raw(h.rect, in, from); break;
    case enc_copy_rect:
        debug(log_decoder, lg, "copy rect update: [%1%,%2%]", h.rect.x, h.rect.y);
        frames_.draw_copy_rect(h.rect, in);
        break;
    case enc_zrle: frames_.draw_zrle(h.rect, in, from); break;
    case enc_jpg: frames_.draw_jpeg(h.rect, in, jpeg_); break;
    // Any other encoding throws rather than being skipped.
    default: throw pelk::exception("unsupported encoding type");
    }
}

void decoder::cursor_rect(const rect_header& h, stream_in& in) {
    frames_.render_cursor(false);
    debug(log_decoder, lg, "reading cursor: %1%.%2%", h.rect.w, h.rect.h);
    // Cursor pixels are decoded without the shared inflate stream or the timing hook.
    const zrle_input from{server_format_, palette_.data(), nullptr};
    // Bounded there: "invalid cursor size" beyond max_cursor_side.
    if (!read_cursor(in, h, from, scratch_cursor_)) return;
    // A false result means the image matched the one already held, which counts as an encoder bug;
    // if that cursor was the update's only rectangle, the update is marked unchanged.
    if (frames_.set_cursor_image(scratch_cursor_)) return;
    bug_check("encoder bug: sending same mouse");
    if (rects_announced_ == 1) update_unchanged_ = true;
}

void decoder::bug_check(const char* text) {
    // The first bug check is always logged; later ones only while decoder logging is on.
    if (bug_logged_ && !log_on(log_decoder)) return;
    bug_logged_ = true;
    write(lg, "bug check: %1%", text);
}

void decoder::monitor_streams(stream_in& in) {
    debug(log_decoder, lg, "reading region streams");
    desktop_regions d;
    read_monitor_streams(in, d);
    transport_->region_streams_begin();
    // With the flag set, names are cut or padded to the region count and empty ones numbered: 2
    // regions with names {"A"} become {"A", "monitor_1"}.
    const bool fixed = decoder_flags::fix_monitor_read.get();
    if (fixed) {
        if (d.regions.size() < d.names.size())
            debug(log_decoder, lg, "invalid number of monitor names received");
        d.names.resize(d.regions.size());
        for (size_t i = 0; i < d.names.size(); ++i)
            if (d.names[i].empty()) d.names[i] = "monitor_" + std::to_string(i);
    }
    // Names take part in the comparison only when they have been aligned with the regions.
    if (d.equals(regions_) && (!fixed || d.names == regions_.names)) {
        lg.log("regions same - ignoring");
        return;
    }
    for (size_t i = 0; i < d.regions.size(); ++i) {
        const desktop_region& m = d.regions[i];
        if (fixed)
            write(lg, "%6%(%5%) = %1%,%2%,%3%,%4%", m.rect.x, m.rect.y, m.rect.w, m.rect.h, m.flag, d.names[i]);
        else
            write(lg, "%5% = %1%,%2%,%3%,%4%", m.rect.x, m.rect.y, m.rect.w, m.rect.h, m.flag);
    }
    set_desktop_regions(d);
}

void decoder::set_desktop_regions(const desktop_regions& d) {
    if (d.regions.empty()) throw pelk::exception("empty monitors");
    const pelk_abi::Rect b = d.flagged_bounds();
    write(lg, "desktop regions size:%1%.%2%", b.w, b.h);
    // The host makes frames of this size: the ServerInit bound holds here too.
    if (!framebuffer_size_fits(b.w, b.h)) throw pelk::exception("invalid desktop size");
    regions_ = d;
    // Compared before fb_w_ and fb_h_ are overwritten; the layout is reported to the host even
    // when the bounding size stays the same.
    const bool changed = b.w != fb_w_ || b.h != fb_h_;
    fb_w_ = b.w;
    fb_h_ = b.h;
    frames_.set_framebuffer_size(fb_w_, fb_h_);
    transport_->monitors({fb_w_, fb_h_}, regions_);
    if (!changed) return;
    // Without a view frame, only the back buffers are dropped.
    if (!frames_.frame(0)) {
        // A back buffer of the old size must not take rectangles checked
        // against the new one.
        frames_.detach_all();
        report_focus_area();
        return;
    }
    frames_.render_cursor(false);
    // Keeps the previous view frame referenced across detach_all and create_view_frame, so it is
    // released only after its replacement exists.
    const image_frame_ref old(frames_.frame(0));
    frames_.detach_all();
    report_focus_area();
    frames_.create_view_frame();
}

void decoder::update_palette() { build_palette(server_format_, colours_, palette_); }

void decoder::report_focus_area() {
    // Starts as the whole framebuffer and is narrowed by each valid focus rectangle; the invalid
    // {0, 0, -1, -1} marker is skipped. With a 1920x1080 framebuffer and a local focus of {100,
    // 100, 500, 400}, the host is given {100, 100, 500, 400}.
    pelk_abi::Rect a{0, 0, fb_w_, fb_h_};
    if (local_focus_.is_valid() && a.is_valid()) rect_intersect(a, local_focus_);
    if (server_focus_.is_valid() && a.is_valid()) rect_intersect(a, server_focus_);
    if (transport_) transport_->focus_area(a);
}

void decoder::set_focus_rect(pelk_abi::Rect r) {
    post([this, r] { on_focus_rect(r); });
}

void decoder::on_focus_rect(pelk_abi::Rect r) {
    if (local_focus_.is_valid() && r.is_valid()) {
        // If either corner of the new rectangle falls outside the old local focus, pixels that
        // were never requested come into view, so a full refresh is forced; the far corner is
        // saturated against overflow.
        const pelk_abi::Rect end = saturated(int64_t{r.x} + r.w, int64_t{r.y} + r.h, 0, 0);
        if (!rect_contains(local_focus_, {r.x, r.y}) || !rect_contains(local_focus_, {end.x, end.y}))
            full_refresh_ = true;
    }
    local_focus_ = r;
    // A rectangle narrower or shorter than 2 pixels, or one with a negative origin, clears the
    // local focus back to the whole framebuffer.
    if (r.w < 2 || r.h < 2 || r.x < 0 || r.y < 0) {
        local_focus_ = {0, 0, -1, -1};
        full_refresh_ = true;
    }
    report_focus_area();
}

void decoder::set_cursor_hidden(bool hidden) {
    pelk_abi::image_frame_ifc* f = frames_.frame(0);
    if (!f || f->version() < pelk_abi::frame_version_cursor_hidden) return;
    // A held software cursor keeps the host cursor hidden whatever the caller asks for.
    const bool value = frames_.cursor().held() || hidden;
    // Skips the call when the host is known to have this value already.
    if (cursor_hidden_known_ && value == cursor_hidden_sent_) return;
    f->set_cursor_hidden(value);
    cursor_hidden_known_ = true;
    cursor_hidden_sent_ = value;
}

void decoder::present_frame() {
    // Counts frames handed to the host and restarts the count of unchanged updates.
    frames_awaiting_ += 1;
    unchanged_count_ = 0;
    pelk::refc_obj<frame_presented> done(new frame_presented(decoder_ref(this), decoder_log::now_us()));
    // Drawing is expected to have ended on frame 0, the view frame.
    if (frames_.current_index() != 0) write(lg, "possible bug, frame index is %1%", frames_.current_index());
    if (pelk_abi::image_frame_ifc* f = frames_.frame(0)) f->present(done.get_raw());
    // A host that did not keep it reports through its destruction.
}

} // namespace kavu
