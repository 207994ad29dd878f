#pragma once
// Keeps the console session's id, watches the processes started with a
// non-empty "session_switch" parameter, and terminates every watched process
// whose session is not, or no longer, the console.

#include "KAVU_daemon/os_proc.h"
#include "pelk/fut.h"

#include <string>

namespace daemon_impl {

class os_sys_console {
public:
    // The current console (empty until the first change) and a future of the next one.
    virtual pelk::fut<std::string> current_console(std::string& session) = 0;
    virtual bool is_console_session(const std::string& session) = 0;
    // Terminates the watched processes of every other session.
    virtual void console_changed(const std::string& session) = 0;
    // With a non-empty "session_switch" in params, puts a watching wrapper in
    // cb's place; the starter then runs the process with it. Returns 0.
    virtual int monitor(const environment& params, pelk::refc_obj<os_proc_ctrl> ctrl,
                        pelk::refc_obj<os_proc_cb>& cb) = 0;

protected:
    os_sys_console() = default;
    os_sys_console(const os_sys_console&) = default;
    os_sys_console& operator=(const os_sys_console&) = default;
    ~os_sys_console() = default;
};

// The process-wide watcher; its state is made on first use and never freed.
os_sys_console& console();

// Makes the seat watcher of the OS layer report console changes here.
void follow_seat_console();

namespace detail {
// Tests: forgets the console and every watched process.
void reset_console_watcher();
} // namespace detail

} // namespace daemon_impl
