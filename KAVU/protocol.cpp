/*
 * Encodes and decodes the handshake lines and the messages of the screen protocol. Each reader
 * bounds a length and calls in.check before it copies. Several messages switch the stream's
 * compact mode: ServerInit and update requests force plain, while the flags byte of an update or
 * colour map sets the mode for the rest of that message. The version pair flows from read_version
 * to client_version_answer and then to security_form_of.
 */
#include "KAVU/protocol.h"

#include "flag/item.h"
#include "pelk/exception.h"

#include <algorithm>
#include <cstdio>

namespace kavu {

namespace {
// Run-time switches, both off by default. fix_rfb_init adds the newline and -1 checks to the
// version line; disconnect_on_internal_error adds the range check in client_version_answer.
flag::item fix_rfb_init("2024-03-19 LIB-1445 fix possible crash in rfb init", false);
flag::item disconnect_on_internal_error("2024-03-19 LIB-1445 disconnect stream on internal error",
                                        false);
} // namespace

uint8_t update_request::flags() const {
    // Example: incremental with reduce 3 gives 0x01 | (3 << 2) = 0x0D; reduce is masked to three
    // bits.
    return static_cast<uint8_t>((incremental ? 0x01 : 0) | (full_refresh ? 0x02 : 0) |
                                ((reduce & 7) << 2) | (lossy ? 0x20 : 0) | (no_focus ? 0x40 : 0) |
                                (no_clipboard ? 0x80 : 0));
}

void update_request::set_flags(uint8_t f) {
    incremental = (f & 0x01) != 0;
    full_refresh = (f & 0x02) != 0;
    reduce = (f & 0x1C) >> 2;
    lossy = (f & 0x20) != 0;
    no_focus = (f & 0x40) != 0;
    no_clipboard = (f & 0x80) != 0;
}

void read_version(stream_in& in, int32_t& major, int32_t& minor) {
    // check(12) throws on a short stream before any byte is taken. The 13th byte terminates the
    // line for sscanf.
    in.check(12);
    char line[13];
    in.read_bytes(line, 12);
    line[12] = 0;
    major = minor = -1;
    // With the switch on, a line whose last byte is not a newline is refused even when its digits
    // parse.
    if (fix_rfb_init.get() && line[11] != '\n') return;
    int a = -1, b = -1;
    // Example: "RFB 003.008\n" gives 3 and 8. A line that does not yield both numbers leaves -1,
    // -1.
    if (std::sscanf(line, "RFB %03d.%03d\n", &a, &b) != 2) return;
    major = a;
    minor = b;
}

void write_version(stream_out& out, int32_t major, int32_t minor) {
    if (fix_rfb_init.get() && (major == -1 || minor == -1))
        throw pelk::exception("internal error");
    char line[32];
    const int n = std::snprintf(line, sizeof line, "RFB %03d.%03d\n", major, minor);
    // Example: 3 and 8 format as "RFB 003.008\n", twelve bytes.
    if (n != 12) throw pelk::exception("internal error");
    out.write_bytes(line, 12);
}

pelk_abi::Point client_version_answer(int32_t major, int32_t minor) {
    if (major == -1 || minor == -1) throw pelk::exception("invalid init string");
    if (disconnect_on_internal_error.get() && (major < 1 || major > 9 || minor < 0 || minor >= 100))
        throw pelk::exception("unsupported protocol");
    // Examples: 3.8 gives 3.8, 3.10 gives 3.9, 4.0 gives 3.9 through the next line, and 3.3
    // throws.
    if (major == 3 && minor >= 7) return {3, std::min(minor, 9)};
    if (major > 3) return {3, 9};
    throw pelk::exception("unsupported protocol");
}

security_form security_form_of(int32_t major, int32_t minor) {
    // Examples: 3.3 and any 2.x give rfb_3_3, 3.7 gives rfb_3_7, and 3.8 and 4.0 give rfb_3_8.
    if (major < 3 || (major == 3 && minor < 7)) return security_form::rfb_3_3;
    if (major == 3 && minor == 7) return security_form::rfb_3_7;
    return security_form::rfb_3_8;
}

void read_server_init(stream_in& in, server_init& s) {
    pelk_abi::Point size;
    // ServerInit is always plain, whatever the stream's mode.
    const bool was = in.compact();
    in.set_compact(false);
    in.read_size(size);
    // The caller's mode comes back right after the size, so the pixel format and name are read in
    // that mode.
    in.set_compact(was);
    s.width = size.x;
    s.height = size.y;
    in.read_pixel_format(s.format);
    in.read_string(s.name, 0x10000);
}

void write_server_init(stream_out& out, const server_init& s) {
    const bool was = out.compact();
    out.set_compact(false);
    out.write_size({s.width, s.height});
    out.set_compact(was);
    out.write_pixel_format(s.format);
    out.write_string(s.name);
}

void read_set_encodings(stream_in& in, std::vector<int32_t>& encodings) {
    // Skips the padding byte.
    in.skip(1);
    const uint16_t count = in.read_u16();
    if (count > max_encodings) throw pelk::exception("too many encodings");
    // The whole list must be present before reserve, so a large count never allocates for bytes
    // that are absent; 256 entries is at most 1024 bytes.
    in.check(int64_t{count} * 4);
    encodings.clear();
    encodings.reserve(count);
    for (uint16_t i = 0; i < count; ++i) encodings.push_back(static_cast<int32_t>(in.read_u32()));
}

void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings) {
    out.write_u8(msg_set_encodings);
    out.write_u8(0);
    out.write_u16(static_cast<uint16_t>(encodings.size()));
    for (int32_t e : encodings) out.write_u32(static_cast<uint32_t>(e));
}

std::vector<int32_t> client_encodings(int32_t preferred, bool keyboard_state) {
    // Pseudo-encodings come first, then the pixel encodings. Example: preferred 16 ends the list
    // with 16, 19; preferred 0 ends it with 19, 16.
    std::vector<int32_t> list = {enc_cursor,        enc_desktop_size,      enc_focus_rect,
                                 enc_pixel_format,  enc_update_options,    enc_unicode_clipboard,
                                 enc_zip_clipboard, enc_monitor_streams};
    if (keyboard_state) list.push_back(enc_keyboard_state);
    list.insert(list.end(), {enc_accept_encodings, enc_back_buffer, enc_unicode_keys, enc_copy_rect});
    if (preferred != 0) list.push_back(preferred);
    if (preferred != enc_jpg) list.push_back(enc_jpg);
    if (preferred != enc_zrle) list.push_back(enc_zrle);
    return list;
}

void read_update_request(stream_in& in, update_request& r) {
    // Client messages are always plain.
    in.set_compact(false);
    // Checked up front, so a short message throws before set_flags touches r.
    in.check(9);
    r.set_flags(in.read_u8());
    in.read_rect(r.rect);
}

void write_update_request(stream_out& out, const update_request& r) {
    // Saves and restores the mode, unlike the reader, which leaves the stream plain.
    const bool was = out.compact();
    out.set_compact(false);
    out.write_u8(msg_update_request);
    out.write_u8(r.flags());
    out.write_rect(r.rect);
    out.set_compact(was);
}

pelk_abi::Rect clip_to_desktop(const pelk_abi::Rect& r, int32_t width, int32_t height) {
    // 64-bit arithmetic keeps x + w from overflowing, and a negative width or height counts as 0.
    // Example: {-10, 5, 30, 100} on a 15 x 50 desktop gives {0, 5, 15, 45}.
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{r.x} + std::max(r.w, 0), width);
    const int64_t y1 = std::min<int64_t>(int64_t{r.y} + std::max(r.h, 0), height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

void read_cut_text(stream_in& in, cut_text& c) {
    c.flags = in.read_u8();
    in.skip(2);
    const uint32_t len = in.read_u32();
    if (len > max_cut_text_wire) throw pelk::exception("cut text too long");
    // The length is bounded first and then checked present; only after that are the bytes copied
    // out of the receive buffer and skipped.
    in.check(len);
    c.text.assign(reinterpret_cast<const char*>(in.position()), len);
    in.skip(len);
}

void write_cut_text(stream_out& out, bool from_server, const cut_text& c) {
    out.write_u8(from_server ? uint8_t{msg_server_cut_text} : uint8_t{msg_client_cut_text});
    out.write_u8(c.flags);
    out.write_zeros(2);
    out.write_string(c.text);
}

void read_update_header(stream_in& in, bool negotiated, update_header& h) {
    h.flags = in.read_u8();
    // The mode is left set on return, so the caller's reads of the rectangles that follow use it
    // too.
    in.set_compact(negotiated && (h.flags & 1));
    h.count = in.read_u16c();
}

void write_update_header(stream_out& out, uint32_t count) {
    out.write_u8(msg_framebuffer_update);
    // Bit 0 of the flags byte tells the reader to switch to compact.
    out.write_u8(out.compact() ? 1 : 0);
    out.write_u16c(count);
}

void read_colour_map(stream_in& in, bool negotiated, colour_table& t) {
    const uint8_t flags = in.read_u8();
    in.set_compact(negotiated && (flags & 1));
    const uint32_t first = in.read_u16c();
    const uint32_t count = in.read_u16c();
    // 64-bit sum, so a huge first cannot wrap. Example: first 250 with count 10 gives 260 > 256
    // and throws.
    if (uint64_t{first} + count > t.entries.size())
        throw pelk::exception("invalid colour map entries");
    // The whole message first, so that nothing changes when it is incomplete.
    colour_entry entries[256];
    // count is at most 256 here, so the staging array cannot overrun.
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].red = static_cast<uint16_t>(in.read_u16c());
        entries[i].green = static_cast<uint16_t>(in.read_u16c());
        entries[i].blue = static_cast<uint16_t>(in.read_u16c());
    }
    std::copy(entries, entries + count, t.entries.begin() + first);
    t.first = first;
    t.count = count;
}

void write_colour_map(stream_out& out, uint32_t first, const std::vector<colour_entry>& entries) {
    out.write_u8(msg_colour_map);
    out.write_u8(out.compact() ? 1 : 0);
    out.write_u16c(first);
    out.write_u16c(static_cast<uint32_t>(entries.size()));
    for (const colour_entry& e : entries) {
        out.write_u16c(e.red);
        out.write_u16c(e.green);
        out.write_u16c(e.blue);
    }
}

void read_console(stream_in& in) {
    // A fixed 15-byte body, checked whole and then discarded.
    in.check(15);
    in.skip(15);
}

void read_drag_drop(stream_in& in) {
    in.check(4);
    in.skip(2);
    const uint32_t lo = in.read_u8();
    // Low byte first. Example: L = 10 leaves 8 bytes to skip, because L counts its own two bytes.
    const uint32_t len = lo | (uint32_t{in.read_u8()} << 8);
    if (len < 2) throw pelk::exception("invalid drag&drop");
    in.check(len - 2);
    in.skip(len - 2);
}

void check_update_rect(const pelk_abi::Rect& r, int32_t width, int32_t height) {
    // Sums are widened to 64 bits, so an x + w near the int32 limit cannot wrap and pass.
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || int64_t{r.x} + r.w > width ||
        int64_t{r.y} + r.h > height)
        throw pelk::exception("invalid update sizes");
}

} // namespace kavu
