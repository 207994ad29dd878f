#pragma once
// Agents mode: the service publishes the session bus's recipe for starting
// an agent, accepts the agents' connections and follows the console seat;
// and the agent process's own entry.

#include "KAVU_daemon/agent_registry.h"
#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/agent_side.h"

#include "pelk/lock_file.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

class os_sys_agents_impl final : public os_sys_v2_agent_proxy {
public:
    // Loads libsystemd (failures reach the caller), makes the acceptor and
    // writes the D-Bus service file (failures only logged).
    void init_accept();
    // Runs the accept loop, then opens the daemon bus and follows seat0;
    // false when that bus cannot be opened.
    bool start();
    // Deletes the service file, then stops the acceptor (up to 3 s);
    // error_in("get") without one.
    void stop() override;

private:
    pelk::refc_obj<proxy_handler> acceptor_;  // service executor only
};

// The process-wide agents object.
os_sys_agents_impl& agents();

// The D-Bus service file's text for this executable.
std::string agent_service_file_text(const std::string& bus_name, const std::string& exe);

// The agent process behind "--service-agent"; args without the program
// name. Exit codes: 0 the connection ended, 1 the version probe answered,
// 1581 second generation disabled, 1621 an error.
int agent_main(const std::vector<std::string>& args);

// The agent's lock file for a session: in the owner's runtime folder when
// that is there and the owner's, else in /tmp.
std::string agent_lock_path(const std::string& session, uid_t uid);
// Locks path when it is free or a regular file of ours with one link (a
// stale lock is reused); null, logged, for anything else or a held lock.
std::unique_ptr<pelk::lock_file> take_agent_lock(const std::string& path);

} // namespace daemon_impl
