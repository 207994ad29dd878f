#pragma once
// The text of the pelk::exception a call throws, or "no exception".

#include "pelk/exception.h"

#include <functional>
#include <string>

namespace test_support {

inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const pelk::exception& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace test_support
