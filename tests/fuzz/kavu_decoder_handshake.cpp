// Feeds a server's stream to a fresh decoder from its first byte: version
// line, security list and result, ServerInit and whatever follows, in three
// pieces. Input: an options byte (bit 0: frame version 3, else 4; bits 1-7:
// where the pieces split), then the stream. Flags: REMOTE_FLAG_PROFILE's
// profile. Failures must stay protocol errors; the decoder answers with a
// version it speaks (3.7 to 3.9), then security None and a shared
// ClientInit; frames are only asked for at sizes a frame can have.

#include "tests/fuzz/decoder_harness.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace fuzz_decoder_harness;

void check_answers(const std::string& sent) {
    if (sent.empty()) return;
    if (sent.size() < 12) std::abort();
    const std::string version = sent.substr(0, 12);
    if (version != "RFB 003.007\n" && version != "RFB 003.008\n" && version != "RFB 003.009\n") std::abort();
    // The security choice, then ClientInit asking to share the desktop.
    for (size_t i = 12; i < std::min<size_t>(sent.size(), 14); ++i)
        if (sent[i] != 1) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    auto t = pelk::make_refc<null_transport>((options & 1) ? 3 : 4);
    auto d = pelk::make_refc<fuzz_decoder>(t);
    const size_t a = std::min(stream.size(), size_t(options >> 1) * stream.size() / 128);
    const size_t b = a + (stream.size() - a) / 2;
    feed(*d, stream.substr(0, a));
    feed(*d, stream.substr(a, b - a));
    feed(*d, stream.substr(b));
    d->barrier().wait(-1, false);
    d->close();
    d->barrier().wait(-1, false);
    check_answers(t->sent);
    d.reset();
    await_decoders_gone();
    return 0;
}
