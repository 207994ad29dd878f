// Signs one JSON document with a test key and checks another against that
// signature: a document that differs in value from the signed text must
// never verify, and the signed document must verify unless it holds text
// that is not UTF-8. Input: an options byte (bit 0: the second document takes the first
// one's signature, and must verify when its value is the signed one's;
// bit 1: as a netbuf string), then the first document's
// text, a NUL byte and the second's (without a NUL, both are the same text).

#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/logger.h"
#include "pelk/signed_json.h"

#include "tests/fuzz/json_text.h"
#include "tests/support/json_signer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using veskjson::element;

void check(bool ok) {
    if (!ok) std::abort();
}

bool parse(const std::string& text, element& out) {
    try {
        out.parse(text);
        return true;
    } catch (const pelk::exception&) {
        return false;
    }
}

element without_signature(const element& doc) {
    element copy(doc);
    if (copy.object_ptr()) copy.set_object().erase("signature");
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 1024 bits like the product's keys; made once, the same on every run.
    static test_support::json_signer signer;
    static const bool quiet = [] {
        pelk::log_level = -1;
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = text.find('\0');
    element signed_doc, other;
    if (!parse(text.substr(0, cut), signed_doc) || !signed_doc.object_ptr()) return 0;
    if (!parse(cut == std::string::npos ? text : text.substr(cut + 1), other)) return 0;

    signer.sign(signed_doc);
    check(pelk::json_verify(signed_doc, signer.key()) == fuzz_json::all_utf8(signed_doc));
    // What the signature covers is the written text, which drops bytes that
    // are not UTF-8: the value it signs is that text's.
    element signed_value;
    signed_value.parse(without_signature(signed_doc).to_javascript_string());

    if ((options & 1) && other.object_ptr()) {
        const std::string signature = *signed_doc.find("signature")->text_payload();
        element& slot = other.get_or_create("signature");
        if (options & 2)
            slot.set_netbuf_string() = netbuf(signature);
        else
            slot.set_string() = signature;
    }
    const bool same = fuzz_json::packed(without_signature(other)) == fuzz_json::packed(signed_value);
    if (pelk::json_verify(other, signer.key()))
        check(same);
    else
        check(!same || !(options & 1) || !fuzz_json::all_utf8(other));
    return 0;
}
