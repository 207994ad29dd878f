#pragma once
// Installing the daemon as a systemd service and removing it again; both
// re-run the daemon's own command line through pkexec when not root.

#include <cstdint>
#include <string>

namespace daemon_service {

inline constexpr int32_t unit_v2_disabled = 1407;
inline constexpr int32_t unit_copy_failed = 1421;
inline constexpr int32_t unit_install_failed = 1470;
inline constexpr int32_t unit_remove_elevate_failed = 1485;
inline constexpr int32_t unit_remove_scheduled_failed = 1495;
inline constexpr int32_t unit_reload_failed = 1521;

// The credentials are not used on this platform.
int32_t install_service_unit(const std::string& domain, const std::string& user_name, const std::string& password);
// scheduled: started by the idle service itself.
int32_t remove_service_unit(bool scheduled);

// The unit file's path and text.
std::string unit_file_path();
std::string unit_text();

} // namespace daemon_service
