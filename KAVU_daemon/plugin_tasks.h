#pragma once
// What the desktop plug-in runs to make sure the service and its package
// are there. None of these throws: failures are logged and give "".

#include "pelk/fut.h"
#include "pelk/netbuf.h"

#include <string>

namespace daemon_service {

// The daemon's own package manifest beside this library.
std::string module_package_path();
// True when the service answers the compatibility check; runtime receives
// the service's runtime folder.
bool check_daemon(std::string* runtime);
// credentials: ignore (bool, optional), password, domain, user as pushed.
// Returns the service's runtime folder, "" on failure.
std::string install_service(netbuf credentials);
pelk::fut<std::string> ensure_service_installed_async(const netbuf& credentials);
// The package id, "" on failure.
std::string ensure_package_installed(const std::string& path);
pelk::fut<std::string> ensure_package_installed_async(const std::string& path);

} // namespace daemon_service
