// Reads peer IPC frames from a byte stream delivered in pieces and checks the
// reader against a direct reading of the format: a frame is accepted exactly
// when its 4-byte length is within the limit and all its bytes arrived.
//
// Input: a piece-size byte (the reader hands over at most that many bytes per
// call, 0 meaning 1), then the stream, which may hold several frames.

#include "pelk/ipc_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct stream {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t piece;
};

ssize_t read_piece(void* context, void* buffer, size_t size) {
    auto* s = static_cast<stream*>(context);
    const size_t n = std::min({size, s->piece, s->size - s->at});
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<ssize_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    stream s{data + 1, size - 1, 0, data[0] == 0 ? 1u : data[0]};
    for (;;) {
        const size_t start = s.at;
        const size_t left = s.size - start;
        bool expect = false;
        uint32_t length = 0;
        if (left >= 4) {
            std::memcpy(&length, s.data + start, 4);
            expect = length <= pelk::ipc_frame_limit && left - 4 >= length;
        }
        std::string out = "untouched";
        const bool got = pelk::read_ipc_frame(&read_piece, &s, out);
        check(got == expect);
        if (!got) break;
        check(out.size() == length && std::memcmp(out.data(), s.data + start + 4, length) == 0);
        check(s.at == start + 4 + length);
    }
    return 0;
}
