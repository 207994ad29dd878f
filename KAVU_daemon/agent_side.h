#pragma once
// The agent in a login session: connects to the root service, greets it,
// runs the programs the service asks for and relays their events.

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/os_proc.h"

#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

class proxy_handler_console : public proxy_handler {
public:
    // Waits up to 5 s for "hello" to have gone out (or the loop to end).
    virtual void wait_started() = 0;
    virtual void set_console(bool /*is_console*/) {}
};

// The agent's table of running programs and its handling of service frames.
class proxy_agent : public proxy_proc_start {
public:
    virtual pelk::refc_obj<os_proc_ctrl> start(pelk::refc_obj<os_proc_cb> cb, const environment& env,
                                               const std::string& program, const std::vector<std::string>& args) = 0;
    // Sends one event packet ("cb" still to be pushed); false when it did
    // not reach the service.
    virtual bool send_callback(netbuf& packet) = 0;

    // One frame from the service. Throws "stopping agent" on "stop_agent",
    // and the parse error of a malformed packet.
    void received(netbuf& packet);

    void remove_run(const std::string& id);

protected:
    pelk::rec_mutex mutex_;  // guards runs_ and the subclass's servant reference
    std::map<std::string, pelk::refc_obj<os_proc_ctrl>> runs_;
};

class servant;

// Connects to the service's endpoint for this session's agent; logs and
// rethrows a failure.
pelk::refc_obj<servant> make_servant(const std::string& session);

class servant : public proxy_handler_console, public ipc_socks {
public:
    explicit servant(const std::string& session);

    void handle() override;
    // Wakes the loop and waits up to 3 s for it to end.
    bool stop() override;
    void wait_started() override;
    // Throws "cannot send".
    void set_console(bool is_console) override;

protected:
    // Tests: another endpoint, and the two steps below replaced.
    servant(const std::string& session, const std::string& endpoint);
    // check_proxy_version.
    virtual void check_version();
    // run_process with the agent's own environment.
    virtual pelk::refc_obj<os_proc_ctrl> start_program(pelk::refc_obj<os_proc_cb> cb, const std::string& program,
                                                       const std::vector<std::string>& args);

private:
    const std::string session_;
};

} // namespace daemon_impl
