/*
 * Defines the feature flags declared in flags.h. Each is a flag::item built from its identifying
 * text with a default of false, read through get() by the session code.
 */
#include "plugins/desktop/src/flags.h"

namespace desktop::flags {

flag::item pointer_image("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer", false);
// Gates the resolution callbacks, monitor names and resolution metrics.
flag::item resolution_v4("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", false);
flag::item rnr_in_operator_mode("2024-07-08 VAVUVAZEV-6704 disable rnr in operator mode", false);
flag::item invitation("2022-09-23 VAVUVAZEV-6119 update session invitation", false);
flag::item best_quality_default("2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default", false);
flag::item driver_names("2024-03-29 VAVUVAZEV-6634 fix select KAVU desktop driver name", false);
flag::item monitor_shortcuts("2024-07-09 VAVUVAZEV-6400 add monitor shortcuts", false);
// Adds an integer id_ field next to the string id of each published monitor.
flag::item exploded_windows("2025-03-07 VAVUVAZEV-7072 monitor keyboard shortcuts with exploded windows", false);

} // namespace desktop::flags
