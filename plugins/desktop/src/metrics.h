#pragma once
// The desktop plug-in's enum metrics, created once per process on first use.

#include <cstdint>

namespace desktop {

// One sample of value in "desktop.events" (2 values) or "optimize.resolution"
// (7 values).
void count_metric(const char* name, int32_t value);

} // namespace desktop
