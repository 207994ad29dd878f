// Reads server-to-client messages as the viewing side does, drawing Raw,
// ZRLE and JPG rectangles into a 256 x 192 frame and reading every
// pseudo-rectangle payload (cursor, keyboard state, monitors, accepted
// encodings, back-buffer items, CopyRect sources). Input: a flags byte (bit 0:
// compact mode negotiated; bits 1-7: split position / 2), then the stream,
// which arrives in two pieces. Failures must be protocol errors; the frame
// must match a parse of the whole stream.

#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/pseudo_rects.h"
#include "KAVU/zrle.h"
#include "flag/item.h"
#include "pelk/exception.h"

#include "tests/support/flag_profile.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The profile REMOTE_FLAG_PROFILE names (the listed one has monitor names
// on), kept in memory so that no run reads or writes the system flag store.
const bool flags_installed = test_support::install_flag_profile_from_environment();

// One viewing side's state, kept across parse calls. The decoders draw into frame, and zrle
// carries the server pixel format, palette and inflater that the Raw, ZRLE and cursor readers
// share. trace records each message and rectangle read, so that two runs can be compared.
struct viewer {
    kavu::memory_frame frame{256, 192};
    kavu::decompress_handle zip;
    kavu::jpeg_decoder jpeg;
    kavu::colour_table colours;
    kavu::wire_cursor cursor;
    uint32_t palette[256] = {};
    // zrle points at this object's palette and zip, so a viewer must not be copied or moved once
    // built; a pixel-format rectangle later replaces zrle.server_format.
    kavu::zrle_input zrle{kavu::PixelFormat(), palette, &zip};
    bool negotiated = false;
    bool compact_update = false;  // the current update's compact state
    bool failed = false;
    // Rectangles left in the current update; a header is read again when
    // an update is re-read, so these live with the parse.
    uint32_t left = 0;
    std::string trace;

    // Reads whole messages until the bytes run out. Hitting kavu::incomplete ends the call quietly
    // and waits for more bytes, while a pelk::exception marks the stream failed.
    void parse(netbuf& received) {
        kavu::stream_in_nb in(received);
        try {
            while (in.commit()) {
                // The negotiated mode is the default for each message, but rectangles inside an
                // update are read in the mode that update's header left in force.
                in.set_compact(negotiated);
                if (left > 0) {
                    in.set_compact(compact_update);
                    // left and trace change only after a rectangle has been read in full, so a
                    // rectangle cut short is read again from its header on the next call with left
                    // unchanged.
                    rectangle(in);
                    continue;
                }
                const uint8_t type = in.read_u8();
                switch (type) {
                case kavu::msg_framebuffer_update: {
                    kavu::update_header h;
                    kavu::read_update_header(in, negotiated, h);
                    // A header claiming a huge count, such as 65535, leaves at most 64 rectangles
                    // to read; any bytes after them are read as messages again.
                    left = std::min<uint32_t>(h.count, 64);
                    // Taken after the header is read, because reading the header can switch the
                    // stream's compact state.
                    compact_update = in.compact();
                    trace += "F";
                    break;
                }
                case kavu::msg_colour_map:
                    kavu::read_colour_map(in, negotiated, colours);
                    trace += "c";
                    break;
                case kavu::msg_bell:
                    trace += "b";
                    break;
                case kavu::msg_server_cut_text: {
                    kavu::cut_text c;
                    kavu::read_cut_text(in, c);
                    trace += "t";
                    break;
                }
                case kavu::msg_drag_drop:
                    kavu::read_drag_drop(in);
                    break;
                case kavu::msg_console_a:
                case kavu::msg_console_b:
                    kavu::read_console(in);
                    break;
                default:
                    throw pelk::exception("unknown message");
                }
            }
        } catch (const kavu::incomplete&) {
        } catch (const pelk::exception&) {
            // Once set, this is never cleared, and the test function then skips the second piece.
            failed = true;
        }
    }

    // Reads one rectangle header and dispatches on its encoding. Pixel encodings draw into frame,
    // CopyRect is only bounds-checked, and the pseudo-encodings add their decoded values to trace.
    void rectangle(kavu::stream_in& in) {
        kavu::rect_header h;
        in.read_rect_header(h);
        switch (h.encoding) {
        case kavu::enc_raw:
            kavu::decode_raw(h.rect, in, frame, zrle);
            break;
        case kavu::enc_zrle:
            kavu::decode_zrle(h.rect, in, frame, zrle);
            break;
        case kavu::enc_jpg:
            jpeg.decode(frame, h.rect, in);
            break;
        case kavu::enc_pixel_format:
            kavu::read_pixel_format_rect(in, zrle.server_format);
            break;
        case kavu::enc_copy_rect: {
            pelk_abi::Point source;
            kavu::read_copy_source(in, source);
            // Both the destination and the source area must lie inside the frame; nothing is
            // copied.
            kavu::check_update_rect(h.rect, frame.width(), frame.height());
            kavu::check_update_rect({source.x, source.y, h.rect.w, h.rect.h}, frame.width(), frame.height());
            trace += "C" + std::to_string(source.x) + "," + std::to_string(source.y);
            break;
        }
        case kavu::enc_cursor: {
            const bool changed = kavu::read_cursor(in, h, zrle, cursor);
            trace += changed ? "K" : "k";
            // A changed cursor must hold exactly width times height pixels, for example 4 x 3
            // gives 12.
            if (changed && cursor.pixels.size() != size_t(cursor.width) * size_t(cursor.height)) std::abort();
            break;
        }
        case kavu::enc_keyboard_state: {
            std::map<uint32_t, bool> keys;
            kavu::read_keyboard_state(in, keys);
            trace += "s" + std::to_string(keys.size());
            break;
        }
        case kavu::enc_monitor_streams: {
            kavu::desktop_regions monitors;
            kavu::read_monitor_streams(in, monitors);
            const pelk_abi::Rect b = monitors.flagged_bounds();
            trace += "m" + std::to_string(monitors.regions.size()) + "," + std::to_string(monitors.names.size()) +
                     "," + std::to_string(b.w) + "x" + std::to_string(b.h);
            break;
        }
        case kavu::enc_accept_encodings: {
            std::vector<int32_t> encodings;
            kavu::read_accept_encodings(in, encodings);
            trace += "a" + std::to_string(encodings.size());
            break;
        }
        case kavu::enc_back_buffer: {
            kavu::back_buffer_item item;
            kavu::read_back_buffer(in, h, item);
            for (const pelk_abi::Rect& r : item.rects) kavu::check_update_rect(r, frame.width(), frame.height());
            trace += "B" + std::to_string(item.rects.size());
            // Setting left to 1 lets the decrement below bring it to 0, which ends the current
            // update early.
            if (item.ends_update) left = 1;
            break;
        }
        case kavu::enc_update_options:
            trace += "o" + std::to_string(kavu::read_update_options(h).bits);
            break;
        case kavu::enc_unicode_keys:
        case kavu::enc_unicode_keys_alias:
            trace += "u" + std::to_string(kavu::read_unicode_keys(h).keyboard_flags);
            break;
        case kavu::enc_focus_rect: {
            const pelk_abi::Rect f = kavu::read_focus_rect(h, in.compact());
            trace += "f" + std::to_string(f.x) + "," + std::to_string(f.y);
            break;
        }
        case kavu::enc_cursor_pos: {
            const pelk_abi::Point p = kavu::read_cursor_pos(h, in.compact());
            trace += "p" + std::to_string(p.x) + "," + std::to_string(p.y);
            break;
        }
        case kavu::enc_desktop_size:
            trace += "d";
            break;
        default:
            // An unknown encoding fails the stream, because without its length the rest of the
            // update cannot be located.
            throw pelk::exception("unsupported encoding type");
        }
        --left;
        trace += "r";
    }
};

} // namespace

// Parses the stream once whole and once in two pieces, using separate viewers with the same
// negotiated flag, and aborts if their traces or failure states differ, or, after a successful
// whole parse, if their frames differ.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool negotiated = data[0] & 1;
    const size_t len = size - 1;
    // The split is always even and capped at the stream length. For example, a first byte of 0x0B
    // gives negotiated true and a split of 5 * 2 = 10.
    const size_t split = std::min<size_t>((data[0] >> 1) * 2u, len);
    const uint8_t* stream = data + 1;

    viewer whole;
    whole.negotiated = negotiated;
    netbuf all;
    all.append_bytes(stream, static_cast<int32_t>(len));
    whole.parse(all);

    viewer pieces;
    pieces.negotiated = negotiated;
    netbuf received;
    received.append_bytes(stream, static_cast<int32_t>(split));
    pieces.parse(received);
    // The second call appends to the same buffer, so it starts again from whatever the first call
    // left unread.
    if (!pieces.failed) {
        received.append_bytes(stream + split, static_cast<int32_t>(len - split));
        pieces.parse(received);
    }
    if (pieces.failed != whole.failed || pieces.trace != whole.trace) std::abort();
    if (!whole.failed && pieces.frame.pixels() != whole.frame.pixels()) std::abort();
    return 0;
}
