#pragma once
// Running a package command in a user session: the hand-over to the
// session's agent, the agent's activation over the session bus when none
// runs, adopting a running process, and the watch steps of a control. All
// of it runs as tasks on the OS executor.

#include "KAVU_daemon/os_linux.h"

#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

// What the activation child becomes and runs, computed before the fork.
struct activation_plan {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value", ascending names
};

// The variables the activation child gets from the graphical process of
// the session; everything else (LD_*, ...) of a user's process stays out.
std::vector<std::string> activation_environment(const environment& leader_env);

// The child's identity is the session's owner, its environment the allowed
// part of the leader's. Raises "cannot find xauthority file", "cannot find
// env owner" and "invalid bus address".
activation_plan plan_activation(const passwd& owner, const environment& leader_env, const std::string& bus_name);

// Forks and execs plan.argv[0]; raises "fork failed". A child that cannot
// take the identity exits with 126, one that cannot execute with 127.
pid_t spawn_activation(const activation_plan& plan);

// The session start and attach routines of the OS layer.
void run_in_session(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& binary,
                    const std::vector<std::string>& args, bool may_start_agent);
void attach_in_session(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& session);

// Watch steps; each posts itself again 500 ms later while the process lives.
void poll_child(pelk::refc_obj<proc_ctrl> ctrl);
void poll_attached(pelk::refc_obj<proc_ctrl> ctrl);

namespace detail {
// The program the activation runs; tests point it at a stand-in, "" restores it.
void set_activation_program(const std::string& path);
} // namespace detail

} // namespace daemon_impl
