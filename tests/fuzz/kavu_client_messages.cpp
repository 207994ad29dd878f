// Reads client-to-server messages as the sharing side does: whole messages
// only, re-read from their first byte when more bytes arrive. Input: a split
// byte, then the stream; it arrives in two pieces cut at that position.
// Any failure must be a protocol error; the parse of the two pieces must
// match a parse of the whole.

#include "KAVU/protocol.h"
#include "pelk/exception.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Parses what it can; returns a trace of the messages read.
std::string parse(netbuf& received, bool& failed) {
    std::string trace;
    kavu::stream_in_nb in(received);
    try {
        while (in.commit()) {
            const uint8_t type = in.read_u8();
            switch (type) {
            case kavu::msg_set_pixel_format: {
                in.skip(3);
                kavu::PixelFormat pf;
                in.read_pixel_format(pf);
                trace += kavu::is_valid_pixel_format(pf) ? "P" : "p";
                break;
            }
            case kavu::msg_set_encodings: {
                std::vector<int32_t> e;
                kavu::read_set_encodings(in, e);
                trace += "E" + std::to_string(e.size());
                break;
            }
            case kavu::msg_update_request: {
                kavu::update_request r;
                kavu::read_update_request(in, r);
                const pelk_abi::Rect c = kavu::clip_to_desktop(r.rect, 1920, 1080);
                if (c.w < 0 || c.h < 0 || c.x + c.w > 1920 || c.y + c.h > 1080) std::abort();
                trace += "U";
                break;
            }
            case kavu::msg_key_event:
                in.check(7);
                in.skip(7);
                trace += "K";
                break;
            case kavu::msg_pointer_event:
                in.check(5);
                in.skip(5);
                trace += "M";
                break;
            case kavu::msg_client_cut_text: {
                kavu::cut_text c;
                kavu::read_cut_text(in, c);
                if (c.text.size() > kavu::max_cut_text_wire) std::abort();
                trace += "C";
                break;
            }
            default:
                throw pelk::exception("unsupported message type");
            }
        }
    } catch (const kavu::incomplete&) {
    } catch (const pelk::exception&) {
        failed = true;
    }
    return trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t split = std::min<size_t>(data[0], size - 1);
    const uint8_t* stream = data + 1;
    const size_t len = size - 1;

    netbuf whole;
    whole.append_bytes(stream, static_cast<int32_t>(len));
    bool whole_failed = false;
    const std::string expected = parse(whole, whole_failed);

    netbuf pieces;
    pieces.append_bytes(stream, static_cast<int32_t>(split));
    bool failed = false;
    std::string trace = parse(pieces, failed);
    if (!failed) {
        pieces.append_bytes(stream + split, static_cast<int32_t>(len - split));
        trace += parse(pieces, failed);
    }
    if (failed != whole_failed || trace != expected) std::abort();
    return 0;
}
