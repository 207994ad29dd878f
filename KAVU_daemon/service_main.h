#pragma once
// The root service's main routine behind "--service".

#include <cstdint>

namespace daemon_service {

// Exit code when the second generation is off in this installation.
inline constexpr int32_t service_v2_disabled = 1542;

// Drives the service through its start states, runs its executor on the
// calling thread until it is stopped (SIGTERM does that), then through the
// shutdown states. 0, or service_v2_disabled before anything is touched.
int32_t main_service();

} // namespace daemon_service
