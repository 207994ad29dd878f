#pragma once
// The offered remote resolution that best fits the local monitor.

#include <cstdint>
#include <optional>
#include <vector>

namespace kavu {

// The monitor descriptions as read from their JSON objects: a member that is
// absent, not an integer or outside int32 is empty.
struct monitor_size {
    std::optional<int32_t> w;
    std::optional<int32_t> h;
};
struct local_monitor {
    monitor_size size;
    std::optional<int32_t> scale;  // percent; 100 when empty
};
struct remote_monitor {
    std::optional<std::vector<monitor_size>> values;  // empty when "values" is no array
    std::optional<int32_t> scale;
};

// The front-most offered size that fits within the local size, else the last
// one. With rescale and different scales, sizes are compared at equal DPI.
// False when nothing can be picked; out holds the best pair found by then
// (untouched when the input is unusable before the scan).
bool pick_fitting_resolution(const local_monitor& local, const remote_monitor& remote,
                             bool rescale, int32_t& out_w, int32_t& out_h);

// Scales the area by 100 / scale keeping the aspect ratio, in single
// precision. Sizes or scales that are not positive give the size unchanged.
void scale_size(int32_t w, int32_t h, int32_t scale, int32_t& out_w, int32_t& out_h);

} // namespace kavu
