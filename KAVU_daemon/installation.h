#pragma once
// Where and under which name the daemon is installed, asked by the service,
// the command-line tool and the desktop plug-in alike.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace daemon_service {

class installation {
public:
    // Created on first use, never freed.
    static installation& get();

    // The command endpoint is "/tmp/" + this + ".ipc".
    virtual std::string ipc_name() = 0;
    virtual std::string service_name(std::string& display_name) = 0;
    virtual bool is_command_allowed(const std::string& command) = 0;
    virtual std::string binary_name() = 0;
    // The launcher's path (install root, or this library's folder) and args.
    virtual std::vector<std::string> daemon_command(const std::vector<std::string>& args, bool use_install_root) = 0;
    virtual bool is_package_installed(const std::string& package_id) = 0;
    virtual std::string install_root() = 0;
    // install_root + "/packages", then "/" + id when the id is not empty.
    virtual std::string package_dir(const std::string& package_id) = 0;
    virtual std::string runtime_dir() = 0;
    // Milliseconds to the next check; 0 once the removal was started.
    virtual int32_t idle_check() = 0;
    virtual void idle_reset() = 0;
    virtual void prepare_runtime_path() = 0;
    virtual std::set<std::string> daemon_files() = 0;
    virtual bool daemon_v2_enabled() = 0;
    virtual bool use_agents() = 0;
    virtual bool delete_before_copy() = 0;
    virtual const char* internal_package_spec() = 0;
    // Copies daemon_files from this library's folder into install_root.
    void install_files();

protected:
    installation() = default;
    installation(const installation&) = default;
    installation& operator=(const installation&) = default;
    ~installation() = default;
};

// Told of every state the service enters; nothing to do on this system.
class service {
public:
    static service& get();
    virtual void state_changed(int32_t state);

protected:
    service() = default;
    service(const service&) = default;
    service& operator=(const service&) = default;
    ~service() = default;
};

namespace detail {
// The service unit's installation and removal. Until they are built the
// defaults report failure and remove nothing; tests count the calls.
struct unit_tasks {
    // The result code; 0 is success.
    uint32_t (*install)(const std::string& domain, const std::string& user, const std::string& password) = nullptr;
    // The scheduled removal the idle service starts itself.
    void (*remove_scheduled)() = nullptr;
};
// Null members restore the defaults.
void set_unit_tasks(const unit_tasks& tasks);
unit_tasks get_unit_tasks();
// Tests: the service without agents mode (on in this system).
void set_use_agents(bool on);
} // namespace detail

} // namespace daemon_service
