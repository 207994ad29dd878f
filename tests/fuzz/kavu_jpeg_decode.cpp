// Feeds a sequence of JPG rectangle payloads (each: x, y, w, h as uint16,
// then the flags byte and parts as on the wire, plain integer forms) to one
// decoder, so that cached headers and tables carry over between them.
// Failures must be protocol errors or missing bytes; nothing may be drawn
// outside the rectangle.

#include "KAVU/jpeg.h"
#include "pelk/exception.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t marker = 0x0BADF00D;
    kavu::memory_frame frame(96, 96, marker);
    kavu::jpeg_decoder dec;
    std::vector<bool> drawable(96 * 96, false);  // inside some rectangle so far
    kavu::stream_in_mem in(data, static_cast<int64_t>(size));
    for (int i = 0; i < 8 && in.available() > 0; ++i) {
        pelk_abi::Rect r;
        try {
            in.read_rect(r);
            r.x %= 96;
            r.y %= 96;
            r.w %= 97;
            r.h %= 97;
            for (int y = r.y; y < r.y + r.h && y < 96; ++y)
                for (int x = r.x; x < r.x + r.w && x < 96; ++x) drawable[size_t(y) * 96 + x] = true;
            dec.decode(frame, r, in);
        } catch (const pelk::exception&) {
            continue;
        } catch (const kavu::incomplete&) {
            break;
        }
    }
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x)
            if (!drawable[size_t(y) * 96 + x] && frame.at(x, y) != marker) std::abort();
    return 0;
}
