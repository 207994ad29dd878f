#pragma once
// The daemon's process runner: a program in the daemon's own context on a
// pool thread, reported through callbacks; and a synchronous run with a read
// time-out.

#include "KAVU_daemon/os_proc.h"
#include "pelk/refc.h"

#include <string>
#include <vector>

namespace daemon_impl {

namespace runner {
class proc_ctrl;
}

// Posts the run to the scheduler pool and returns its control at once.
// Events: starting, session (when session_id is given), started, output,
// stopped with the real exit status once the child has ended, then error("");
// a failure gives error(text) instead of stopped. Callback exceptions are
// dropped.
pelk::refc_obj<runner::proc_ctrl> run_process(pelk::refc_obj<os_proc_cb> cb, const std::string& program,
                                              const std::vector<std::string>& args, const std::string& session_id);

namespace runner {
// Terminating kills the child (reported as 0) or, before it starts, keeps it
// from starting. Any thread; later calls do nothing more.
class proc_ctrl : public os_proc_ctrl {
public:
    void terminate() override = 0;
};
} // namespace runner

class simple_proc {
public:
    virtual void started(int pid) = 0;
    virtual void output(const std::string& text) = 0;
    virtual void exited(int code) = 0;

    // Waits at most timeout_s for each chunk of output (a silent child is
    // killed and the read throws, without exited) and as long again for the
    // exit after the output ends; -1 when it has not exited by then.
    int run(const std::string& program, const std::vector<std::string>& args, int timeout_s);

protected:
    simple_proc() = default;
    simple_proc(const simple_proc&) = default;
    simple_proc& operator=(const simple_proc&) = default;
    ~simple_proc() = default;
};

} // namespace daemon_impl
