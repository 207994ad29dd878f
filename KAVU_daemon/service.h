#pragma once
// The root service: one process-wide object that answers the five commands,
// keeps the table of continuous package instances and does all its work on
// one manual executor run by the service main loop (installs, which read
// their callers' files, run beside it on the pool). Its states only move
// forward: 1 OS layer and agents set up, 2 runtime folder, sessions watcher,
// command endpoint and agents started, 4 first scan scheduled, 6 agents
// stopped, 7 done.

#include "KAVU_daemon/ifc.h"
#include "KAVU_daemon/package_process.h"
#include "pelk/executor.h"
#include "pelk/refc.h"

#include <cstdint>
#include <map>
#include <string>

namespace daemon_impl {

// The agents object's share of the service's states.
class service_agents {
public:
    // Writes the file that lets a session start its agent; makes the acceptor.
    virtual void init_accept() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    service_agents() = default;
    service_agents(const service_agents&) = default;
    service_agents& operator=(const service_agents&) = default;
    ~service_agents() = default;
};

class service final : public daemon_client::ifc {
public:
    // Created on first use, never destroyed.
    static service& get();

    // Throws error_in("update") for a lower state; the same state again does
    // nothing more.
    void switch_state(uint32_t state);
    // Runs what is queued; false once the executor was stopped.
    bool run_one();
    // On a connection's thread: runs the request on the executor (an install
    // on the pool) and waits for the reply; "" when it failed or did not
    // come in time.
    std::string handle_request(int fd, const std::string& request);
    // Ends the loop: run_one returns false from then on.
    void stop_executor() { executor_.stop(); }

    bool check(const std::string& package_id) override;
    // On the pool (see handle_request).
    std::string install(const std::string& package_path, bool& was_missing) override;
    std::string install_as(const std::string& package_path, bool& was_missing, const pipe_info* caller) override;
    std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                      const std::map<std::string, std::string>& params, int32_t& code,
                      const pipe_info* caller) override;
    void delete_instance(const std::string& instance_id) override;
    std::string version(int64_t& version, std::string& info, std::string* runtime) override;

    // On the executor: makes the table equal to the record files.
    void scan_instances();
    // On the executor: after a change of the table, the idle checks.
    void update_instances();
    // The next idle check.
    void idle_check_task();

    pelk::scheduler scheduler() { return executor_.get_scheduler(); }

    // Read on the executor (tests post their reads).
    int32_t state() const { return state_; }
    bool agents_mode() const { return agents_mode_; }
    const std::map<std::string, pelk::refc_obj<package_process>>& instances() const { return instances_; }
    int64_t idle_timer_id() const { return idle_timer_id_; }

private:
    service() = default;
    ~service() = default;

    pelk::manual_executor executor_;
    // The fields below belong to the executor's thread (and to switch_state,
    // which the same thread calls before and after the loop).
    int64_t last_count_ = -1;
    bool agents_mode_ = false;
    std::map<std::string, pelk::refc_obj<package_process>> instances_;  // by record path
    int32_t state_ = 0;
    int64_t idle_timer_id_ = -1;
};

// Posts into the service's executor; a task that cannot be queued is dropped.
pelk::scheduler service_scheduler();

// The service main's stop task: stops the executor, so the loop ends and the
// shutdown states run, and ends the process 2 s later.
void service_stop_task();
// SIGTERM posts the stop task, so the shutdown states still run. Once per
// process; the handler only writes to a pipe that a thread of its own reads.
void stop_on_sigterm();

namespace detail {
// Null: no agents object (the default).
void set_service_agents(service_agents* agents);
// Tests: the command wait (20 s; 30 s under the update flag).
void set_command_wait_ms(int64_t normal, int64_t update);
// Tests: whether the stop task ends the process after its 2 s.
void set_exit_after_stop(bool exit);
} // namespace detail

} // namespace daemon_impl
