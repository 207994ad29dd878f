#pragma once
// Login sessions from logind over the D-Bus system bus. libsystemd is not
// linked: it is found through the library cache listing and its functions
// are bound by name, so the daemon starts on a system without it.

#include "pelk/auto_lib.h"
#include "pelk/refc.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daemon_impl {

// The parts of the sd-bus ABI the daemon touches; everything else is opaque.
namespace sd {
struct bus;
struct message;
struct slot;
struct error {
    const char* name = nullptr;
    const char* message = nullptr;
    int need_free = 0;
};
using handler = int (*)(message* m, void* user_data, error* ret_error);

// Bound by name, in this order.
struct functions {
    int (*bus_open_system)(bus** out) = nullptr;
    int (*bus_open_user)(bus** out) = nullptr;
    int (*bus_request_name)(bus* b, const char* name, uint64_t flags) = nullptr;
    int (*bus_wait)(bus* b, uint64_t timeout_us) = nullptr;
    int (*bus_process)(bus* b, message** out) = nullptr;
    int (*message_read)(message* m, const char* types, ...) = nullptr;
    int (*bus_add_match)(bus* b, slot** out, const char* match, handler callback, void* user_data) = nullptr;
    int (*bus_get_property)(bus* b, const char* destination, const char* path, const char* interface,
                            const char* member, error* ret_error, message** reply, const char* type) = nullptr;
    int (*message_skip)(message* m, const char* types) = nullptr;
    int (*bus_call_method)(bus* b, const char* destination, const char* path, const char* interface,
                           const char* member, error* ret_error, message** reply, const char* types, ...) = nullptr;
    int (*message_enter_container)(message* m, char type, const char* contents) = nullptr;
    int (*message_exit_container)(message* m) = nullptr;
    message* (*message_unref)(message* m) = nullptr;
    void (*error_free)(error* e) = nullptr;
    int (*pid_get_session)(pid_t pid, char** session) = nullptr;
    int (*session_get_type)(const char* session, char** type) = nullptr;
    int (*session_get_state)(const char* session, char** state) = nullptr;
    int (*uid_get_sessions)(uid_t uid, int require_active, char*** sessions) = nullptr;
};
} // namespace sd

struct session_ref {
    std::string id;
    std::string path;
    bool operator==(const session_ref& o) const { return id == o.id && path == o.path; }
};

struct session_info {
    std::string id;
    std::string path;
    std::string user;  // the session's "Name"
    bool operator==(const session_info& o) const { return id == o.id && path == o.path && user == o.user; }
};

class sdbus_helper : public pelk::refc_obj_class {
public:
    sdbus_helper() = default;
    ~sdbus_helper() override;

    // The shared helper on the system bus, made on first use; a failure
    // reaches the caller and the next call tries again.
    static pelk::refc_obj<sdbus_helper> get();

    // Binds libsystemd; only the first successful call does anything.
    void load();
    // Open bus or daemon_bus on the system bus, once; false on failure.
    bool open_bus();
    bool open_daemon_bus();

    bool is_x11_session(const std::string& id);
    session_ref get_session(const std::string& id);
    session_ref read_session(sd::message* reply);
    std::string get_string_property(const session_ref& s, const std::string& name);
    bool get_bool_property(const session_ref& s, const std::string& name);
    uint32_t get_leader(const session_ref& s);
    session_info get_session_info(const session_ref& s);
    // The validated active session of seat0.
    session_ref active_console_session();
    session_info active_console_session_info();
    // The graphical session of a process; "" when none. Never throws.
    std::string session_of_pid(int32_t pid);

    // Subscribes handler to property changes of path on daemon_bus and calls
    // it once at once; false when the match cannot be added.
    bool watch_properties(const char* path, sd::handler handler);
    // Processes daemon_bus until it fails.
    void event_loop();
    // Debounced re-check of the console session on the OS executor.
    void schedule_refresh(int32_t delay_ms);
    void refresh_console();

    // The handler of the seat0 subscription.
    static int on_seat_changed(sd::message* m, void* user_data, sd::error* ret_error);
    // The handler of the agent's own session: logs its state 500 ms later.
    static int on_session_changed(sd::message* m, void* user_data, sd::error* ret_error);
    void log_session_state();

    pelk::auto_lib* lib = nullptr;
    sd::bus* bus = nullptr;
    sd::bus* daemon_bus = nullptr;
    std::string console_path;
    sd::functions fn;
    session_info console_info;  // OS executor only
    std::atomic<int32_t> pending{0};
    session_ref own_session;

private:
    // Reads a property of the session object into the reply.
    void property_call(const std::string& path, const std::string& interface, const std::string& name,
                       const char* type, const std::function<bool(sd::message*)>& read);
};

// session_of_pid through the shared helper; "" when it cannot be made.
std::string session_of_pid(int32_t pid);
// Appends problems found; true when the first three checks found none.
bool check_issues(std::vector<std::string>& issues);
// "session", "uid" and "system" of the own process.
std::map<std::string, std::string> instance_flags();

// Puts the logind queries into the command layer's seam.
void install_logind_queries();

namespace detail {
// The command that lists the library cache; tests point it elsewhere,
// "" restores it.
void set_library_listing_command(const std::string& command);
// Told of each new console session; the console watcher installs itself.
void set_console_watcher(void (*changed)(const session_info& session));
} // namespace detail

} // namespace daemon_impl
