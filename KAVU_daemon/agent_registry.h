#pragma once
// The service's table of agent connections, one per login session, and the
// choice of the console session's agent that the console watcher is told.

#include "KAVU_daemon/proxy_service.h"
#include "pelk/mutex.h"
#include "pelk/serial_executor.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace daemon_impl {

// The agents object's notifications.
class agent_notify {
public:
    // After a session gains its first agent (true) and after its agent goes (false).
    virtual void agent_changed(const std::string& session, bool present) = 0;
    // A session to prefer when no agent reported the console; "" for none.
    virtual std::string console_session() = 0;
    // True keeps the current console without a new choice.
    virtual bool keeps_console() = 0;

protected:
    agent_notify() = default;
    agent_notify(const agent_notify&) = default;
    agent_notify& operator=(const agent_notify&) = default;
    ~agent_notify() = default;
};

class agent_registry {
public:
    // Made on first use, never freed.
    static agent_registry& get();

    void set_notify(agent_notify* notify);
    // Returns the connection of the same session it replaced, or null.
    pelk::refc_obj<proxy_service> register_agent(const pelk::refc_obj<proxy_service>& c);
    // As above, unless c's user (not root) has agents in max_sessions other
    // sessions already: then false, and nothing changes.
    bool register_agent(const pelk::refc_obj<proxy_service>& c, size_t max_sessions,
                        pelk::refc_obj<proxy_service>& replaced);
    // True when it changed the connection's console state; a repeated
    // report does nothing at all.
    bool report_console(const pelk::refc_obj<proxy_service>& c, bool is_console);
    void unregister_agent(const pelk::refc_obj<proxy_service>& c);
    // "" and "console" give the console choice; null when there is no agent.
    pelk::refc_obj<proxy_service> find_agent(const std::string& session);
    // The session last reported to the console watcher.
    std::string console_session();

private:
    agent_registry();
    // mutex_ held; the evaluation's lines are charged to uid.
    void schedule_console_evaluation(uid_t uid);
    // mutex_ held: an evaluation as soon as the spacing allows, folded into
    // one already waiting (whose asker pays for it).
    void request_soon_evaluation(uid_t uid);
    void evaluate_console(bool soon);
    static pelk::task_callback evaluation_task(agent_registry* self, bool soon);
    // mutex_ held. The agent of active wins over later ones of its kind.
    pelk::refc_obj<proxy_service> choose_console_agent(const std::string& active = {});

    pelk::rec_mutex mutex_;
    std::map<std::string, pelk::refc_obj<proxy_service>> table_;  // guarded by mutex_
    agent_notify* notify_ = nullptr;                                // guarded by mutex_
    int64_t timer_id_ = 0;                                          // guarded by mutex_
    bool soon_pending_ = false;                                     // guarded by mutex_
    // Whose report asked for the pending evaluations.
    uid_t timer_uid_ = 0;                                           // guarded by mutex_
    uid_t soon_uid_ = 0;                                            // guarded by mutex_
    int64_t last_soon_ms_ = 0;                                      // guarded by mutex_
    pelk::serial_executor executor_;
    std::string console_session_;  // guarded by mutex_
};

} // namespace daemon_impl
