#pragma once
// A desktop without a screen: single-coloured monitors configured in the
// system configuration folder "Mock KAVU Desktop Driver", one sub-folder per
// monitor with the values "width", "height", "offset_y" and "color". The
// colours are read at every grab, so they can be changed while a session
// runs.

#include "KAVU/desktop_driver.h"
#include "drivers/monitor_description.h"
#include "pelk/refc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavu {

// The monitors of the mock desktop that are usable (width and height above
// 0, offset_y not negative), side by side from left to right in name order,
// each at its own top edge. False when there is none.
bool get_mock_monitors(std::vector<monitor_description>& monitors);

} // namespace kavu

namespace kavu_linux {

struct mock_monitor {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    int32_t offset_y = 0;
};

// Every configured monitor name, usable or not, sorted by byte. False when
// there is none.
bool mock_monitor_names(std::vector<std::string>& names);
// The monitor's configured geometry; false when the monitor is not usable.
bool read_mock_monitor(const std::string& name, mock_monitor& out);
// The mock driver over the usable monitors among names, in the given order.
pelk::refc_obj<kavu::desktop_driver> alloc_mock_desktop_driver(const std::vector<std::string>& names);

} // namespace kavu_linux
