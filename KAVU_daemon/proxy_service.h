#pragma once
// The root service's object for one connected agent: starting programs in
// the agent's session and the callbacks of the runs still expecting events.

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/os_proc.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

class proxy_service : public proxy_proc_start {
public:
    explicit proxy_service(std::string session) : session_(std::move(session)) {}

    // Sends "run" and returns the run's control; null, with error("agent
    // gone") on cb when the agent cannot be reached, or error("agent busy")
    // when too much already waits for it.
    virtual pelk::refc_obj<os_proc_ctrl> run_control(pelk::refc_obj<os_proc_cb> cb, const environment& env,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args);
    // One frame to the agent; false when the connection is closed or the write fails.
    virtual bool send(netbuf& packet) = 0;
    enum class run_sent { sent, busy, gone };
    // The "run" frame of run id: as send, or refused alone while the agent is behind.
    virtual run_sent send_run(netbuf& packet, const std::string& id) {
        (void)id;
        return send(packet) ? run_sent::sent : run_sent::gone;
    }
    // Takes back the "run" frame of run id while none of it has gone to the
    // agent; true when it did, so the agent never hears of the run.
    virtual bool withdraw_run(const std::string& id) {
        (void)id;
        return false;
    }

    const std::string& session_id() const { return session_; }
    // The prefix of the connection's log lines.
    virtual std::string name() const { return session_; }
    // The uid of the agent's process, to whom what it causes is charged.
    virtual uid_t peer_uid() const { return 0; }
    // Ends the connection now: its handler reads the end of the stream.
    virtual void disconnect() {}

    // The run table: callbacks by process id.
    void add_run(const std::string& id, pelk::refc_obj<os_proc_cb> cb);
    pelk::refc_obj<os_proc_cb> find_run(const std::string& id);
    // True when the id was there.
    bool remove_run(const std::string& id);
    // Fails every remaining run with "agent gone".
    void fail_runs();

    // Read and written by the agent registry under its own mutex only.
    bool is_console = false;
    int64_t registration_tick = 0;

protected:
    pelk::rec_mutex mutex_;  // guards runs_, and the connection in subclasses

private:
    const std::string session_;
    std::map<std::string, pelk::refc_obj<os_proc_cb>> runs_;  // guarded by mutex_
};

} // namespace daemon_impl
