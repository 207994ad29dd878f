// Feeds a client's stream to a fresh encoder from its first byte: version
// line, security choice, ClientInit and whatever follows, in three batches
// (cut at positions taken from the first two input bytes); after the first
// batch that completes the handshake the harness asks for an update and
// waits for it, so that the messages after it meet a known desktop. Flags:
// REMOTE_FLAG_PROFILE's profile. Every failure must end the stream cleanly;
// whatever the client says, the encoder opens with its own version line.

#include "tests/fuzz/encoder_harness.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzz_encoder_harness;
    if (size < 2 || size > (1u << 16)) return 0;
    const std::string sent = run([&](fuzz_encoder& e) {
        const size_t body = size - 2;
        const size_t a = data[0] % (body + 1);
        const size_t b = a + data[1] % (body - a + 1);
        const uint8_t* p = data + 2;
        bool updated = false;
        for (const auto& [from, n] : {std::pair{p, a}, std::pair{p + a, b - a}, std::pair{p + b, body - b}}) {
            feed(e, from, n);
            updated = updated || first_update(e);
        }
    });
    if (sent.compare(0, 12, "RFB 003.009\n") != 0) std::abort();
    return 0;
}
