#pragma once
// Helpers of the JSON fuzz targets.

#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "pelk/signed_json.h"

#include <string>
#include <vector>

namespace fuzz_json {

// Every string and key is valid UTF-8.
inline bool all_utf8(const veskjson::element& root) {
    std::vector<const veskjson::element*> work{&root};
    while (!work.empty()) {
        const auto* e = work.back();
        work.pop_back();
        if (const auto* t = e->text_payload()) {
            if (!pelk::is_valid_utf8(*t)) return false;
        } else if (const auto* a = e->array_ptr()) {
            for (const auto& child : *a) work.push_back(&child);
        } else if (const auto* o = e->object_ptr()) {
            for (const auto& [key, value] : *o) {
                if (!pelk::is_valid_utf8(key)) return false;
                work.push_back(&value);
            }
        }
    }
    return true;
}

// The value-stack encoding: equal for equal values, kinds included.
inline std::string packed(const veskjson::element& e) {
    netbuf nb;
    e.push(nb);
    return nb.to_string();
}

} // namespace fuzz_json
