#pragma once
// The root service's end of the agent channel: the acceptor on the agent
// endpoint, one connection object per accepted agent with its handler, and
// the service's step that stops the agents.

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/proxy_service.h"

#include <string>

namespace daemon_impl {

// One accepted agent connection; owns the descriptor.
class agent_connection final : public proxy_service {
public:
    agent_connection(std::string session, int fd, std::string name);
    ~agent_connection() override;

    bool send(netbuf& packet) override;
    // The connection's handler: hello, registration, console reports and
    // routing of "cb" events, until the agent goes; then its runs fail.
    void serve();

    std::string name() const override { return name_; }

private:
    void route(netbuf& packet);

    int fd_;  // guarded by mutex_; 0 once closed
    const std::string name_;
};

// Stores notify in the registry and opens the listening endpoint; the
// caller posts handle() as a long task and calls stop() when done.
pelk::refc_obj<proxy_handler> make_acceptor(agent_notify* notify);

// The agents object of the OS layer, as far as stopping goes.
class os_sys_v2_agent_proxy {
public:
    virtual void stop() = 0;

protected:
    os_sys_v2_agent_proxy() = default;
    os_sys_v2_agent_proxy(const os_sys_v2_agent_proxy&) = default;
    os_sys_v2_agent_proxy& operator=(const os_sys_v2_agent_proxy&) = default;
    ~os_sys_v2_agent_proxy() = default;
};

// Stops the agents object, then lets the OS executor drain for up to 400 ms.
void stop_agents(os_sys_v2_agent_proxy* agents);

} // namespace daemon_impl
