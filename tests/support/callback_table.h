#pragma once
// Callbacks the stand-in host keeps by name: each entry holds one reference
// until it is removed.

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

// With on, adds callback under name and takes a reference; otherwise removes
// the first entry of callback under name and drops its reference (1 when
// there is none).
template <class Callback>
int32_t update_callbacks(std::multimap<std::string, Callback*>& callbacks, const std::string& name, Callback* callback,
                         bool on) {
    if (on) {
        callback->add_ref();
        callbacks.emplace(name, callback);
        return 0;
    }
    auto [first, last] = callbacks.equal_range(name);
    for (auto it = first; it != last; ++it)
        if (it->second == callback) {
            callbacks.erase(it);
            callback->release();
            return 0;
        }
    return 1;
}

} // namespace test_support
