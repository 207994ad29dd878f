#pragma once
// The process-wide object through which the session layer lists the local
// displays and their sizes, and asks for resolution changes. Each platform
// provides its own; the slot order is fixed.

#include "pelk/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::resolution {

class i_resolution_manager {
public:
    virtual void reserved_0() {}
    // Called after saved resolutions were applied again.
    virtual void end_change() {}
    virtual void reserved_2() {}
    // The local displays: an array of {"name", "w", "h"}.
    virtual veskjson::element list_local() = 0;
    // Every monitor's resolutions.
    virtual veskjson::element query_all() = 0;
    // {"w", "h", "s"} of one display, or null.
    virtual veskjson::element query_display(const std::string& name) = 0;
    virtual int32_t change(const veskjson::element& requested, const std::vector<veskjson::element>& resolutions,
                           bool keep) = 0;

protected:
    // Never destroyed through this interface.
    ~i_resolution_manager() = default;
};

} // namespace kavu::resolution
