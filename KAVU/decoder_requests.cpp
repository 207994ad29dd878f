// What the decoder sends: request batches and their pacing, and the
// viewer's pointer, keys, focus and clipboard.

#include "KAVU/clipboard_wire.h"
#include "KAVU/decoder.h"
#include "KAVU/decoder_internal.h"
#include "pelk/exception.h"
#include "pelk/utf.h"

#include <algorithm>

namespace kavu {

namespace {

using decoder_log::debug;
using decoder_log::write;
// Short alias for the main decoder logger used throughout this unit.
const pelk::logger& lg = decoder_log::main;

// Longer local clipboard text is cut to this size in write_clipboard.
constexpr size_t max_clipboard_bytes = max_cut_text_inflated;  // 1,047,552
// Limit on clipboard text typed as Unicode key events, counted in code points rather than bytes.
constexpr size_t max_typed_code_points = 1000;

// Requests and input are sent only in these two states; in any other state they are dropped or
// deferred.
bool sending_state(int32_t s) { return s == decoder::state_running || s == decoder::state_update; }

} // namespace

// ---- request batches

void decoder::write_request_batch(stream_out& out) {
    // Both timing marks restart at this request, so the next update's wait and frame times count
    // from here.
    update_start_ms_ = frame_end_ms_ = pelk::tick_ms();
    debug(log_decoder, lg, "request full:%1%", full_refresh_);
    if (quality_.format_pending()) {
        write(lg, "new pf:%1%", quality_.format.bpp);
        if (!pixel_format_received_) {
            // The recording must show the format the following pixels use.
            // The record goes out before SetPixelFormat is sent, without
            // blocking the executor.
            lg.log("old pixel format change");
            // The decoder adopts the new format and refreshes its palette before the recorded
            // rectangle is built, so recorded pixels that follow decode with it.
            server_format_ = quality_.format;
            update_palette();
            stream_out_nb rec;
            write_update_header(rec, 1);
            write_pixel_format_rect(rec, quality_.format);
            rec.flush();
            if (transport_) transport_->record(rec.buffer());
        }
        // SetPixelFormat layout: message type, three padding bytes, then the format.
        out.write_u8(msg_set_pixel_format);
        out.write_zeros(3);
        out.write_pixel_format(quality_.format);
        // A new pixel format makes the current picture stale, so the update request at the end of
        // this batch is non-incremental.
        full_refresh_ = true;
        quality_.format.bpp = 0;
        out.flush();
    }
    // A nonzero encoding is a pending change; it is sent once, forces a full refresh and is reset
    // to 0.
    if (quality_.encoding != 0) {
        write(lg, "new encodings:%1%", quality_.encoding);
        write_set_encodings(out, client_encodings(quality_.encoding, decoder_flags::read_keyboard_state.get()));
        full_refresh_ = true;
        quality_.encoding = 0;
    }
    // Pending clipboard text goes out in the same batch, ahead of the update request.
    if (clipboard_enabled_ && control_) write_clipboard(out);
    update_request req;
    req.rect = {0, 0, fb_w_, fb_h_};
    // When a valid local focus rectangle lies outside the framebuffer, only a 1×1 area is
    // requested; e.g. with a 1920×1080 framebuffer and a focus rectangle starting at x 2000, the
    // request becomes {0,0,1,1}.
    if (local_focus_.is_valid() && !rect_intersect(req.rect, local_focus_)) req.rect = {0, 0, 1, 1};
    // full_refresh_ is consumed here: one non-incremental request, then incremental ones until
    // something sets it again.
    req.incremental = !full_refresh_;
    full_refresh_ = false;
    req.reduce = quality_.reduce;
    req.lossy = quality_.lossy;
    req.no_focus = !focused_;
    // Clipboard traffic is declined unless clipboard sharing is enabled, the viewer has control
    // and a clipboard object exists.
    req.no_clipboard = !(clipboard_enabled_ && control_ && clipboard_);
    write_update_request(out, req);
}

void decoder::send_request_batch(bool incremental) {
    // The full-refresh wish is stored even when the state blocks sending, so the next batch that
    // does go out is non-incremental.
    if (!incremental) full_refresh_ = true;
    if (!sending_state(state_)) return;
    stream_out_nb out;
    write_request_batch(out);
    send_stream(out);
}

void decoder::request_when_visible() {
    if (state_ == state_closed) return;
    // While hidden, the request is only noted; on_visible sends it when the view appears.
    if (visible_)
        send_request_batch(true);
    else
        request_pending_ = true;
}

void decoder::schedule_request(int64_t delay_ms) {
    schedule(delay_ms, [this] { request_when_visible(); });
}

void decoder::refresh(bool incremental) {
    write(lg, "request2:%1%", incremental);
    // The send itself happens on the executor; only the log line runs on the caller's thread.
    post([this, incremental] { send_request_batch(incremental); });
}

void decoder::on_visible(bool on) {
    if (on == visible_) return;
    write(lg, "decoder visible: %1%", on);
    visible_ = on;
    // A deferred request is sent only in state_running; in any other state the pending flag stays
    // set for a later change of visibility.
    if (on && request_pending_ && state_ == state_running) {
        request_pending_ = false;
        send_request_batch(true);
    }
}

// ---- sending

void decoder::send_stream(stream_out_nb& out) {
    out.flush();
    netbuf& b = out.buffer();
    // Nothing is counted or sent for an empty buffer or without a transport.
    if (b.empty() || !transport_) return;
    stats_.sent(static_cast<uint64_t>(b.size()));
    transport_->send(b);
}

void decoder::send_input(stream_out_nb& out) {
    out.flush();
    netbuf& b = out.buffer();
    if (b.empty()) return;
    // With delayed inputs on and a focus or clipboard wait outstanding, input is appended to
    // held_input_ instead of being sent; send_held_input releases it later in order.
    if (decoder_flags::delay_inputs.get() && pending_waits_ != 0) {
        held_input_.append_move(b);
        return;
    }
    send_stream(out);
}

void decoder::send_held_input() {
    if (!sending_state(state_) || held_input_.empty() || !transport_) return;
    netbuf b;
    // Swapping empties held_input_ in one step, so input held after this point starts a new
    // buffer.
    b.swap(held_input_);
    stats_.sent(static_cast<uint64_t>(b.size()));
    transport_->send(b);
}

// ---- pointer and keys

void decoder::on_pointer(pelk_abi::Point p, uint32_t mask) {
    // queued is the number of pointer events still waiting after this one; e.g. a count of 5
    // before this call gives 4, which is enough to drop a move that keeps the same buttons.
    const int32_t queued = pending_pointer_.fetch_sub(1) - 1;
    if (!sending_state(state_)) return;
    // Positions equal to the width or height still count as inside; anything beyond hides the
    // cursor and sends nothing.
    if (p.x < 0 || p.y < 0 || p.x > fb_w_ || p.y > fb_h_) {
        frames_.render_cursor(false);
        set_cursor_hidden(true);
        return;
    }
    // The mask is compared with the previous event's before last_mask_ is overwritten, so a button
    // change is seen exactly once.
    const bool same = mask == last_mask_;
    last_mask_ = mask;
    frames_.cursor().set_buttons(static_cast<int32_t>(mask));
    set_cursor_hidden(false);
    frames_.render_cursor(false);
    // Stale positions behind a backlog are dropped; button changes never are.
    if (queued > 3 && same) return;
    frames_.cursor().set_position(p);
    stream_out_nb out;
    out.write_u8(msg_pointer_event);
    out.write_u8(static_cast<uint8_t>(mask));
    out.write_u16(static_cast<uint16_t>(p.x));
    out.write_u16(static_cast<uint16_t>(p.y));
    frames_.render_cursor(true);
    if (control_) {
        // With the focus-wait flag, a button press while unfocused and with no wait outstanding
        // opens one 100 ms wait; if delayed inputs are also on, this and later input is held until
        // it ends.
        if (mask != 0 && decoder_flags::wait_focus.get() && !focused_ && pending_waits_ == 0) {
            pending_waits_ = 1;
            schedule(100, [this] {
                // Clamped at zero, since focus settling and clipboard reads also decrement the
                // same counter.
                pending_waits_ = std::max(0, pending_waits_ - 1);
                if (pending_waits_ == 0) send_held_input();
            });
        }
        send_input(out);
        return;
    }
    // View only: only some button states pass.
    bool pass = false;
    // View-only passing uses the two masks and the sticky view_only_pass_: a hit on the first mask
    // sets the sticky flag to whether the second also hits; otherwise a set flag passes
    // everything; otherwise a hit on the second mask sets it.
    if (mask & 0x4B1) {
        view_only_pass_ = (mask & 0x4B2) != 0;
        pass = view_only_pass_;
    } else if (view_only_pass_) {
        pass = true;
    } else if (mask & 0x4B2) {
        view_only_pass_ = true;
        pass = true;
    }
    if (pass) send_input(out);
}

void decoder::on_key(uint32_t kind, bool down, uint32_t key) {
    // Keys need a sending state and control; view-only sessions never send keys.
    if (!sending_state(state_) || !control_) return;
    // Kind 1 is rejected when the peer has not enabled Unicode keys, as the log line states.
    if (kind == 1 && !unicode_keys_.load()) {
        decoder_log::key.log("unicode keyboard not supported");
        return;
    }
    stream_out_nb out;
    out.write_u8(msg_key_event);
    out.write_u8(down ? 1 : 0);
    // Key event layout: type, down flag, kind as 16 bits, then the 32-bit key value.
    out.write_u16(static_cast<uint16_t>(kind));
    out.write_u32(key);
    send_input(out);
}

// ---- keyboard flags and mode

void decoder::notify_input_method() {
    if (!decoder_flags::input_method_on_layout.get()) return;
    pelk_abi::image_frame_ifc* f = frames_.frame(0);
    // Only the first frame is told, and only if its interface version supports the input-method
    // call.
    if (f && f->version() >= pelk_abi::frame_version_input_method) f->input_method_changed();
}

void decoder::on_keyboard_flags_changed() {
    notify_input_method();
    report_keyboard_mode();
}

void decoder::set_keyboard_mode(decoder_keyboard_mode mode) {
    post([this, mode] { set_keyboard_mode_now(mode); });
}

void decoder::set_keyboard_mode_now(int32_t mode) {
    // Auto is stored as local, and an unchanged mode returns early, so no repeated notification or
    // report goes out.
    if (mode == keyboard_auto) mode = keyboard_local;
    if (mode == keyboard_mode_.load()) return;
    keyboard_mode_ = mode;
    notify_input_method();
    report_keyboard_mode();
}

// ---- focus and clipboard

void decoder::on_focus(bool on) {
    // Focus changes are debounced: the first change of a burst adds one pending wait, and later
    // changes within 100 ms cancel and restart the timer without adding another. E.g. on then off
    // within 100 ms adds one wait and settles once with off.
    if (focus_timer_ == 0)
        pending_waits_ += 1;
    else
        cancel_timer(focus_timer_);
    // A timer that fired already may still be queued: only the latest counts.
    const int64_t generation = ++focus_generation_;
    focus_timer_ = schedule(100, [this, on, generation] {
        if (generation == focus_generation_) on_focus_settled(on);
    });
}

void decoder::on_focus_settled(bool on) {
    // Clearing the timer id lets the next on_focus open a new wait.
    focus_timer_ = 0;
    pending_waits_ = std::max(0, pending_waits_ - 1);
    if (on == focused_) {
        write(lg, "decoder focus same: %1%", on);
    } else {
        focused_ = on;
        write(lg, "decoder focused: %1%", on);
        // Any real focus change drops local text that has not been sent yet.
        local_text_to_send_ = false;
        if (on) {
            // Gaining focus discards server text not yet applied, then reads the local clipboard
            // after a delay that holds one more pending wait.
            server_text_to_apply_ = false;
            if (clipboard_enabled_ && control_ && clipboard_) {
                pending_waits_ += 1;
                schedule(decoder_flags::flush_after_150.get() ? 150 : 300, [this] { on_clipboard_read(); });
            }
        } else if (server_text_to_apply_) {
            // Losing focus writes the server's latest text into the local clipboard; a failure to
            // set it is ignored.
            server_text_to_apply_ = false;
            lg.log("setting clipboard");
            try {
                clipboard_.get()->set_text(server_text_);
            } catch (...) {
            }
        }
    }
    // Held input is released once the last outstanding wait has ended.
    if (decoder_flags::delay_inputs.get() && pending_waits_ == 0) send_held_input();
}

void decoder::on_clipboard_read() {
    // The clipboard is read only if focus is still held when the timer fires; a failed read leaves
    // local_text_ as it was.
    if (focused_ && clipboard_) {
        try {
            std::string text;
            if (clipboard_->get_text(text)) {
                lg.log("have clipboard");
                local_text_ = std::move(text);
                local_text_to_send_ = true;
            }
        } catch (...) {
            // a clipboard that cannot be read has nothing to send
        }
    }
    // Ends the wait opened when focus was gained.
    pending_waits_ = std::max(0, pending_waits_ - 1);
    // Without delayed inputs, the text waits for the next request batch; with them, the clipboard
    // message is placed in front of the held input, so the peer gets the clipboard before the held
    // keys and clicks.
    if (!decoder_flags::delay_inputs.get()) return;
    if (clipboard_enabled_ && control_ && sending_state(state_)) {
        stream_out_nb out;
        write_clipboard(out);
        out.flush();
        held_input_.prepend_move(out.buffer());
    }
    send_held_input();
}

void decoder::write_clipboard(stream_out& out) {
    // The text is sent once per marking; write_clipboard clears the mark before doing any work.
    if (!local_text_to_send_) return;
    local_text_to_send_ = false;
    decoder_log::plain.log("sending clipboard");
    std::string text = local_text_;
    if (text.size() > max_clipboard_bytes) {
        // Cut at a character boundary, so the peer gets valid UTF-8.
        cut_utf8(text, max_clipboard_bytes);
        // The size warning is shown at most once per decoder.
        if (warn_clipboard_size_) {
            warn_clipboard_size_ = false;
            if (transport_)
                transport_->user_message(
                    "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.");
        }
    }
    clipboard_text_to_wire(text, unicode_clipboard_.load(), zip_clipboard_);
    cut_text c;
    // Flag bit 1 tells the peer the text was compressed on the way to the wire.
    c.flags = zip_clipboard_ ? 1 : 0;
    c.text = std::move(text);
    write_cut_text(out, false, c);
}

void decoder::set_clipboard_enabled(bool on) {
    post([this, on] { on_clipboard_enabled(on); });
}

void decoder::on_clipboard_enabled(bool on) {
    clipboard_enabled_ = on;
    // Disabling while sending clears both pending directions, sends an empty cut text to the peer
    // and empties the local clipboard.
    if (!on && sending_state(state_)) {
        decoder_log::plain.log("clearing clipboard");
        server_text_to_apply_ = false;
        local_text_to_send_ = false;
        stream_out_nb out;
        write_cut_text(out, false, cut_text{});
        send_stream(out);
        try {
            clipboard_.get()->set_text("");
        } catch (...) {
        }
    }
    // The transport hears of every change, whether or not anything was sent.
    if (transport_) transport_->clipboard_enabled(on);
}

void decoder::type_clipboard() {
    post([this] { on_type_clipboard(); });
}

void decoder::on_type_clipboard() {
    if (!sending_state(state_)) return;
    // Typing needs both control and the peer's Unicode key support.
    if (!control_ || !unicode_keys_.load()) {
        write(lg, "not enabled; %1%, %2%", control_, unicode_keys_.load());
        return;
    }
    // The last known local text is typed if the clipboard cannot be read; fresh text is also
    // marked for sending as clipboard.
    std::string text = local_text_;
    if (clipboard_) {
        std::string now;
        if (clipboard_->get_text(now)) {
            write(lg, "got clipboard: %1%", now.size());
            local_text_ = now;
            local_text_to_send_ = true;
            text = std::move(now);
        }
    }
    std::wstring code_points = pelk::utf8_to_wide(text);
    // Only the first 1000 code points are typed; the warning is shown once per decoder.
    if (code_points.size() > max_typed_code_points) {
        if (warn_typed_length_) {
            warn_typed_length_ = false;
            if (transport_) transport_->user_message("Clipboard text must be less than 1000 characters.");
        }
        code_points.resize(max_typed_code_points);
    }
    for (wchar_t c : code_points) on_key(1, false, static_cast<uint32_t>(c));
}

} // namespace kavu
