#pragma once
// Polls a condition that another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True as soon as ok() holds; false when it still does not after ms.
inline bool eventually(const std::function<bool()>& ok, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ok();
}

}  // namespace test_support
