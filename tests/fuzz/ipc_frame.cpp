// Reads peer IPC frames from a byte stream delivered in pieces and checks the
// reader against a direct reading of the format: a frame is accepted exactly
// when its 4-byte length is within the limit and all its bytes arrived.
// Frames go through one kept buffer, as a connection reads them: every
// second frame is lent to a netbuf held over the next read, which must not
// change it; every third is followed by a trim; every fourth is read into a
// string instead. Every seventh read finds the peer quiet, so the buffer
// gives back its room between frames and inside them.
//
// Input: a piece-size byte (the reader hands over at most that many bytes per
// call, 0 meaning 1), then the stream, which may hold several frames. In the
// stream, 0xff n_lo n_hi v stands for n * 32 bytes v (n = 0: the byte v
// once), so that a small input can carry frames of any size.

#include "pelk/ipc_frame.h"
#include "pelk/netbuf.h"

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
    size_t reads = 0;
};

ssize_t read_piece(void* context, void* buffer, size_t size) {
    auto* s = static_cast<stream*>(context);
    if (++s->reads % 7 == 0) return pelk::ipc_read_quiet;
    const size_t n = std::min({size, s->piece, s->size - s->at});
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<ssize_t>(n);
}

// Beyond the largest frame and a few more.
constexpr size_t stream_limit = 4 * 1024 * 1024;

std::string expand(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && out.size() < stream_limit; ++i) {
        if (data[i] != 0xff || i + 3 >= size) {
            out += static_cast<char>(data[i]);
            continue;
        }
        const size_t n = (data[i + 1] | size_t{data[i + 2]} << 8) * 32;
        out.append(std::min(std::max<size_t>(n, 1), stream_limit - out.size()), static_cast<char>(data[i + 3]));
        i += 3;
    }
    return out;
}

bool same(netbuf& b, const std::string& bytes) { return b.to_string() == bytes; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes = expand(data + 1, size - 1);
    stream s{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, data[0] == 0 ? 1u : data[0]};
    pelk::ipc_frame_buffer kept;
    netbuf held;
    std::string held_bytes;
    for (int frame = 0;; ++frame) {
        const size_t start = s.at;
        const size_t left = s.size - start;
        bool expect = false;
        uint32_t length = 0;
        if (left >= 4) {
            std::memcpy(&length, s.data + start, 4);
            expect = length <= pelk::ipc_frame_limit && left - 4 >= length;
        }
        const std::string want = expect ? bytes.substr(start + 4, length) : std::string();
        bool got;
        if (frame % 4 == 3) {
            std::string out = "untouched";
            got = pelk::read_ipc_frame(&read_piece, &s, out);
            check(!got || out == want);
        } else {
            const size_t before = kept.capacity();
            got = pelk::read_ipc_frame(&read_piece, &s, kept);
            check(!got || kept.view() == want);
            // Room grows with what came, not with what was announced.
            const size_t came = s.at - start > 4 ? s.at - start - 4 : 0;
            check(kept.capacity() <= std::max({before, size_t{16 * 1024}, came + came / 2}));
        }
        check(got == expect);
        // What was lent is untouched by the read after it.
        check(same(held, held_bytes));
        if (!got) break;
        check(s.at == start + 4 + length);
        held.clear();
        held_bytes.clear();
        if (frame % 4 != 3 && frame % 2 == 1) {
            kept.lend(held);
            held_bytes = want;
            check(same(held, want));
        }
        if (frame % 3 == 2) {
            kept.trim();
            check(kept.capacity() <= pelk::ipc_frame_buffer::kept);
        }
    }
    return 0;
}
