// Parses arbitrary text as JSON. Failures must be the parser's own; accepted
// values must write canonically (writing the re-read text gives the same
// text), survive copy, and go through the value stack unchanged.

#include "pelk/exception.h"
#include "pelk/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veskjson::element e;
    try {
        e.parse(text);
    } catch (const pelk::exception& ex) {
        const std::string what = ex.what();
        check(what == ":Error in 'parse_json_'" || what == ":Error in 'operator()'");
        return 0;
    }
    check(e.kind() >= veskjson::element::null_kind && e.kind() <= veskjson::element::int_kind);
    const std::string written = e.to_javascript_string();
    netbuf out;
    e.to_javascript(out);
    check(out.to_string() == written);

    veskjson::element again;
    again.parse(written);
    check(again.to_javascript_string() == written);

    const veskjson::element copy(e);
    check(copy.to_javascript_string() == written);

    netbuf packet;
    e.push(packet);
    veskjson::element popped;
    popped.pop(packet, (size & 1) != 0);
    check(packet.empty());
    check(popped.to_javascript_string() == written);
    return 0;
}
