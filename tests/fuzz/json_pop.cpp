// Pops a JSON value from an arbitrary peer packet. Failures must be codec
// errors or the "pop" kind check; an accepted value writes, pushes and pops
// back to the same written form.
//
// Input: one settings byte (bit 0 keeps strings as netbufs, bits 1-4 the
// piece size the packet is split into), then the packet.

#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool keep = (data[0] & 1) != 0;
    const size_t piece = 1 + ((data[0] >> 1) & 15);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    netbuf packet;
    for (size_t at = 0; at < n; at += piece) {
        netbuf part(std::string(bytes + at, std::min(piece, n - at)));
        packet.append(part);
    }
    const int32_t before = packet.size();
    veskjson::element e;
    try {
        e.pop(packet, keep);
    } catch (const pelk::exception& ex) {
        const std::string what = ex.what();
        check(what == pelk::packet_parse_error || what == pelk::packet_number_error || what == ":Error in 'pop'");
        check(packet.size() <= before);
        return 0;
    }
    check(packet.size() < before);
    const std::string written = e.to_javascript_string();

    netbuf again;
    e.push(again);
    veskjson::element back;
    back.pop(again, !keep);
    check(again.empty());
    check(back.to_javascript_string() == written);
    return 0;
}
