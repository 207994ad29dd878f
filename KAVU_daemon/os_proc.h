#pragma once
// How a program run reports its life and how it is ended, whether it runs
// in the daemon, in a user session or through a session's agent; the
// future-based interface on top of the callback one; the OS layer's executor.

#include "KAVU_daemon/pid_fd.h"
#include "pelk/executor.h"
#include "pelk/fut.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"

#include <cstdint>
#include <map>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace daemon_impl {

// Events in order: starting, session (when known), started, output any
// number of times, then stopped, or error with the failure's text. An empty
// error text means the run is over.
class os_proc_cb : public pelk::refc_obj_class {
public:
    virtual void starting() {}
    virtual void error(const char* text) = 0;
    virtual void session(const std::string& /*session*/) {}
    virtual void started(uint64_t pid) = 0;
    virtual void stopped(int32_t code) = 0;
    virtual void output(const std::string& /*text*/) {}
};

// Ends the program; later calls do nothing.
class os_proc_ctrl : public pelk::refc_obj_class {
public:
    virtual void terminate() = 0;
};

// The agent side's callbacks: each event becomes one channel packet.
class proxy_proc_cb : public os_proc_cb {
public:
    virtual void send_event(netbuf& packet) = 0;
};

// The service side's control of a run through an agent.
class proxy_proc_ctrl : public os_proc_ctrl {
public:
    // Sends a packet holding "terminate".
    void terminate() override;
    virtual void send_control(netbuf& packet) = 0;
};

// A running process as the daemon records it.
struct process {
    process() = default;
    process(uint64_t p, std::string s, pid_fd_ref fd = nullptr)
        : pid(p), session(std::move(s)), pidfd(std::move(fd)) {}

    uint64_t pid = 0;
    std::string session;
    pid_fd_ref pidfd;  // when known: the process's descriptor, taken while it surely was this process
};

using environment = std::map<std::string, std::string>;

// The first-generation OS interface: results as futures of the exit code.
class os_sys {
public:
    virtual pelk::fut<int> run(const std::string& id, const environment& env, const std::string& program,
                               const std::vector<std::string>& args) = 0;
    virtual pelk::fut<int> attach(const process& p, const environment& env) = 0;

protected:
    os_sys() = default;
    os_sys(const os_sys&) = default;
    os_sys& operator=(const os_sys&) = default;
    ~os_sys() = default;
};

// The callback-based OS interface.
class os_sys_v2 {
public:
    virtual void run(pelk::refc_obj<os_proc_cb> cb, const environment& env, const std::string& program,
                     const std::vector<std::string>& args) = 0;
    virtual pelk::refc_obj<os_proc_ctrl> run_ctrl(pelk::refc_obj<os_proc_cb> cb, const environment& env,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) = 0;
    virtual void attach(const process& p, pelk::refc_obj<os_proc_cb> cb, const environment& env) = 0;

    // The first-generation interface over impl; kept for the process's life.
    static os_sys* v1(os_sys_v2* impl);

protected:
    os_sys_v2() = default;
    os_sys_v2(const os_sys_v2&) = default;
    os_sys_v2& operator=(const os_sys_v2&) = default;
    ~os_sys_v2() = default;
};

// Runs f, dropping whatever it throws: a callback's or a peer's failure must
// not end the caller's bookkeeping.
template <typename F>
void ignoring_failures(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// The text of a caught failure for a log line: a runtime exception's own
// text, "NA" for anything else.
std::string failure_text(std::exception_ptr e);

// One serial executor over the process pool, created on first use.
pelk::scheduler os_scheduler();

} // namespace daemon_impl
