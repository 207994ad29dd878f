// Parses arbitrary text as JSON. Failures must be the parser's own; accepted
// values survive copy and the value stack unchanged, and their written text
// reads back to the same value when every string is UTF-8 (the writer drops
// other bytes) and is readable ASCII otherwise.

#include "pelk/exception.h"
#include "pelk/json.h"

#include "tests/fuzz/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using fuzz_json::all_utf8;
using fuzz_json::packed;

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
    const std::string rewritten = again.to_javascript_string();
    if (all_utf8(e)) {
        check(rewritten == written);
        check(packed(again) == packed(e));
    } else {
        // Lone surrogates and dropped bytes may reorder keys; the text
        // still reads.
        veskjson::element third;
        third.parse(rewritten);
    }
    for (char c : written) check(static_cast<unsigned char>(c) < 0x80);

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
