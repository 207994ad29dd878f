/*
 * Reads and writes the pseudo-rectangles: cursor image, keyboard state, monitor layout, accepted
 * encodings, back buffer, copy source, and the header-only options and positions. Payloads with a
 * body travel as a length-prefixed netbuf whose values are popped in reverse of the pushes;
 * header-only ones pack their values into the rectangle header's fields. Each reader builds into a
 * local and assigns to the caller's value only after every read and check has passed, so a throw
 * leaves that value unchanged.
 */
#include "KAVU/pseudo_rects.h"

#include "KAVU/codec_util.h"
#include "KAVU/frame_target.h"
#include "KAVU/protocol.h"
#include "flag/item.h"
#include "pelk/exception.h"
#include "pelk/packet.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kavu {

namespace {

// When on, monitor names travel with the regions. The reader looks for names only when this is on
// and bytes remain.
flag::item monitor_names("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", false);

// A value-stack payload: u32c byte count, then the packet's bytes.
void write_packet(stream_out& out, netbuf& packet) {
    out.writeCompactU32(static_cast<uint32_t>(packet.size()));
    out.write_netbuf(packet);
}

// The whole payload must be present before anything is popped; the packet
// holds its own copy so that pops never reach the receive buffer.
netbuf read_packet(stream_in& in, uint32_t max, const char* too_long) {
    const uint32_t len = in.readCompactU32();
    if (len > max) throw pelk::exception(too_long);
    netbuf packet;
    // A length of 0 returns an empty packet without touching the stream.
    if (len > 0) {
        in.check(len);
        packet.append_bytes(in.position(), static_cast<int32_t>(len));
        in.skip(len);
    }
    return packet;
}

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

} // namespace

// In compact mode the field carries the sign in bit 0 and the magnitude above it: 5 gives -2 and 4
// gives 2. Plain fields pass through unchanged.
int32_t s16c_field(int32_t raw, bool compact) {
    if (!compact) return raw;
    const uint32_t e = static_cast<uint32_t>(raw);
    return (e & 1) ? -static_cast<int32_t>(e / 2) : static_cast<int32_t>(e / 2);
}

// ---- Cursor ----

int64_t cursor_mask_bytes(int32_t width, int32_t height) {
    // One mask bit per pixel, with rows padded to whole bytes: width 10 and height 3 give 2 bytes
    // per row, 6 in all.
    return int64_t{height} * ((int64_t{width} + 7) / 8);
}

bool cursor_size_ok(int32_t width, int32_t height) {
    // Zero sides pass; read_cursor then finds no bytes and returns false.
    return in_range(width, 0, max_cursor_side) && in_range(height, 0, max_cursor_side);
}

void write_cursor(stream_out& out, const pelk_abi::Point& hot_spot, int32_t width, int32_t height,
                  const uint32_t* pixels, const uint8_t* mask, const pixel_translator& translator) {
    // The hot spot must survive the signed 16-bit field in both modes.
    if (!cursor_size_ok(width, height) || std::abs(int64_t{hot_spot.x}) > 0x7FFF ||
        std::abs(int64_t{hot_spot.y}) > 0x7FFF)
        throw pelk::exception("cursor too large");
    // Example: a 16-bpp output with width 32 gives 2 bytes per pixel and 64-byte rows.
    const int32_t bytes_per_pixel = translator.out_format().bpp / 8;
    const int64_t row = int64_t{width} * bytes_per_pixel;
    std::vector<uint8_t> converted(static_cast<size_t>(row * height));
    // Translation is skipped for a zero side. Source rows are width * 4 bytes because the input
    // pixels are 32-bit.
    if (!converted.empty())
        translator.translate_pixels(pixels, width * 4, converted.data(), static_cast<int>(row),
                                    width * height);
    out.write_s16c(hot_spot.x);
    out.write_s16c(hot_spot.y);
    out.write_u16c(static_cast<uint32_t>(width));
    out.write_u16c(static_cast<uint32_t>(height));
    // The pixels in the output format and then the mask follow with no length prefix; the reader
    // derives both sizes from width, height and the server's bpp.
    out.writeCompactU32(static_cast<uint32_t>(enc_cursor));
    out.write_bytes(converted.data(), static_cast<int64_t>(converted.size()));
    out.write_bytes(mask, cursor_mask_bytes(width, height));
}

bool read_cursor(stream_in& in, const rect_header& header, const zrle_input& from,
                 wire_cursor& image) {
    const int32_t w = header.rect.w, h = header.rect.h;
    if (!cursor_size_ok(w, h)) throw pelk::exception("invalid cursor size");
    const bool compact = in.compact();
    // The hot spot rides in the header's x and y and may be negative, so compact values are
    // decoded as signed.
    const pelk_abi::Point hot = {s16c_field(header.rect.x, compact), s16c_field(header.rect.y, compact)};
    if (std::abs(int64_t{hot.x}) > max_cursor_hot_spot || std::abs(int64_t{hot.y}) > max_cursor_hot_spot)
        throw pelk::exception("invalid cursor hot spot");
    // Checked before bpp sizes anything.
    check_server_pixel_format(from.server_format);
    // Example: 32 bpp at 16 x 16 gives 1024 pixel bytes plus 32 mask bytes, 1056 in all.
    const int64_t pixel_bytes = (int64_t{from.server_format.bpp} * w / 8) * h;
    const int64_t mask_bytes = cursor_mask_bytes(w, h);
    const int64_t total = pixel_bytes + mask_bytes;
    // Nothing is consumed and image keeps its old value.
    if (total == 0) return false;
    // Both parts must be present before the mask is inspected in place.
    in.check(total);
    const uint8_t* mask = in.position() + pixel_bytes;
    // A fully transparent cursor is consumed but not decoded; false tells the caller that image
    // was not replaced.
    if (std::all_of(mask, mask + mask_bytes, [](uint8_t b) { return b == 0; })) {
        in.skip(total);
        return false;
    }
    memory_frame pixels(w, h);
    // decode_raw consumes the pixel bytes and leaves the stream at the mask.
    decode_raw({0, 0, w, h}, in, pixels, from);
    wire_cursor next;
    next.hot_spot = hot;
    next.width = w;
    next.height = h;
    next.pixels = pixels.pixels();
    next.mask.resize(static_cast<size_t>(mask_bytes));
    in.read_bytes(next.mask.data(), mask_bytes);
    // The mask is applied to the decoded pixels before the image is handed over.
    apply_cursor_mask(w, h, next.pixels.data(), next.mask.data());
    image = std::move(next);
    return true;
}

// ---- keyboard state ----

void write_keyboard_state(stream_out& out, const std::map<uint32_t, bool>& keys) {
    netbuf packet;
    for (const auto& [key, on] : keys) {
        pelk::netbuf_push_uint32(packet, key);
        pelk::netbuf_push_bool(packet, on);
    }
    // The count goes last, so it is the first value popped.
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(keys.size()));
    out.write_rect_header({0, 0, 0, 0}, enc_keyboard_state);
    write_packet(out, packet);
}

void read_keyboard_state(stream_in& in, std::map<uint32_t, bool>& keys) {
    netbuf packet = read_packet(in, max_keyboard_state_bytes, "keyboard state too long");
    uint32_t count = 0;
    pelk::netbuf_pop_uint32(packet, count);
    // Bounded before the loop, which pops two values per key.
    if (count > max_keyboard_state_keys) throw pelk::exception("too many keyboard state keys");
    std::map<uint32_t, bool> read;
    for (uint32_t i = 0; i < count; ++i) {
        bool on = false;
        uint32_t key = 0;
        // Popped as bool then key, the reverse of how each pair was pushed.
        pelk::netbuf_pop_bool(packet, on);
        pelk::netbuf_pop_uint32(packet, key);
        // A repeated key keeps the last value popped for it.
        read[key] = on;
    }
    keys = std::move(read);
}

// ---- monitor streams ----

void write_monitor_streams(stream_out& out, const desktop_regions& monitors) {
    netbuf packet;
    // Pushed in this order: names in reverse, their count, regions in reverse, their count. The
    // reader therefore pops the region count, then the regions in their original order, then the
    // names.
    if (monitor_names.get()) {
        for (auto it = monitors.names.rbegin(); it != monitors.names.rend(); ++it)
            pelk::netbuf_push_string(packet, *it);
        pelk::netbuf_push_size(packet, monitors.names.size());
    }
    for (auto it = monitors.regions.rbegin(); it != monitors.regions.rend(); ++it)
        push_desktop_region(packet, *it);
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(monitors.regions.size()));
    // The header carries the width and height of flagged_bounds(); x and y are 0.
    const pelk_abi::Rect size = monitors.flagged_bounds();
    out.write_rect_header({0, 0, size.w, size.h}, enc_monitor_streams);
    write_packet(out, packet);
}

void read_monitor_streams(stream_in& in, desktop_regions& monitors) {
    netbuf packet = read_packet(in, max_monitor_streams_bytes, "monitor streams too long");
    uint32_t count = 0;
    pelk::netbuf_pop_uint32(packet, count);
    if (count > max_monitors) throw pelk::exception("too many monitors");
    desktop_regions read;
    for (uint32_t i = 0; i < count; ++i) {
        desktop_region r;
        pop_desktop_region(packet, r);
        // Bounded so that sums and bounding boxes stay far inside int32.
        if (!in_range(r.rect.x, -max_monitor_coordinate, max_monitor_coordinate) ||
            !in_range(r.rect.y, -max_monitor_coordinate, max_monitor_coordinate) ||
            !in_range(r.rect.w, 0, max_monitor_coordinate) || !in_range(r.rect.h, 0, max_monitor_coordinate))
            throw pelk::exception("invalid monitor layout");
        read.regions.push_back(r);
    }
    // A packet with no names left over leaves names empty instead of failing.
    if (monitor_names.get() && !packet.empty()) {
        uint64_t names = 0;
        pelk::netbuf_pop_size(packet, names);
        // Bounded before any string is popped.
        if (names > max_monitor_names) throw pelk::exception("too many monitor names");
        for (uint64_t i = 0; i < names; ++i) {
            std::string name;
            pelk::netbuf_pop_string(packet, name);
            read.names.push_back(std::move(name));
        }
    }
    monitors = std::move(read);
}

// ---- AcceptEncodings ----

void write_accept_encodings(stream_out& out, const std::vector<int32_t>& encodings) {
    out.write_rect_header({0, 0, 0, 0}, enc_accept_encodings);
    // A u16c count, then each encoding as a compact u32, so negative pseudo-encodings travel as
    // their 32-bit pattern.
    out.write_u16c(static_cast<uint32_t>(encodings.size()));
    for (int32_t e : encodings) out.writeCompactU32(static_cast<uint32_t>(e));
}

void read_accept_encodings(stream_in& in, std::vector<int32_t>& encodings) {
    const uint32_t count = in.read_u16c();
    // Same limit as SetEncodings, checked before reserve.
    if (count > max_encodings) throw pelk::exception("too many encodings");
    std::vector<int32_t> read;
    read.reserve(count);
    for (uint32_t i = 0; i < count; ++i) read.push_back(static_cast<int32_t>(in.readCompactU32()));
    encodings = std::move(read);
}

// ---- BackBuffer ----

void write_back_buffer(stream_out& out, const back_buffer_item& item) {
    // The header fields carry the item: x is the target, y the source, w the rectangle count, and
    // h is 0 when this item ends the update and 1 otherwise.
    out.write_rect_header({item.target, item.source, static_cast<int32_t>(item.rects.size()),
                           item.ends_update ? 0 : 1},
                          enc_back_buffer);
    for (const pelk_abi::Rect& r : item.rects) out.write_rect(r);
}

void read_back_buffer(stream_in& in, const rect_header& header, back_buffer_item& item) {
    const pelk_abi::Rect& h = header.rect;
    // Target and source must each be 0 or 1.
    if (!in_range(h.x, 0, 1) || !in_range(h.y, 0, 1)) throw pelk::exception("unsupported backbuffer idx");
    const uint32_t n = static_cast<uint32_t>(h.w);
    if (n > max_back_buffer_rects) throw pelk::exception("too many backbuffer items");
    // Grows with the bytes actually present: each rectangle takes at least
    // four of them.
    back_buffer_item read;
    read.target = h.x;
    read.source = h.y;
    // Any nonzero h means more follows, matching the writer's 0 or 1.
    read.ends_update = h.h == 0;
    for (uint32_t i = 0; i < n; ++i) {
        pelk_abi::Rect r;
        in.read_rect(r);
        read.rects.push_back(r);
    }
    item = std::move(read);
}

// ---- CopyRect ----

void write_copy_rect(stream_out& out, const pelk_abi::Rect& dest, const pelk_abi::Point& source) {
    out.write_rect_header(dest, enc_copy_rect);
    // Source coordinates go out unsigned, unlike the signed focus and cursor positions.
    out.write_u16c(static_cast<uint32_t>(source.x));
    out.write_u16c(static_cast<uint32_t>(source.y));
}

void read_copy_source(stream_in& in, pelk_abi::Point& source) {
    pelk_abi::Point p;
    in.read_point(p);
    source = p;
}

// ---- header-only ----

void write_update_options(stream_out& out, const update_options& o) {
    // The 32 option bits are split over x (low 16) and y (high 16); h carries driver_id and w is
    // 0.
    out.write_rect_header({static_cast<int32_t>(o.bits & 0xFFFF), static_cast<int32_t>(o.bits >> 16), 0,
                           o.driver_id},
                          enc_update_options);
}

update_options read_update_options(const rect_header& header) {
    // Each half is masked to 16 bits. Example: x 0x1234 and y 0x0001 give 0x00011234.
    const uint32_t lo = static_cast<uint32_t>(header.rect.x) & 0xFFFF;
    const uint32_t hi = static_cast<uint32_t>(header.rect.y) & 0xFFFF;
    return {lo | (hi << 16), header.rect.h};
}

void write_unicode_keys(stream_out& out, const unicode_keys& u) {
    // The two switches travel as 0 or 1 in x and y, and keyboard_flags travels in w.
    out.write_rect_header({u.keys ? 1 : 0, u.clipboard ? 1 : 0, static_cast<int32_t>(u.keyboard_flags), 0},
                          enc_unicode_keys);
}

unicode_keys read_unicode_keys(const rect_header& header) {
    // Only bit 0 of x and y is read, so any odd value means on.
    return {(header.rect.x & 1) != 0, (header.rect.y & 1) != 0, static_cast<uint32_t>(header.rect.w)};
}

namespace {
// Writes the header field by field so that x and y go through write_s16c and may be negative, as
// the focus and cursor positions need.
void write_signed_header(stream_out& out, const pelk_abi::Rect& r, int32_t encoding) {
    out.write_s16c(r.x);
    out.write_s16c(r.y);
    out.write_u16c(static_cast<uint32_t>(r.w));
    out.write_u16c(static_cast<uint32_t>(r.h));
    out.writeCompactU32(static_cast<uint32_t>(encoding));
}
} // namespace

void write_focus_rect(stream_out& out, const pelk_abi::Rect& focus) {
    write_signed_header(out, focus, enc_focus_rect);
}

// compact must be the stream's mode at the time the header was read; w and h are taken as they
// are.
pelk_abi::Rect read_focus_rect(const rect_header& header, bool compact) {
    return {s16c_field(header.rect.x, compact), s16c_field(header.rect.y, compact), header.rect.w,
            header.rect.h};
}

void write_cursor_pos(stream_out& out, const pelk_abi::Point& position) {
    // Width and height are 0; the position is all this rectangle carries.
    write_signed_header(out, {position.x, position.y, 0, 0}, enc_cursor_pos);
}

pelk_abi::Point read_cursor_pos(const rect_header& header, bool compact) {
    return {s16c_field(header.rect.x, compact), s16c_field(header.rect.y, compact)};
}

void write_desktop_size(stream_out& out, int32_t width, int32_t height) {
    // The new size rides in the header's w and h, with no body.
    out.write_rect_header({0, 0, width, height}, enc_desktop_size);
}

void write_pixel_format_rect(stream_out& out, const PixelFormat& pf) {
    out.write_rect_header({0, 0, 0, 0}, enc_pixel_format);
    out.write_pixel_format(pf);
}

void read_pixel_format_rect(stream_in& in, PixelFormat& pf) {
    PixelFormat read;
    in.read_pixel_format(read);
    // Uses the server's looser check, so a channel maximum of 0 is accepted; pf changes only when
    // the check passes.
    check_server_pixel_format(read);
    pf = read;
}

} // namespace kavu
