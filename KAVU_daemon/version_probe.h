#pragma once
// The running daemon against the one installed on disk: an update may
// replace the executable while old processes still run.

#include <functional>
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
// this process when it answers another one. The answer is kept as long as
// the executable stays the same file (device, inode, size, modification
// time): it runs once per installed binary, one run at a time, and every
// caller meanwhile waits for that run (15 s at most; a run still going then
// is killed). Failures to run it are thrown, and a failed run is tried again
// only 10 s later.
void check_proxy_version();
// The same for a caller that may stop caring: wanted is asked while waiting,
// and once it says false the wait ends with false (the run goes on, so that
// the next caller finds its answer).
bool check_proxy_version(const std::function<bool()>& wanted);

} // namespace daemon_impl
