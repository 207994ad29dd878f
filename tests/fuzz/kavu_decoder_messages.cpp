// Feeds server messages to a decoder that has finished its handshake, in a
// few pieces, drawing into in-memory host frames that abort on any area
// outside themselves. Input: an options byte (bit 0: version 3.9 with
// compact integers, else 3.8; bit 1: frame version 3, drawing the cursor in
// the decoder, else 4; bits 2-7: where the pieces split), then the stream.
// Failures must stay protocol errors: the decoder's task fails, nothing
// reads or writes out of bounds. Flags: REMOTE_FLAG_PROFILE's profile.

#include "tests/fuzz/decoder_harness.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using namespace fuzz_decoder_harness;

constexpr int32_t fb_w = 96, fb_h = 64;

std::string handshake(bool compact) {
    std::string s = compact ? "RFB 003.009\n" : "RFB 003.008\n";
    const uint8_t rest[] = {1, 1, 0, 0, 0, 0,                   // security: None; result 0
                            0, fb_w, 0, fb_h,                   // ServerInit size
                            32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                            0, 0, 0, 1, 'f'};
    s.append(reinterpret_cast<const char*>(rest), sizeof rest);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    auto t = pelk::make_refc<null_transport>((options & 2) ? 3 : 4);
    auto d = pelk::make_refc<fuzz_decoder>(t);
    // The 32-bit format for the pixels that follow.
    d->select_quality("ZRLE_24");
    feed(*d, handshake(options & 1));
    // Three pieces, split where the options say.
    const size_t a = std::min(stream.size(), size_t(options >> 2) * stream.size() / 64);
    const size_t b = a + (stream.size() - a) / 2;
    feed(*d, stream.substr(0, a));
    feed(*d, stream.substr(a, b - a));
    feed(*d, stream.substr(b));
    // Some input too, drawn with the software cursor.
    d->pointer({5, 5}, 0);
    d->pointer({fb_w, fb_h}, 1);
    d->barrier().wait(-1, false);
    d->close();
    d->barrier().wait(-1, false);
    d.reset();
    await_decoders_gone();
    return 0;
}
