// Reads server-to-client messages as the viewing side does, drawing Raw,
// ZRLE and JPG rectangles into a 256 x 192 frame. Input: a flags byte (bit 0:
// compact mode negotiated; bits 1-7: split position / 2), then the stream,
// which arrives in two pieces. Failures must be protocol errors; the frame
// must match a parse of the whole stream.

#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/zrle.h"
#include "pelk/exception.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct viewer {
    kavu::memory_frame frame{256, 192};
    kavu::decompress_handle zip;
    kavu::jpeg_decoder jpeg;
    kavu::colour_table colours;
    uint32_t palette[256] = {};
    kavu::zrle_input zrle{kavu::PixelFormat(), palette, &zip};
    bool negotiated = false;
    bool compact_update = false;  // the current update's compact state
    bool failed = false;
    // Rectangles left in the current update; a header is read again when
    // an update is re-read, so these live with the parse.
    uint32_t left = 0;
    std::string trace;

    void parse(netbuf& received) {
        kavu::stream_in_nb in(received);
        try {
            while (in.commit()) {
                in.set_compact(negotiated);
                if (left > 0) {
                    in.set_compact(compact_update);
                    rectangle(in);
                    continue;
                }
                const uint8_t type = in.read_u8();
                switch (type) {
                case kavu::msg_framebuffer_update: {
                    kavu::update_header h;
                    kavu::read_update_header(in, negotiated, h);
                    left = std::min<uint32_t>(h.count, 64);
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
            failed = true;
        }
    }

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
        case kavu::enc_pixel_format: {
            kavu::PixelFormat pf;
            in.read_pixel_format(pf);
            kavu::check_pixel_format(pf);
            zrle.server_format = pf;
            break;
        }
        default:
            throw pelk::exception("unsupported encoding type");
        }
        --left;
        trace += "r";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool negotiated = data[0] & 1;
    const size_t len = size - 1;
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
    if (!pieces.failed) {
        received.append_bytes(stream + split, static_cast<int32_t>(len - split));
        pieces.parse(received);
    }
    if (pieces.failed != whole.failed || pieces.trace != whole.trace) std::abort();
    if (!whole.failed && pieces.frame.pixels() != whole.frame.pixels()) std::abort();
    return 0;
}
