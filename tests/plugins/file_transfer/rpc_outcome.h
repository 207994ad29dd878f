#pragma once
// Reading what a file-manager call settled with, for the tests.

#include "pelk/exception.h"
#include "pelk/fut.h"
#include "pelk/json.h"

#include <string>

namespace ft_test {

inline veskjson::element parsed(const std::string& json) {
    veskjson::element e;
    e.parse(json);
    return e;
}

// The value or the failure text of a settled call; "pending" while it runs.
inline std::string outcome(const pelk::fut<veskjson::element>& f) {
    if (f.is_pending()) return "pending";
    try {
        return f.get().to_javascript_string();
    } catch (const pelk::exception& e) {
        return "failed: " + e.message();
    }
}

} // namespace ft_test
