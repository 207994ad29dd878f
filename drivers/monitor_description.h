#pragma once
// One monitor as the monitor lists present it: its name and where it lies,
// relative to the origin of the whole desktop.

#include "pelk/abi_geometry.h"

#include <string>

namespace kavu {

struct monitor_description {
    std::string name;
    pelk_abi::Rect rect;

    friend bool operator==(const monitor_description&, const monitor_description&) = default;
};

} // namespace kavu
