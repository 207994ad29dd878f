#pragma once
// Feature flags the session layer reads in more than one place; all default
// off.

#include "flag/item.h"

namespace desktop::flags {

extern flag::item pointer_image;        // the whiteboard pointer image
extern flag::item resolution_v4;        // monitor names and resolution checks
extern flag::item rnr_in_operator_mode; // restart-and-resume refused on the operator's side
extern flag::item invitation;
extern flag::item best_quality_default;
extern flag::item driver_names;         // the desktop driver's name picks it
extern flag::item monitor_shortcuts;
extern flag::item exploded_windows;     // monitors addressed by integer id

} // namespace desktop::flags
