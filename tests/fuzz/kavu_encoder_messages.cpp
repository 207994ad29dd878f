// Feeds client messages to a running encoder: the handshake and a first
// update first, then the input in three batches (cut at positions taken from
// its first two bytes).
// Flags: REMOTE_FLAG_PROFILE's profile. Every failure must end the stream
// cleanly; nothing may read out of bounds.

#include "tests/fuzz/encoder_harness.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzz_encoder_harness;
    if (size < 2 || size > (1u << 20)) return 0;
    run([&](fuzz_encoder& e) {
        const uint8_t hello[] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1};
        feed(e, hello, sizeof hello);
        if (!first_update(e)) std::abort();
        const size_t body = size - 2;
        const size_t a = body ? data[0] % (body + 1) : 0;
        const size_t b = body ? a + data[1] % (body - a + 1) : 0;
        const uint8_t* p = data + 2;
        // Each part is handled before the next arrives: parts that arrive
        // together are parsed as one.
        feed(e, p, a);
        e.probe();
        feed(e, p + a, b - a);
        e.probe();
        feed(e, p + b, body - b);
    });
    return 0;
}
