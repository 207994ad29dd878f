#pragma once
// The running daemon against the one installed on disk: an update may
// replace the executable while old processes still run.

#include <string>
#include <vector>

namespace daemon_impl {

// With "--service-agent" and "--proxy-version" as the first two arguments
// (without the program name) writes "version=305441708\n" to standard output
// and returns true; the agent entry then exits with 1.
bool print_proxy_version(const std::vector<std::string>& args);
// The same on this process's own command line.
bool print_proxy_version();

// Asks the installed executable for its version (5 s read limit) and kills
// this process when it answers another one. Failures to run it are thrown.
void check_proxy_version();

} // namespace daemon_impl
