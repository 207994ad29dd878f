#pragma once
// Readers and writers of the screen protocol's messages, over the byte
// streams. Message readers start after the type byte, which the caller
// reads; every bound on peer input is checked before the data is used.

#include "KAVU/pixel_format.h"
#include "KAVU/stream.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kavu {

enum encoding_number : int32_t {
    enc_raw = 0,
    enc_copy_rect = 1,
    enc_hextile = 5,
    enc_zrle = 16,
    enc_jpg = 19,
    enc_back_buffer = 123,
    enc_keyboard_state = -137,
    enc_monitor_streams = -138,
    enc_zip_clipboard = -139,
    enc_accept_encodings = -140,
    enc_unicode_clipboard = -142,
    enc_update_options = -143,
    enc_unicode_keys = -159,
    enc_unicode_keys_alias = -191,
    enc_pixel_format = -175,
    enc_focus_rect = -207,
    enc_desktop_size = -223,
    enc_cursor_pos = -238,
    enc_cursor = -239,
    enc_x_cursor = -240,
};

enum client_message_type : uint8_t {
    msg_set_pixel_format = 0,
    msg_set_encodings = 2,
    msg_update_request = 3,
    msg_key_event = 4,
    msg_pointer_event = 5,
    msg_client_cut_text = 6,
};

enum server_message_type : uint8_t {
    msg_framebuffer_update = 0,
    msg_colour_map = 1,
    msg_bell = 2,
    msg_server_cut_text = 3,
    msg_drag_drop = 12,
    msg_console_a = 15,
    msg_console_b = 16,
};

// Receiving limits: a message beyond them is a protocol error.
inline constexpr uint32_t max_encodings = 256;
inline constexpr uint32_t max_cut_text_wire = 2u << 20;
inline constexpr uint32_t max_cut_text_inflated = 0xFFC00;  // 1,047,552
inline constexpr int32_t max_framebuffer_side = 65534;
// The viewer's host makes frames of the framebuffer's size: a size whose
// pixel count passes this is refused before a frame is asked for. It holds
// three 8K screens side by side (23040 x 4320) with room to spare; 65534 x
// 65534 would be a frame of 17 GB.
inline constexpr int64_t max_framebuffer_pixels = int64_t{1} << 27;

// A framebuffer size the viewer takes: each side in 1..max_framebuffer_side
// and at most max_framebuffer_pixels pixels.
constexpr bool framebuffer_size_fits(int32_t width, int32_t height) {
    return width >= 1 && height >= 1 && width <= max_framebuffer_side && height <= max_framebuffer_side &&
           int64_t{width} * height <= max_framebuffer_pixels;
}

struct update_request {
    bool incremental = false;   // 0x01
    bool full_refresh = false;  // 0x02
    int32_t reduce = 0;         // 0x1C >> 2
    bool lossy = false;         // 0x20
    bool no_focus = false;      // 0x40
    bool no_clipboard = false;  // 0x80
    pelk_abi::Rect rect;

    uint8_t flags() const;
    void set_flags(uint8_t f);
};

struct cut_text {
    uint8_t flags = 0;  // bit 0: zlib-compressed
    std::string text;
};

struct server_init {
    int32_t width = 0;
    int32_t height = 0;
    PixelFormat format;
    std::string name;
};

struct update_header {
    uint8_t flags = 0;
    uint32_t count = 0;
};

// Entries of a colour map with 16-bit channels; set marks the indexes a
// message filled.
struct colour_entry {
    uint16_t red = 0, green = 0, blue = 0;
};
struct colour_table {
    std::array<colour_entry, 256> entries{};
    uint32_t first = 0;
    uint32_t count = 0;
};

// Version line "RFB %03d.%03d\n": an unparsable line gives -1, -1.
void read_version(stream_in& in, int32_t& major, int32_t& minor);
// "internal error" when the line is not 12 bytes (a number above 999 or
// below 0) or, with the rfb-init fix on, either number is -1.
void write_version(stream_out& out, int32_t major, int32_t minor);

// The client's answer to the server's version: {3, min(minor, 9)} for 3.7
// and up, {3, 9} for any higher major; "unsupported protocol" otherwise (and,
// with the internal-error flag on, outside majors 1 to 9 or minors above 99).
pelk_abi::Point client_version_answer(int32_t major, int32_t minor);

// How security goes at an agreed version. Below 3.7 the server names the one
// security type as a uint32 and the client chooses nothing; at 3.7 the client
// chooses from a list, and no SecurityResult follows a choice of None; 3.8
// and later send a SecurityResult, with a reason string when it fails.
enum class security_form { rfb_3_3, rfb_3_7, rfb_3_8 };
security_form security_form_of(int32_t major, int32_t minor);

void read_server_init(stream_in& in, server_init& s);
void write_server_init(stream_out& out, const server_init& s);

// Refuses counts above max_encodings ("too many encodings") before reading
// the list.
void read_set_encodings(stream_in& in, std::vector<int32_t>& encodings);
void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings);
// The client's list for its preferred encoding (0, 16 or 19).
std::vector<int32_t> client_encodings(int32_t preferred, bool keyboard_state);

void read_update_request(stream_in& in, update_request& r);
void write_update_request(stream_out& out, const update_request& r);
// The request's area within the desktop; empty when it lies outside.
pelk_abi::Rect clip_to_desktop(const pelk_abi::Rect& r, int32_t width, int32_t height);

// Lengths above max_cut_text_wire fail with "cut text too long".
void read_cut_text(stream_in& in, cut_text& c);
void write_cut_text(stream_out& out, bool from_server, const cut_text& c);

// The flags byte; compact for the rest of the message = negotiated and bit 0.
void read_update_header(stream_in& in, bool negotiated, update_header& h);
void write_update_header(stream_out& out, uint32_t count);
// first + count beyond 256 fails with "invalid colour map entries".
void read_colour_map(stream_in& in, bool negotiated, colour_table& t);
void write_colour_map(stream_out& out, uint32_t first, const std::vector<colour_entry>& entries);
void read_console(stream_in& in);
// Little-endian length L covering itself; below 2 fails with "invalid drag&drop".
void read_drag_drop(stream_in& in);

// A rectangle to draw must lie inside the framebuffer; "invalid update sizes".
void check_update_rect(const pelk_abi::Rect& r, int32_t width, int32_t height);

} // namespace kavu
