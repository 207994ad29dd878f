/*
 * Adds samples to the desktop plug-in's two enum metrics, each fetched from the process's metric
 * manager once, on the first count_metric call.
 */
#include "plugins/desktop/src/metrics.h"

#include "metric/manager_ifc.h"

#include <string_view>

namespace desktop {

namespace {
pelk::metric::stats_ifc* enum_metric(const char* name, int32_t values) {
    return pelk::metric::stats_ifc_manager::get_enum(pelk::metric::get_manager(), name, values);
}
} // namespace

void count_metric(const char* name, int32_t value) {
    // Both statics are created together on the first call, whatever the name; any name other than
    // "desktop.events" lands in "optimize.resolution".
    static pelk::metric::stats_ifc* const events = enum_metric("desktop.events", 2);
    static pelk::metric::stats_ifc* const resolution = enum_metric("optimize.resolution", 7);
    (std::string_view(name) == "desktop.events" ? events : resolution)->add(value, 1);
}

} // namespace desktop
