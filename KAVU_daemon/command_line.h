#pragma once
// The daemon's process entry and the administrator's command-line tool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace daemon_tool {

// Exit codes of the tool besides those of the service unit tasks.
inline constexpr int32_t exit_not_admin = 85;
inline constexpr int32_t exit_error = 186;
inline constexpr int32_t exit_other = 189;

// The arguments without the first, split at zero bytes; a trailing argument
// cut off by the end of data ends there.
std::vector<std::string> split_cmdline(std::string_view bytes);
// This process's arguments (at most one page of "/proc/self/cmdline").
std::vector<std::string> read_cmdline();

// The tool: walks the options in order; returns the exit code.
int32_t daemon_main(const std::vector<std::string>& args);

// The whole process: picks the role by the first argument.
int32_t process_entry();

// The service's log files in folder: its own, "kavu_daemon.out", kept to
// 512 KiB, and beside it the users' log, "kavu_daemon_users.out", kept to
// 1 MiB, for the lines local users cause.
void set_service_logs(const std::string& folder);

namespace detail {
// Replaces the service and agent mains (tests); null restores the built ones.
struct role_mains {
    int32_t (*service)() = nullptr;
    int32_t (*agent)(const std::vector<std::string>& args) = nullptr;
};
void set_role_mains(const role_mains& mains);
// Runs the role the arguments select, without the process start-up.
int32_t run_role(const std::vector<std::string>& args);
} // namespace detail

} // namespace daemon_tool
