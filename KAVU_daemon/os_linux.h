#pragma once
// The daemon's Linux process layer: the two generations of the process
// interface, the control of one started or watched process, and the Linux
// routines the service, the agents and the command line share.

#include "KAVU_daemon/os_proc.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

// One started or watched process. Its fields belong to the OS executor.
class proc_ctrl final : public os_proc_ctrl {
public:
    explicit proc_ctrl(pelk::refc_obj<os_proc_cb> cb);
    ~proc_ctrl() override;
    proc_ctrl(const proc_ctrl&) = delete;
    proc_ctrl& operator=(const proc_ctrl&) = delete;

    // Posts the stop step: the remote control's terminate, then one SIGKILL.
    void terminate() override;
    // Takes over a descriptor of the process (pidfd_open), through which it
    // is signalled so that a reused pid is never hit.
    void adopt_pidfd(int fd);
    int pidfd() const { return pidfd_; }

    // Live controls in this process.
    static int32_t live_count();

    const std::string name;  // "proc.N ", the prefix of the process's log lines
    // Whose doing the run is (charged_uid at its making): the lines its
    // steps write are charged to this uid.
    const uid_t charged_to;
    pelk::refc_obj<os_proc_cb> cb;
    pelk::refc_obj<os_proc_ctrl> remote;
    int32_t pid = 0;
    bool done = false;

private:
    void stop_();

    int pidfd_ = -1;
};

// Final notifications take the callback out, so a process reports one error
// or one stop, never both. Callback exceptions are swallowed.
void notify_stopped(proc_ctrl& ctrl, int32_t code);
void notify_error(proc_ctrl& ctrl, const char* text);
// Raises error_in("get") for a null callback.
void notify_session(const pelk::refc_obj<os_proc_cb>& cb, const std::string& session);

// Sets the second-generation implementation, the first-generation adapter
// over it and the agents implementation, once per process.
void enable_os_sys_v2();
// The process-wide implementations; the first generation answers "not
// implemented" until enable_os_sys_v2, the second is null until then.
os_sys* get_os_sys();
os_sys_v2* get_os_sys_v2();

// The real user id from the "Uid:" line of /proc/<pid>/status; "" when the
// line is missing or malformed. Read failures are thrown.
std::string read_proc_uid(const std::string& pid);
std::string read_proc_uid_from(const std::string& status);
// /proc/<pid>/environ as a map; read failures are thrown.
environment read_proc_environ(const std::string& pid);
environment parse_environ(std::string bytes);

// A passwd record with the buffer its strings live in.
struct user_record {
    passwd pw{};
    std::unique_ptr<char[]> buffer;
};

// The pid of the user's graphical session process among parent_pid's
// descendants (oldest children first, depth first); "" when none.
std::string find_gui_leader(const std::string& session_id, const passwd& user, const std::string& parent_pid);
// Raises "cannot alloc", "user not found" or "getpwnam_r error".
void lookup_user(user_record& record, const char* name);
// "systemctl daemon-reload", killed after 60 s; the exit status is ignored.
void systemctl_daemon_reload();
// "com." + the service name with "_" as "." and spaces removed.
std::string agent_dbus_name();
std::string agent_dbus_name_for(const std::string& service_name);
// Stores the name and returns its session-bus service file.
std::string agent_dbus_service_file(std::string& name);
bool is_root_process();
// Stops the service loop through the hook, then kills the own process 2 s later.
void stop_service_and_exit();
// error_in("get_proc") for a missing symbol.
void* load_symbol(void* library, const char* name);

namespace detail {
// The session start and attach routines (by default the user-session
// layer's) and the service loop's stop; null members restore the defaults.
struct session_routines {
    void (*run)(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& binary,
                const std::vector<std::string>& args, bool allow_agent) = nullptr;
    void (*attach)(pelk::refc_obj<proc_ctrl> ctrl, const environment& params, const std::string& session) = nullptr;
    void (*stop_service)() = nullptr;
};
void set_session_routines(const session_routines& routines);
} // namespace detail

} // namespace daemon_impl
